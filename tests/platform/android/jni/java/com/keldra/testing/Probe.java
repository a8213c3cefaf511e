package com.keldra.testing;

import com.tessik.android.NativeMessages;

/** Static methods for the bridge's own tests and benchmarks. */
public final class Probe {
    private Probe() {}

    private static Thread poster;

    public static String echo(String text) {
        return text;
    }

    public static String constant() {
        return "constant answer";
    }

    public static int length(byte[] bytes) {
        return bytes.length;
    }

    public static String describe(String text, byte[] bytes) {
        return text + ":" + bytes.length + ":" + text.length();
    }

    public static String nothing() {
        return null;
    }

    public static String fail(String message) {
        throw new IllegalStateException(message);
    }

    public static int failWithoutMessage() {
        throw new UnsupportedOperationException();
    }

    /** Java heap in use, after a collection. */
    public static String heapUsed() {
        Runtime runtime = Runtime.getRuntime();
        for (int i = 0; i < 3; ++i) {
            System.gc();
        }
        return Long.toString(runtime.totalMemory() - runtime.freeMemory());
    }

    /** Starts a Java thread that sends count messages (text = index) to object.method. */
    public static synchronized int postFromThread(String object, String method, String count) {
        final int n = Integer.parseInt(count);
        poster = new Thread(() -> {
            for (int i = 0; i < n; ++i) {
                NativeMessages.sendMessage(object, method, Integer.toString(i));
            }
            NativeMessages.sendMessage(object, method, null);
        }, "probe-poster");
        poster.start();
        return 0;
    }

    public static int joinPoster() throws InterruptedException {
        Thread t;
        synchronized (Probe.class) {
            t = poster;
        }
        if (t != null) {
            t.join(5000);
        }
        return 0;
    }

    /** Live threads of that name. */
    public static int threadCount(String name) {
        int n = 0;
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(name) && t.isAlive()) {
                ++n;
            }
        }
        return n;
    }

    /** Sends one message from the calling thread. */
    public static int sendNow(String object, String method, String text) {
        NativeMessages.sendMessage(object, method, text);
        return 0;
    }

    /** Answers one text message to object.method from a new Java thread. */
    public static int answerFromThread(String object, String method, String text) {
        Thread t = new Thread(() -> NativeMessages.sendMessage(object, method, text), "probe-answer");
        t.start();
        return 0;
    }
}

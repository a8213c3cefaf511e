package com.keldra.testing;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * Scripted answers and call records of the fake helper classes. Keys are class, method and
 * optionally the first text argument; a script with a first argument wins. Unscripted calls
 * answer "" or 0. Every control method answers through static text or int returns so that the
 * bridge under test drives it.
 */
public final class Script {
    private Script() {}

    private static final class Answer {
        final String text;
        final int number;
        final boolean isNull;
        final String errorClass;
        final String errorMessage;

        Answer(String text, int number, boolean isNull, String errorClass, String errorMessage) {
            this.text = text;
            this.number = number;
            this.isNull = isNull;
            this.errorClass = errorClass;
            this.errorMessage = errorMessage;
        }
    }

    private static final Map<String, Answer> scripts = new HashMap<>();
    private static final List<String[]> calls = new ArrayList<>();

    private static String key(String cls, String method, String firstArg) {
        return cls + "\n" + method + "\n" + (firstArg == null ? "" : "=" + firstArg);
    }

    public static synchronized int reset() {
        scripts.clear();
        calls.clear();
        return 0;
    }

    public static synchronized int returnsText(String cls, String method, String firstArg, String anyFirst, String text) {
        scripts.put(key(cls, method, anyFirst.isEmpty() ? firstArg : null), new Answer(text, 0, false, null, null));
        return 0;
    }

    public static synchronized int returnsInt(String cls, String method, String firstArg, String anyFirst, String number) {
        scripts.put(key(cls, method, anyFirst.isEmpty() ? firstArg : null),
                new Answer(null, Integer.parseInt(number), false, null, null));
        return 0;
    }

    public static synchronized int returnsNull(String cls, String method) {
        scripts.put(key(cls, method, null), new Answer(null, 0, true, null, null));
        return 0;
    }

    public static synchronized int throwsError(String cls, String method, String firstArg, String anyFirst,
            String errorClass, String message) {
        scripts.put(key(cls, method, anyFirst.isEmpty() ? firstArg : null),
                new Answer(null, 0, false, errorClass, message));
        return 0;
    }

    public static synchronized int callCount() {
        return calls.size();
    }

    /** Field of call i: 0 class, 1 method, 2 returns ("Text"/"Int"), 3.. arguments ("t:text" / "b:hex"). */
    public static synchronized String callField(int i, int field) {
        String[] call = calls.get(i);
        return field < call.length ? call[field] : "";
    }

    public static String callFieldText(String i, String field) {
        return callField(Integer.parseInt(i), Integer.parseInt(field));
    }

    public static int callFieldCountText(String i) {
        return callFieldCount(Integer.parseInt(i));
    }

    public static synchronized int callFieldCount(int i) {
        return calls.get(i).length;
    }

    private static String hex(byte[] bytes) {
        StringBuilder out = new StringBuilder();
        for (byte b : bytes) {
            out.append(String.format("%02x", b & 0xff));
        }
        return out.toString();
    }

    @SuppressWarnings("unchecked")
    private static <T extends Throwable> void sneakyThrow(Throwable t) throws T {
        throw (T) t;
    }

    private static synchronized Answer record(String cls, String method, String returns, Object[] args) {
        String[] call = new String[3 + args.length];
        call[0] = cls;
        call[1] = method;
        call[2] = returns;
        for (int i = 0; i < args.length; ++i) {
            call[3 + i] = args[i] instanceof byte[] ? "b:" + hex((byte[]) args[i]) : "t:" + args[i];
        }
        calls.add(call);
        Answer answer = null;
        if (args.length > 0 && args[0] instanceof String) {
            answer = scripts.get(key(cls, method, (String) args[0]));
        }
        if (answer == null) {
            answer = scripts.get(key(cls, method, null));
        }
        return answer;
    }

    private static void raise(Answer answer) {
        Throwable error;
        try {
            error = (Throwable) Class.forName(answer.errorClass).getConstructor(String.class)
                    .newInstance(answer.errorMessage);
        } catch (ReflectiveOperationException e) {
            error = new RuntimeException(answer.errorMessage);
        }
        Script.<RuntimeException>sneakyThrow(error);
    }

    public static String text(String cls, String method, Object... args) {
        Answer answer = record(cls, method, "Text", args);
        if (answer == null) {
            return "";
        }
        if (answer.errorClass != null) {
            raise(answer);
        }
        if (answer.isNull) {
            return null;
        }
        if (answer.text == null) {
            throw new NoSuchMethodError("no static method " + method + " of that return type");
        }
        return answer.text;
    }

    public static int number(String cls, String method, Object... args) {
        Answer answer = record(cls, method, "Int", args);
        if (answer == null) {
            return 0;
        }
        if (answer.errorClass != null) {
            raise(answer);
        }
        if (answer.text != null) {
            throw new NoSuchMethodError("no static method " + method + " of that return type");
        }
        return answer.number;
    }
}

package com.tessik.android;

/**
 * Messages from Java to named objects of the game's scene. Callable from any thread; the message
 * is handed to the game's main thread and delivered in its next frame.
 */
public final class NativeMessages {
    private NativeMessages() {}

    /** Sends {@code method} with {@code text} (may be null) to the scene object {@code object}. */
    public static native void sendMessage(String object, String method, String text);
}

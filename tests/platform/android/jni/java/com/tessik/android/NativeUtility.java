package com.tessik.android;

import com.keldra.testing.Script;

/** Test stand-in for the game's device helper: answers as scripted through Script. */
public final class NativeUtility {
    private static final String NAME = "com.tessik.android.NativeUtility";

    private NativeUtility() {}

    public static String VeyraInvoke(String method, String arg) {
        return Script.text(NAME, "VeyraInvoke", method, arg);
    }

    public static String SaveImageToPhotosAlbum(byte[] image, String fileName) {
        return Script.text(NAME, "SaveImageToPhotosAlbum", image, fileName);
    }
}

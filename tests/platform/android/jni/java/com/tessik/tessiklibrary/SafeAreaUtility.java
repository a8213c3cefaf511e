package com.tessik.tessiklibrary;

import com.keldra.testing.Script;

/** Test stand-in for the cut-out helper: answers as scripted through Script. */
public final class SafeAreaUtility {
    private static final String NAME = "com.tessik.tessiklibrary.SafeAreaUtility";

    private SafeAreaUtility() {}

    public static int GetNotchHeight(String args) {
        return Script.number(NAME, "GetNotchHeight", args);
    }
}

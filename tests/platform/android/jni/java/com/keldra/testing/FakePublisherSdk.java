package com.keldra.testing;

import com.tessik.android.NativeMessages;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Test stand-in for the publisher SDK's activity: every SDK method with its Java signature. It
 * remembers the object named by setGameObjectName and answers init, login, account change,
 * logout, payment, feature and getter calls the way the SDK does, always from its own thread
 * through NativeMessages.sendMessage. Calls are recorded; outcomes and exceptions are scripted
 * per method through static control methods (driven by the bridge under test).
 */
public final class FakePublisherSdk {
    private static FakePublisherSdk current;

    private final Object lock = new Object();
    private final List<String[]> calls = new ArrayList<>();
    private final Map<String, String> outcomes = new HashMap<>(); // method -> success/fail/cancel
    private final Map<String, String> failures = new HashMap<>(); // method -> "code\nmsg"
    private final Map<String, String[]> exceptions = new HashMap<>();
    private final LinkedBlockingQueue<String[]> answers = new LinkedBlockingQueue<>();
    private String objectName = "";
    private String pid = "";
    private String gid = "";
    private boolean initialised;
    private boolean loggedIn;
    private int logins;
    private int payments;
    private int pendingAnswers;
    private final Thread worker;

    public FakePublisherSdk() {
        worker = new Thread(this::run, "fake-sdk");
        worker.setDaemon(true);
        worker.start();
        synchronized (FakePublisherSdk.class) {
            current = this;
        }
    }

    private static FakePublisherSdk current() {
        synchronized (FakePublisherSdk.class) {
            return current;
        }
    }

    private void run() {
        try {
            while (true) {
                String[] answer = answers.take();
                if (answer[0] == null) {
                    return;
                }
                NativeMessages.sendMessage(answer[0], answer[1], answer[2]);
                synchronized (lock) {
                    --pendingAnswers;
                }
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    // --- control (static, so the bridge's static calls drive it) ------------------------------

    public static int scriptOutcome(String method, String outcome, String code, String msg) {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            sdk.exceptions.remove(method);
            sdk.outcomes.put(method, outcome);
            sdk.failures.put(method, code + "\n" + msg);
        }
        return 0;
    }

    public static int scriptThrows(String method, String errorClass, String message) {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            sdk.exceptions.put(method, new String[] {errorClass, message});
        }
        return 0;
    }

    public static int clearRecords() {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            sdk.calls.clear();
        }
        return 0;
    }

    public static int callCount() {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            return sdk.calls.size();
        }
    }

    public static String callFieldText(String i, String field) {
        return callField(Integer.parseInt(i), Integer.parseInt(field));
    }

    public static int callFieldCountText(String i) {
        return callFieldCount(Integer.parseInt(i));
    }

    public static int callFieldCount(int i) {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            return sdk.calls.get(i).length;
        }
    }

    /** Field of call i: 0 method, 1 returns (Void/Int/Bool/String), 2.. arguments ("t:text" / "b:hex"). */
    public static String callField(int i, int field) {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            return sdk.calls.get(i)[field];
        }
    }

    public static String gameObjectName() {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            return sdk.objectName;
        }
    }

    /** Answers not yet sent by the SDK thread. */
    public static int pendingAnswers() {
        FakePublisherSdk sdk = current();
        synchronized (sdk.lock) {
            return sdk.pendingAnswers;
        }
    }

    public static int stop() throws InterruptedException {
        FakePublisherSdk sdk = current();
        sdk.answers.put(new String[] {null, null, null});
        sdk.worker.join(5000);
        return 0;
    }

    // --- helpers -------------------------------------------------------------------------------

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

    /** Records the call, raises a scripted exception, and returns the scripted outcome. */
    private String enter(String method, String returns, Object... args) {
        String[] error;
        String outcome;
        synchronized (lock) {
            String[] call = new String[2 + args.length];
            call[0] = method;
            call[1] = returns;
            for (int i = 0; i < args.length; ++i) {
                call[2 + i] = args[i] instanceof byte[] ? "b:" + hex((byte[]) args[i]) : "t:" + args[i];
            }
            calls.add(call);
            error = exceptions.get(method);
            outcome = outcomes.getOrDefault(method, "success");
        }
        if (error != null) {
            Throwable t;
            try {
                t = (Throwable) Class.forName(error[0]).getConstructor(String.class).newInstance(error[1]);
            } catch (ReflectiveOperationException e) {
                t = new RuntimeException(error[1]);
            }
            FakePublisherSdk.<RuntimeException>sneakyThrow(t);
        }
        return outcome;
    }

    private void say(String message, String text) {
        synchronized (lock) {
            if (objectName.isEmpty()) {
                return;
            }
            ++pendingAnswers;
            answers.add(new String[] {objectName, message, text});
        }
    }

    private String failJson(String method) {
        String[] parts;
        synchronized (lock) {
            parts = failures.getOrDefault(method, "-1\nsimulated failure").split("\n", 2);
        }
        return failJson(parts[0], parts[1]);
    }

    private static String failJson(String code, String msg) {
        return "{\"code\":\"" + code + "\",\"msg\":\"" + msg + "\"}";
    }

    private static String field(String json, String key) {
        Matcher m = Pattern.compile("\"" + Pattern.quote(key) + "\"\\s*:\\s*\"([^\"]*)\"").matcher(json);
        return m.find() ? m.group(1) : "";
    }

    // --- the SDK's methods ---------------------------------------------------------------------

    public int getSDKType() {
        enter("getSDKType", "Int");
        return 1;
    }

    public void setGameObjectName(String name) {
        enter("setGameObjectName", "Void", name);
        synchronized (lock) {
            objectName = name;
        }
    }

    public void init(String json) {
        String outcome = enter("init", "Void", json);
        if (outcome.equals("success") && !field(json, "gid").isEmpty()) {
            synchronized (lock) {
                pid = field(json, "pid");
                gid = field(json, "gid");
                initialised = true;
            }
            say("CallInitSuccess", "");
        } else {
            say("CallInitFail", outcome.equals("success") ? failJson("-1", "init info without gid") : failJson("init"));
        }
    }

    private void login(String method, String arg) {
        String outcome = enter(method, "Void", arg);
        boolean change = method.equals("changeAccount");
        String failure = change ? "CallChangeAccountFail" : "CallLoginFail";
        String json;
        synchronized (lock) {
            if (!initialised) {
                json = null;
            } else if (outcome.equals("success")) {
                loggedIn = true;
                ++logins;
                json = "{\"pid\":\"" + pid + "\",\"gid\":\"" + gid + "\",\"token\":\"sim-token-" + logins
                        + "\",\"time\":" + (1700000000 + logins) + ",\"openid\":\"sim-user-" + logins
                        + "\",\"userData\":{},\"refer\":\"sim\",\"paramsData\":{}}";
            } else {
                json = "";
            }
        }
        if (json == null) {
            say(failure, failJson("-1", "sdk not initialised"));
        } else if (outcome.equals("success")) {
            say(change ? "CallChangeAccountSuccess" : "CallLoginSuccess", json);
        } else if (outcome.equals("cancel")) {
            say("CallLoginCancel", null);
        } else {
            say(failure, failJson(method));
        }
    }

    public void login(String arg) {
        login("login", arg);
    }

    public void changeAccount(String arg) {
        login("changeAccount", arg);
    }

    public void logout(String arg) {
        String outcome = enter("logout", "Void", arg);
        if (outcome.equals("success")) {
            synchronized (lock) {
                loggedIn = false;
            }
            say("CallLogoutSuccess", "");
        } else {
            say("CallLogoutFail", failJson("logout"));
        }
    }

    public void pay(String json) {
        String outcome = enter("pay", "Void", json);
        boolean ok;
        int n;
        synchronized (lock) {
            ok = loggedIn;
            n = ok && outcome.equals("success") ? ++payments : payments;
        }
        if (!ok) {
            say("CallPayFail", failJson("-1", "not logged in"));
        } else if (outcome.equals("success")) {
            say("CallPaySuccess", "{\"moid\":\"sim-moid-" + n + "-" + field(json, "orderId") + "\",\"dext\":\""
                    + field(json, "extend") + "\"}");
        } else {
            say("CallPayFail", failJson("pay"));
        }
    }

    public void performFeature(String json) {
        String outcome = enter("performFeature", "Void", json);
        String type = field(json, "type");
        if (outcome.equals("success")) {
            say("CallPerformFeatureSuccess", "{\"type\":\"" + type + "\",\"data\":\"\"}");
        } else {
            say("CallPerformFeatureFail", failJson("performFeature"));
        }
    }

    public String getAppConfig() {
        enter("getAppConfig", "String");
        return "{\"gameId\":\"sim-game\",\"partnerId\":\"sim-partner\",\"refer\":\"sim\"}";
    }

    public String getUserInfo() {
        enter("getUserInfo", "String");
        synchronized (lock) {
            return loggedIn ? "{\"userId\":\"sim-user-" + logins + "\",\"loginType\":\"guest\"}" : null;
        }
    }

    public String writeBytesToFile(String name, byte[] bytes) {
        enter("writeBytesToFile", "String", name, bytes);
        return !name.isEmpty() && name.indexOf('/') < 0 ? "/sim/files/" + name : "";
    }

    public boolean setSDKLanguage(String json) {
        String outcome = enter("setSDKLanguage", "Bool", json);
        return outcome.equals("success") && !field(json, "language").isEmpty();
    }

    public void screenshotNotify(byte[] png) {
        enter("screenshotNotify", "Void", (Object) png);
    }

    public void getAgeAppropriateIcon() {
        enter("getAgeAppropriateIcon", "Void");
    }

    // Requests the tests check by their call only.
    public void share(String json) { enter("share", "Void", json); }
    public void createRole(String json) { enter("createRole", "Void", json); }
    public void upgradeRole(String json) { enter("upgradeRole", "Void", json); }
    public void submitRole(String json) { enter("submitRole", "Void", json); }
    public void openWebUrl(String json) { enter("openWebUrl", "Void", json); }
    public void openVideoLive(String arg) { enter("openVideoLive", "Void", arg); }
    public void closeVideoLive(String arg) { enter("closeVideoLive", "Void", arg); }
    public void openRadioLive(String arg) { enter("openRadioLive", "Void", arg); }
    public void closeRadioLive(String arg) { enter("closeRadioLive", "Void", arg); }
    public void showExitDialog(String arg) { enter("showExitDialog", "Void", arg); }
    public void showUserAgreementDialog(String arg) { enter("showUserAgreementDialog", "Void", arg); }
    public void showAgeAppropriateDialog(String arg) { enter("showAgeAppropriateDialog", "Void", arg); }
    public void showAuthResultCheckDialog(String arg) { enter("showAuthResultCheckDialog", "Void", arg); }
    public void performFeatureBBS(String arg) { enter("performFeatureBBS", "Void", arg); }
    public void performFeatureVPlayer(String arg) { enter("performFeatureVPlayer", "Void", arg); }
    public void manageAccount(String arg) { enter("manageAccount", "Void", arg); }
    public void openCustomerService(String arg) { enter("openCustomerService", "Void", arg); }
    public void showRewardedAd(String json) { enter("showRewardedAd", "Void", json); }
    public void reportCustomEvent(String json) { enter("reportCustomEvent", "Void", json); }
    public void showGameHallHome(String arg) { enter("showGameHallHome", "Void", arg); }
    public void showGameHallBanner(String arg) { enter("showGameHallBanner", "Void", arg); }
    public void showGameHallBoard(String json) { enter("showGameHallBoard", "Void", json); }
    public void startAppReview(String json) { enter("startAppReview", "Void", json); }
    public void gameInitStart(String arg) { enter("gameInitStart", "Void", arg); }
    public void gameInitSuccess(String arg) { enter("gameInitSuccess", "Void", arg); }
    public void gameSplashScreenStart(String arg) { enter("gameSplashScreenStart", "Void", arg); }
    public void gameSplashScreenSuccess(String arg) { enter("gameSplashScreenSuccess", "Void", arg); }
    public void gameHotfixStart(String arg) { enter("gameHotfixStart", "Void", arg); }
    public void gameHotfixSuccess(String arg) { enter("gameHotfixSuccess", "Void", arg); }
    public void gameServerPageSuccess(String arg) { enter("gameServerPageSuccess", "Void", arg); }
    public void gameRolePageSuccess(String arg) { enter("gameRolePageSuccess", "Void", arg); }
    public void roleLogout(String json) { enter("roleLogout", "Void", json); }
    public void completeTutorial(String json) { enter("completeTutorial", "Void", json); }
    public void queryProductDetails(String json) { enter("queryProductDetails", "Void", json); }
}

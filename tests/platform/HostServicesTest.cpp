/*
 * Checks the services a headless host offers besides its file system and frame loop, and the order
 * in which they go away. Shutdown destroys the scene while preferences and the log still work, so
 * components can use both from OnDestroy. After that, lookups return null. Application, screen and
 * reachability hold plain facts that a test reads, changes and writes back through the same
 * interfaces.
 */
#include "keldra/platform/app/Application.h"
#include "keldra/platform/app/Reachability.h"
#include "keldra/platform/app/Screen.h"
#include "keldra/platform/clock/Clock.h"
#include "keldra/platform/io/FileSystem.h"
#include "keldra/platform/io/PreferenceStore.h"
#include "keldra/platform/scene/Scene.h"
#include "support/HostFixture.h"

namespace Keldra::Platform
{
namespace
{

using Testing::HostTest;

class HostServicesTest : public HostTest
{
};

TEST_F(HostServicesTest, EveryCoreFacilityIsInstalled)
{
    EXPECT_NE(Host().Find<ILog>(), nullptr);
    EXPECT_NE(Host().Find<IFrameLoop>(), nullptr);
    EXPECT_NE(Host().Find<IScene>(), nullptr);
    EXPECT_NE(Host().Find<IApplication>(), nullptr);
    EXPECT_NE(Host().Find<IFileSystem>(), nullptr);
    EXPECT_NE(Host().Find<IPreferenceStore>(), nullptr);
    EXPECT_NE(Host().Find<IClock>(), nullptr);
    EXPECT_NE(Host().Find<IReachability>(), nullptr);
    EXPECT_NE(Host().Find<IScreen>(), nullptr);
    // The loop that can be stepped by hand is obtained through its own helper and not by
    // interface, so it is checked separately from the lookups above.
    EXPECT_NE(HeadlessLoop(Host()), nullptr);
}

/// Logs and stores a preference from OnDestroy.
class Farewell : public Component
{
protected:
    void OnDestroy() override
    {
        // No Save call follows, so the value reaches the next host only if the store writes it by
        // itself before the first host is gone.
        Preferences().SetString("farewell", "stored");
        EngineLog().Info("farewell logged");
    }
};

TEST(HostShutdownTest, SceneGoesFirstWhileEveryOtherFacilityIsThere)
{
    // Declared outside the inner block, so the directory outlives the first host and the second
    // can open the same data.
    Testing::TempDir dir;
    // Must outlive the host that writes to its sink, because the entry of interest arrives during
    // shutdown and is read after the host is destroyed.
    CaptureSink capture;
    {
        auto host = CreateHeadlessHost(HostTest::OptionsFor(dir.Path()));
        // Declared after the host and therefore destroyed before it, so the scope does not outlast
        // the object it refers to.
        ScopedHost scope(*host);
        host->Get<ILog>().AddSink(capture.Sink());
        Scene().CreateObject("o").AddComponent<Farewell>();
        host->Shutdown();
        EXPECT_EQ(host->Find<IScene>(), nullptr);
        EXPECT_EQ(host->Find<ILog>(), nullptr);
        // The host's destruction at the end of the block follows two explicit shutdowns, so
        // repeated teardown must not destroy components twice or touch services already released.
        host->Shutdown(); // idempotent
    }
    EXPECT_TRUE(capture.Contains(LogType::Log, "farewell logged"));
    auto again = CreateHeadlessHost(HostTest::OptionsFor(dir.Path()));
    // A new host on the same directory reads the value back from disk, which proves that the
    // preference store was still working when the component was destroyed.
    EXPECT_EQ(again->Get<IPreferenceStore>().GetString("farewell"), "stored");
}

TEST_F(HostServicesTest, ApplicationFactsAreSettable)
{
    // This is a copy, so the edits below change nothing in the host until SetInfo hands the whole
    // record back.
    ApplicationInfo info = Application().Info();
    EXPECT_EQ(info.platform, PlatformKind::Other);
    EXPECT_FALSE(info.version.empty());
    EXPECT_EQ(info.persistentDataPath, Temp() / "persistent");
    info.version = "2.5.0";
    info.developerBuild = true;
    info.platform = PlatformKind::Android;
    info.systemLanguage = SystemLanguage::ChineseTraditional;
    info.deviceModel = "Pixel 7";
    Application().SetInfo(info);
    EXPECT_EQ(Application().Version(), "2.5.0");
    EXPECT_TRUE(Application().IsDeveloperBuild());
    EXPECT_EQ(Application().GetPlatform(), PlatformKind::Android);
    EXPECT_EQ(ToString(Application().Language()), "ChineseTraditional");
    EXPECT_EQ(Application().DeviceModel(), "Pixel 7");
    EXPECT_EQ(ToString(SystemLanguage::Dutch), "Dutch");
    // A number outside the named languages must still give printable text and not index past a
    // name table or return nothing.
    EXPECT_EQ(ToString(static_cast<SystemLanguage>(200)), "Unknown");
}

TEST_F(HostServicesTest, ScreenHasPlausibleDefaultsAndIsSettable)
{
    IScreen& screen = Host().Get<IScreen>();
    const ScreenInfo defaults = screen.Info();
    EXPECT_GT(defaults.width, 0);
    EXPECT_GT(defaults.height, 0);
    EXPECT_GT(defaults.dpi, 0.0f);
    // Asserted, not just expected, because the next line dereferences the optional.
    ASSERT_TRUE(defaults.mainDisplay.has_value());
    EXPECT_GT(defaults.mainDisplay->renderingWidth, 0);

    ScreenInfo portrait;
    portrait.width = 1080;
    portrait.height = 2400;
    portrait.orientation = ScreenOrientation::Portrait;
    portrait.autorotateToPortraitUpsideDown = true;
    // A host may have no main display. The empty optional has to pass through SetInfo unchanged
    // and not be filled in again from the defaults.
    portrait.mainDisplay.reset();
    screen.SetInfo(portrait);
    EXPECT_EQ(screen.Width(), 1080);
    EXPECT_EQ(ToString(screen.Orientation()), "Portrait");
    EXPECT_FALSE(screen.MainDisplay().has_value());
    EXPECT_TRUE(screen.Info().autorotateToPortraitUpsideDown);
}

TEST_F(HostServicesTest, ReachabilityDefaultsToReachable)
{
    IReachability& net = Host().Get<IReachability>();
    EXPECT_TRUE(net.IsReachable());
    net.SetReachability(NetworkReachability::NotReachable);
    EXPECT_FALSE(net.IsReachable());
    // Mobile data counts as reachable just like the default. Of the states tried here, only
    // NotReachable gives false.
    net.SetReachability(NetworkReachability::ViaCarrierDataNetwork);
    EXPECT_TRUE(net.IsReachable());
}

} // namespace
} // namespace Keldra::Platform

#include "keldra/platform/headless/Backends.h"

#include "keldra/platform/culling/CullingService.h"
#include "keldra/platform/headless/HeadlessHost.h"
#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/headless/HeadlessRender.h"
#include "support/HostFixture.h"

#include <gtest/gtest.h>

namespace Keldra::Platform
{
namespace
{

TEST(BackendTableTest, NamesAndDefaultsPerFacility)
{
    EXPECT_EQ(Backends().size(), static_cast<std::size_t>(Backend::Count));
    EXPECT_EQ(FindBackend(Facility::Jobs, "inline"), Backend::JobsInline);
    EXPECT_EQ(FindBackend(Facility::Render, "counting"), Backend::RenderCounting);
    EXPECT_EQ(FindBackend(Facility::Http, "curl"), Backend::HttpCurl);
    EXPECT_FALSE(FindBackend(Facility::Render, "tbb")); // names are per facility
    EXPECT_EQ(FindBackend(Facility::Render, "gles"), Backend::RenderGles);

    EXPECT_EQ(DefaultBackend(Facility::Render), Backend::RenderRecording);
    EXPECT_EQ(DefaultBackend(Facility::Jobs), Backend::JobsTbb);
    EXPECT_EQ(DefaultBackend(Facility::Log), Backend::CoreHeadless);
    EXPECT_FALSE(DefaultBackend(Facility::Animation)); // no backend in this build
}

TEST(BackendTableTest, TheHostInstallsOneBackendPerFacilityAndTheOptionsChoose)
{
    Testing::TempDir dir;
    HeadlessHostOptions options = Testing::HostTest::OptionsFor(dir.Path());
    {
        const std::unique_ptr<Host> host = CreateHeadlessHost(options);
        EXPECT_NE(host->Find<ILog>(), nullptr);
        EXPECT_NE(host->Find<Culling::ICullingService>(), nullptr);
        EXPECT_EQ(host->Get<Jobs::IJobScheduler>().Backend(), Jobs::JobBackend::Tbb);
        auto* render = dynamic_cast<Render::HeadlessRender*>(host->Find<Render::IRender>());
        ASSERT_NE(render, nullptr);
        EXPECT_EQ(render->Mode(), Render::HeadlessRenderMode::Recording);
    }

    // The shorthands, then an explicit choice that overrides them.
    options.inlineJobs = true;
    options.recordDraws = false;
    {
        const std::unique_ptr<Host> host = CreateHeadlessHost(options);
        EXPECT_EQ(host->Get<Jobs::IJobScheduler>().Backend(), Jobs::JobBackend::Inline);
        auto* render = dynamic_cast<Render::HeadlessRender*>(host->Find<Render::IRender>());
        ASSERT_NE(render, nullptr);
        EXPECT_EQ(render->Mode(), Render::HeadlessRenderMode::Counting);
    }
    options.backends = {Backend::JobsTbb, Backend::RenderRecording};
    {
        const std::unique_ptr<Host> host = CreateHeadlessHost(options);
        EXPECT_EQ(host->Get<Jobs::IJobScheduler>().Backend(), Jobs::JobBackend::Tbb);
        auto* render = dynamic_cast<Render::HeadlessRender*>(host->Find<Render::IRender>());
        ASSERT_NE(render, nullptr);
        EXPECT_EQ(render->Mode(), Render::HeadlessRenderMode::Recording);
    }
}

TEST(BackendTableTest, InstallBackendReplacesTheFacilitysService)
{
    Testing::TempDir dir;
    const HeadlessHostOptions options = Testing::HostTest::OptionsFor(dir.Path());
    const std::unique_ptr<Host> host = CreateHeadlessHost(options);
    ASSERT_TRUE(InstallBackend(*host, Backend::JobsInline, options));
    EXPECT_EQ(host->Get<Jobs::IJobScheduler>().Backend(), Jobs::JobBackend::Inline);
}

} // namespace
} // namespace Keldra::Platform

#pragma once
/// @file HostFixture.h
/// @brief Test fixture: a fresh headless host per test, with a capture sink on its log and a
/// temporary directory holding the persistent, packaged and data roots.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/headless/HeadlessFrameLoop.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/headless/HeadlessHost.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>

namespace Keldra::Testing
{

/// A directory under the system's temporary directory, removed (without following links) when
/// destroyed.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::filesystem::path operator/(const std::filesystem::path& relative) const { return m_Path / relative; }

private:
    std::filesystem::path m_Path;
};

class HostTest : public ::testing::Test
{
public:
    /// Options with roots under `root` (persistent/, packaged/, data/, created), console off.
    static Platform::HeadlessHostOptions OptionsFor(const std::filesystem::path& root);

protected:
    void SetUp() override;
    void TearDown() override;

    /// Adjusts the host's options before it is built (override in a derived fixture). The roots
    /// already point into the test's temporary directory; `options.application.platform` etc.
    /// may be changed here.
    virtual void Configure(Platform::HeadlessHostOptions& options) { (void)options; }

    Platform::Host& Host() { return *m_Host; }
    Platform::CaptureSink& Log() { return m_Log; }
    Platform::HeadlessFrameLoop& Loop() { return *Platform::HeadlessLoop(*m_Host); }
    void RunFrames(std::uint64_t frames) { Loop().RunFrames(frames); }
    const TempDir& Temp() const { return *m_Temp; }

private:
    std::unique_ptr<TempDir> m_Temp;
    Platform::CaptureSink m_Log; // outlives the host's log, which holds its sink
    std::unique_ptr<Platform::Host> m_Host;
    std::unique_ptr<Platform::ScopedHost> m_Scope;
};

} // namespace Keldra::Testing

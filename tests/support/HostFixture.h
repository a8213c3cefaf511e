#pragma once
/// @file HostFixture.h
/// @brief Test fixture: a fresh headless host per test, with a capture sink on its log.

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/headless/HeadlessLog.h"
#include "keldra/platform/headless/HeadlessHost.h"

#include <gtest/gtest.h>

#include <memory>

namespace Keldra::Testing
{

class HostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Platform::HeadlessHostOptions options;
        options.console = false;
        m_Host = Platform::CreateHeadlessHost(options);
        m_Scope = std::make_unique<Platform::ScopedHost>(*m_Host);
        m_Host->Get<Platform::ILog>().AddSink(m_Log.Sink());
    }

    void TearDown() override
    {
        m_Scope.reset();
        m_Host.reset();
    }

    Platform::Host& Host() { return *m_Host; }
    Platform::CaptureSink& Log() { return m_Log; }

private:
    Platform::CaptureSink m_Log; // outlives the host's log, which holds its sink
    std::unique_ptr<Platform::Host> m_Host;
    std::unique_ptr<Platform::ScopedHost> m_Scope;
};

} // namespace Keldra::Testing

#pragma once
/// @file ControllerFixture.h
/// @brief Fixture of the controller tests: the instancing host (recording render facility, culling
/// service evaluated by the test), a main camera, a manual engine clock and helpers to script the
/// culling service.

#include "keldra/rendering/instancing/GPUInstancingCullingGroup.h"
#include "rendering/InstancingFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Keldra::Testing
{

class ControllerTest : public InstancingTest
{
protected:
    static constexpr float k_Frame = 1.0f / 60.0f;

    void SetUp() override
    {
        InstancingTest::SetUp();
        m_Camera.name = "main";
        Render().SetMainCamera(&m_Camera);
        StepFrame(0.0); // frame 1, engine time 0
    }

    /// One frame of `m_FrameTime` on the host's loop (the controllers' frame time and engine time).
    void AdvanceFrame() { StepFrame(m_FrameTime); }
    void TearDown() override
    {
        Render().SetMainCamera(nullptr);
        InstancingTest::TearDown();
    }

    /// Scripts sphere `index` of `group` and evaluates every group once.
    void Report(Rendering::GPUInstancingCullingGroup& group, int index, bool visible, int band)
    {
        Scripted(group.ServiceGroup()).SetScripted(true);
        Scripted(group.ServiceGroup()).SetScriptedState(index, visible, band);
        Culling().EvaluateAll();
    }

    static void ExpectNoProblems(const std::vector<std::string>& problems)
    {
        EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
    }

    Platform::Render::Camera m_Camera;
    float m_FrameTime = k_Frame;
};

} // namespace Keldra::Testing

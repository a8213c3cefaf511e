#pragma once
/// @file InstancingControllerSupport.h
/// @brief Pieces shared by the instancing controllers: the render context handed to
/// `BeginCameraRendering`, the frame time the controllers read (the host's frame loop, which
/// reads the host's clock), the grid coordinate helpers and host look-ups.

#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/platform/render/RenderTypes.h"

#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <vector>

namespace Keldra::Platform::Render
{
class IRender;
}

namespace Keldra::Rendering
{

/// What a camera's rendering hands the controllers: the facility that runs the engine's culling
/// pass. A context without a facility (null) ignores `Cull`.
struct RenderContext
{
    Platform::Render::IRender* render = nullptr;

    /// Runs the engine's culling pass with `parameters` (the result is not used by the callers).
    void Cull(const Platform::Render::CullingParameters& parameters) const;
};

namespace Detail
{
/// Engine (scaled) time in seconds at the start of this frame, from the host's frame loop (0
/// without one). Tests drive it with a `ManualClock` on the host and frame loop steps.
double EngineTime();
/// The scaled duration of the last frame in seconds (the fade step), from the host's frame loop
/// (0 without one).
float FrameDeltaTime();
/// The engine's frame number, from the host's frame loop (0 without one).
std::uint64_t FrameNumber();
/// The host's main camera, or null (no host, no render facility, or none set).
Platform::Render::Camera* MainCamera();
/// The host's job scheduler, or null.
Platform::Jobs::IJobScheduler* JobScheduler();
/// The host's render facility, or null.
Platform::Render::IRender* RenderFacility();
/// `value` truncated toward zero and clamped to the int32 range; NaN gives 0.
std::int32_t SaturatingToInt32(float value) noexcept;

/// The six planes of `camera` with its far clip set to `farClip` for the computation (restored
/// afterwards), as (normal, distance) for the frustum job. A `farClip` that is not positive and
/// finite keeps the camera's own far clip.
void CalculateCellFrustumPlanes(Platform::Render::Camera& camera, float farClip, glm::vec4 (&planes)[6]);
} // namespace Detail

/// ((int)x << 16) | (int)z with saturating conversions. z must lie in 0..65535 and x in the
/// signed 16-bit range for `GetPositionByCoord` to return them.
int ToCombineCoord(int x, int z) noexcept;
int ToCombineCoord(const glm::vec3& position) noexcept;
int ToCombineCoord(const glm::vec2& position) noexcept;
/// (coord >> 16 with sign, coord & 0xFFFF).
glm::vec2 GetPositionByCoord(int coord) noexcept;

} // namespace Keldra::Rendering

#pragma once
/// @file InstancingControllerSupport.h
/// @brief Pieces shared by the instancing controllers: the render context handed to
/// `BeginCameraRendering`, the engine clock the controllers read, the grid coordinate helpers and
/// host look-ups.

#include "keldra/platform/jobs/JobScheduler.h"
#include "keldra/platform/render/Camera.h"
#include "keldra/platform/render/RenderTypes.h"

#include <cstdint>
#include <functional>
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

/// Engine time and frame number as the controllers see them. By default both come from the host's
/// frame loop (0 without one); tests and tools may replace either source.
class InstancingClock
{
public:
    /// Engine (scaled) time in seconds.
    double Now() const;
    /// The engine's frame number.
    std::uint64_t FrameNumber() const;

    void SetTimeSource(std::function<double()> source) { m_Time = std::move(source); }
    void SetFrameNumberSource(std::function<std::uint64_t()> source) { m_Frame = std::move(source); }

private:
    std::function<double()> m_Time;
    std::function<std::uint64_t()> m_Frame;
};

namespace Detail
{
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

/*
 * Shared helpers for code that draws instances: access to host services, frustum planes for a
 * chosen far distance, and packing of cell coordinates into one int. The service lookups run anew
 * on each call and fall back to zero or null when the host or the service is absent, so callers
 * can run without an engine. Positions are first clamped to the int range and then packed.
 */
#include "keldra/rendering/instancing/InstancingControllerSupport.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/render/Render.h"

#include <cmath>
#include <limits>

namespace Keldra::Rendering
{

void RenderContext::Cull(const Platform::Render::CullingParameters& parameters) const
{
    if (render != nullptr)
    {
        render->Cull(parameters);
    }
}

namespace Detail
{
namespace
{
const Platform::IFrameLoop* FrameLoop()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    return host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
}
} // namespace

double EngineTime()
{
    const Platform::IFrameLoop* loop = FrameLoop();
    return loop != nullptr ? loop->Time().time : 0.0;
}

float FrameDeltaTime()
{
    const Platform::IFrameLoop* loop = FrameLoop();
    return loop != nullptr ? static_cast<float>(loop->Time().deltaTime) : 0.0f;
}

std::uint64_t FrameNumber()
{
    const Platform::IFrameLoop* loop = FrameLoop();
    return loop != nullptr ? loop->FrameCount() : 0;
}

Platform::Render::IRender* RenderFacility()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    return host != nullptr ? host->Find<Platform::Render::IRender>() : nullptr;
}

Platform::Render::Camera* MainCamera()
{
    Platform::Render::IRender* render = RenderFacility();
    return render != nullptr ? render->MainCamera() : nullptr;
}

Platform::Jobs::IJobScheduler* JobScheduler()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    return host != nullptr ? host->Find<Platform::Jobs::IJobScheduler>() : nullptr;
}

std::int32_t SaturatingToInt32(float value) noexcept
{
    if (std::isnan(value))
    {
        return 0;
    }
    // The float literal rounds up to 2^31, so this catches each value too large for the cast,
    // whose result would be undefined. Values in between are cut toward zero: 2.9 gives 2 and -0.5
    // gives 0.
    if (value >= 2147483647.0f)
    {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= -2147483648.0f)
    {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

void CalculateCellFrustumPlanes(Platform::Render::Camera& camera, float farClip, glm::vec4 (&planes)[6])
{
    const float saved = camera.FarClip();
    // The camera is changed for the calculation and restored right after it, so nothing else may
    // use it meanwhile. A far distance that is zero, negative or not finite is ignored and the
    // camera's own is used.
    if (std::isfinite(farClip) && farClip > 0.0f)
    {
        camera.SetFarClip(farClip);
    }
    const auto computed = Platform::Render::CalculateFrustumPlanes(camera);
    camera.SetFarClip(saved);
    for (int i = 0; i < 6; ++i)
    {
        const auto& p = computed[static_cast<std::size_t>(i)];
        planes[i] = glm::vec4(p.normal, p.distance);
    }
}

} // namespace Detail

int ToCombineCoord(int x, int z) noexcept
{
    // Shifting a negative value left is well defined in C++20 (two's complement).
    return static_cast<int>(static_cast<std::uint32_t>(x) << 16) | z;
}

// Takes x and z; the height y plays no part.
int ToCombineCoord(const glm::vec3& position) noexcept
{
    return ToCombineCoord(Detail::SaturatingToInt32(position.x), Detail::SaturatingToInt32(position.z));
}

int ToCombineCoord(const glm::vec2& position) noexcept
{
    return ToCombineCoord(Detail::SaturatingToInt32(position.x), Detail::SaturatingToInt32(position.y));
}

// Undoes the packing for x in -32768..32767 and z in 0..65535. The pair (3, 5) packs to 3 * 65536
// + 5 = 196613, and the shift and mask give 3 and 5 back. The signed shift keeps a negative x
// negative.
glm::vec2 GetPositionByCoord(int coord) noexcept
{
    return {static_cast<float>(coord >> 16), static_cast<float>(coord & 0xFFFF)};
}

} // namespace Keldra::Rendering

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

double InstancingClock::Now() const
{
    if (m_Time)
    {
        return m_Time();
    }
    Platform::Host* host = Platform::Host::TryCurrent();
    const Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? loop->Time().time : 0.0;
}

std::uint64_t InstancingClock::FrameNumber() const
{
    if (m_Frame)
    {
        return m_Frame();
    }
    Platform::Host* host = Platform::Host::TryCurrent();
    const Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? loop->FrameCount() : 0;
}

namespace Detail
{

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

int ToCombineCoord(const glm::vec3& position) noexcept
{
    return ToCombineCoord(Detail::SaturatingToInt32(position.x), Detail::SaturatingToInt32(position.z));
}

int ToCombineCoord(const glm::vec2& position) noexcept
{
    return ToCombineCoord(Detail::SaturatingToInt32(position.x), Detail::SaturatingToInt32(position.y));
}

glm::vec2 GetPositionByCoord(int coord) noexcept
{
    return {static_cast<float>(coord >> 16), static_cast<float>(coord & 0xFFFF)};
}

} // namespace Keldra::Rendering

#pragma once
/// @file RenderTypes.h
/// @brief Small value types shared by the rendering facility: handles, draw settings, bounds, planes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <glm/vec3.hpp>

namespace Keldra::Platform::Render
{

/// A reference to a resource owned by the render facility. Each resource kind has its own handle
/// type, so a mesh cannot be passed where a material is expected. A default handle is null; a
/// destroyed resource's handle stays distinct from every later one (slot plus generation).
template <class Tag> struct Handle
{
    std::uint32_t index = 0;      ///< slot + 1; 0 is the null handle
    std::uint32_t generation = 0; ///< bumps each time the slot is reused

    constexpr bool IsNull() const noexcept { return index == 0; }
    constexpr explicit operator bool() const noexcept { return index != 0; }
    friend constexpr bool operator==(Handle, Handle) noexcept = default;
};

using MeshHandle = Handle<struct MeshTag>;
using MaterialHandle = Handle<struct MaterialTag>;
using TextureHandle = Handle<struct TextureTag>;
/// A shader program by name (the same name gives the same handle for the facility's life).
using ShaderHandle = Handle<struct ShaderTag>;
/// One compiled form of a shader: the shader plus a set of enabled keywords. A backend builds
/// each variant once; materials with the same shader and keywords share it.
using ShaderVariantHandle = Handle<struct ShaderVariantTag>;

/// How a draw casts shadows (the engine's values).
enum class ShadowCastingMode : std::uint8_t
{
    Off = 0,
    On = 1,
    TwoSided = 2,
    ShadowsOnly = 3,
};

/// How a draw samples light probes (the engine's values).
enum class LightProbeUsage : std::uint8_t
{
    Off = 0,
    BlendProbes = 1,
    UseProxyVolume = 2,
    CustomProvided = 4,
};

/// An axis-aligned box given by centre and half extents.
struct Bounds
{
    glm::vec3 center{0.0f};
    glm::vec3 extents{0.0f};

    glm::vec3 Min() const noexcept { return center - extents; }
    glm::vec3 Max() const noexcept { return center + extents; }
    friend bool operator==(const Bounds&, const Bounds&) = default;
};

/// A plane with a unit normal; a point p lies on the inner side when dot(normal, p) + distance >= 0.
struct Plane
{
    glm::vec3 normal{0.0f, 0.0f, 1.0f};
    float distance = 0.0f;

    float GetDistanceToPoint(const glm::vec3& p) const noexcept
    {
        return normal.x * p.x + normal.y * p.y + normal.z * p.z + distance;
    }
};

class Camera;

/// Parameters of one pass of the engine's culling: the camera and the layers it considers.
struct CullingParameters
{
    const Camera* camera = nullptr;
    std::uint32_t cullingMask = 0xFFFFFFFFu;
};

/// Number of engine layers; layer numbers are 0..k_LayerCount-1.
inline constexpr int k_LayerCount = 32;

} // namespace Keldra::Platform::Render

template <class Tag> struct std::hash<Keldra::Platform::Render::Handle<Tag>>
{
    std::size_t operator()(Keldra::Platform::Render::Handle<Tag> h) const noexcept
    {
        return std::hash<std::uint64_t>{}((std::uint64_t{h.generation} << 32) | h.index);
    }
};

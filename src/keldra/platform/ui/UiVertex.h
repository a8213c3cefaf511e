#pragma once
/// @file UiVertex.h
/// @brief UI vertices, the vertex helper a graphic builds its mesh in, and 8-bit colours.
///
/// Threads: main thread only.

#include <cmath>
#include <cstdint>
#include <glm/common.hpp>
#include <glm/gtc/type_precision.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <span>
#include <vector>

namespace Keldra::Platform::UI
{

/// An 8-bit-per-channel colour (r, g, b, a).
using ColorU8 = glm::u8vec4;

/// A float colour as 8-bit channels: each channel clamped to 0..1, times 255, rounded half to even.
inline ColorU8 ToColorU8(const glm::vec4& color) noexcept
{
    const auto channel = [](float c)
    {
        const float v = std::isnan(c) ? 0.0f : glm::clamp(c, 0.0f, 1.0f) * 255.0f;
        return static_cast<std::uint8_t>(std::nearbyint(v)); // the default rounding: half to even
    };
    return {channel(color.r), channel(color.g), channel(color.b), channel(color.a)};
}

struct UiVertex
{
    glm::vec3 position{0.0f};
    ColorU8 color{255, 255, 255, 255};
    glm::vec4 uv0{0.0f};
    friend bool operator==(const UiVertex&, const UiVertex&) = default;
};

/// A graphic's mesh while it is built: a triangle list of UI vertices. Mesh effects read the
/// stream, clear it and add their own.
class VertexHelper
{
public:
    VertexHelper() = default;
    explicit VertexHelper(std::vector<UiVertex> stream) : m_Stream(std::move(stream)) {}

    /// Copies the triangle list into `stream` (replacing its contents, keeping its capacity).
    void GetUIVertexStream(std::vector<UiVertex>& stream) const
    {
        stream.assign(m_Stream.begin(), m_Stream.end());
    }
    /// Appends a triangle list.
    void AddUIVertexTriangleStream(std::span<const UiVertex> stream)
    {
        m_Stream.insert(m_Stream.end(), stream.begin(), stream.end());
    }
    /// Removes every vertex (the capacity stays).
    void Clear() { m_Stream.clear(); }
    int CurrentVertCount() const { return static_cast<int>(m_Stream.size()); }
    const std::vector<UiVertex>& Stream() const { return m_Stream; }

private:
    std::vector<UiVertex> m_Stream;
};

} // namespace Keldra::Platform::UI

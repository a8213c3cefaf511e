#pragma once
/// @file PropertyBlock.h
/// @brief Per-draw shader property overrides: float, vector and texture values and arrays.

#include "keldra/platform/render/RenderTypes.h"

#include <cstdint>
#include <glm/vec4.hpp>
#include <span>
#include <vector>

namespace Keldra::Platform::Render
{

/// Values a draw applies on top of its material, keyed by shader property id (`ShaderPropertyId`).
///
/// A block is meant to be reused: `Clear` forgets every value but keeps the storage, so setting
/// the same properties again with arrays of no larger size allocates nothing. Draw calls read the
/// block during the call only (the recording backend snapshots it), so a caller may change or
/// clear it right after the draw. Setting a property again replaces its value and kind.
/// Main thread only (a block is not shared between threads).
class PropertyBlock
{
public:
    enum class Kind : std::uint8_t
    {
        Float,   ///< one or more floats (SetFloat, SetFloats)
        Vector,  ///< one or more 4-float vectors (SetVector, SetVectors)
        Texture, ///< one texture
    };

    void Clear() noexcept;
    bool IsEmpty() const noexcept;

    void SetFloat(int propertyId, float value);
    void SetFloats(int propertyId, std::span<const float> values);
    void SetInt(int propertyId, int value) { SetFloat(propertyId, static_cast<float>(value)); }
    void SetVector(int propertyId, const glm::vec4& value);
    void SetVectors(int propertyId, std::span<const glm::vec4> values);
    void SetTexture(int propertyId, TextureHandle texture);

    bool Has(int propertyId) const noexcept;
    /// The floats of a float property, else empty.
    std::span<const float> GetFloats(int propertyId) const noexcept;
    /// The first float of a float property, else `fallback`.
    float GetFloat(int propertyId, float fallback = 0.0f) const noexcept;
    /// The vectors of a vector property, else empty.
    std::span<const glm::vec4> GetVectors(int propertyId) const noexcept;
    /// The texture of a texture property, else null.
    TextureHandle GetTexture(int propertyId) const noexcept;

    /// Visits every property set since the last `Clear`, in the order first set.
    template <class F> void ForEach(F&& visit) const
    {
        for (const Entry& e : m_Entries)
        {
            if (e.active)
            {
                visit(e.id, e.kind, std::span<const float>(e.floats), std::span<const glm::vec4>(e.vectors),
                      e.texture);
            }
        }
    }

private:
    struct Entry
    {
        int id = 0;
        Kind kind = Kind::Float;
        bool active = false;
        std::vector<float> floats;
        std::vector<glm::vec4> vectors;
        TextureHandle texture;
    };

    Entry& Slot(int propertyId, Kind kind);
    const Entry* Find(int propertyId) const noexcept;

    std::vector<Entry> m_Entries; // entries stay after Clear (inactive) so their storage is reused
};

} // namespace Keldra::Platform::Render

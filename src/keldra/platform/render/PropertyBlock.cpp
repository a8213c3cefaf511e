/*
 * Keeps property overrides in a flat list that is searched linearly by id. Setters go through
 * Slot, which hands back an emptied entry to fill, and getters go through Find, which hides
 * entries that Clear has switched off. A getter asked for the wrong kind answers as if the
 * property were absent.
 */
#include "keldra/platform/render/PropertyBlock.h"

#include <algorithm>

namespace Keldra::Platform::Render
{

void PropertyBlock::Clear() noexcept
{
    for (Entry& e : m_Entries)
    {
        e.active = false;
    }
}

bool PropertyBlock::IsEmpty() const noexcept
{
    // Cleared entries stay in the list, so its size cannot tell whether anything is set.
    return std::none_of(m_Entries.begin(), m_Entries.end(), [](const Entry& e) { return e.active; });
}

// Keeps one entry per id, reviving a cleared one at its old position, which ForEach then follows.
// Use the reference at once: adding another entry may move the list.
PropertyBlock::Entry& PropertyBlock::Slot(int propertyId, Kind kind)
{
    Entry* found = nullptr;
    for (Entry& e : m_Entries)
    {
        if (e.id == propertyId)
        {
            found = &e;
            break;
        }
    }
    if (found == nullptr)
    {
        found = &m_Entries.emplace_back();
        found->id = propertyId;
    }
    found->kind = kind;
    found->active = true;
    // Emptying all three stores leaves no value of a former kind behind, while the vectors keep
    // their capacity.
    found->floats.clear();
    found->vectors.clear();
    found->texture = {};
    return *found;
}

const PropertyBlock::Entry* PropertyBlock::Find(int propertyId) const noexcept
{
    for (const Entry& e : m_Entries)
    {
        if (e.id == propertyId)
        {
            // With one entry per id, an inactive match ends the search.
            return e.active ? &e : nullptr;
        }
    }
    return nullptr;
}

void PropertyBlock::SetFloat(int propertyId, float value)
{
    Slot(propertyId, Kind::Float).floats.push_back(value);
}

// The values must not view this property's own floats, because Slot empties them before the copy.
void PropertyBlock::SetFloats(int propertyId, std::span<const float> values)
{
    Slot(propertyId, Kind::Float).floats.assign(values.begin(), values.end());
}

void PropertyBlock::SetVector(int propertyId, const glm::vec4& value)
{
    Slot(propertyId, Kind::Vector).vectors.push_back(value);
}

void PropertyBlock::SetVectors(int propertyId, std::span<const glm::vec4> values)
{
    Slot(propertyId, Kind::Vector).vectors.assign(values.begin(), values.end());
}

void PropertyBlock::SetTexture(int propertyId, TextureHandle texture)
{
    Slot(propertyId, Kind::Texture).texture = texture;
}

bool PropertyBlock::Has(int propertyId) const noexcept
{
    return Find(propertyId) != nullptr;
}

// The span views the block's own storage, so read it before the block changes.
std::span<const float> PropertyBlock::GetFloats(int propertyId) const noexcept
{
    const Entry* e = Find(propertyId);
    return e != nullptr && e->kind == Kind::Float ? std::span<const float>(e->floats)
                                                  : std::span<const float>{};
}

float PropertyBlock::GetFloat(int propertyId, float fallback) const noexcept
{
    const std::span<const float> f = GetFloats(propertyId);
    // A property set with an empty array also yields the fallback, although Has reports it.
    return f.empty() ? fallback : f.front();
}

std::span<const glm::vec4> PropertyBlock::GetVectors(int propertyId) const noexcept
{
    const Entry* e = Find(propertyId);
    return e != nullptr && e->kind == Kind::Vector ? std::span<const glm::vec4>(e->vectors)
                                                   : std::span<const glm::vec4>{};
}

TextureHandle PropertyBlock::GetTexture(int propertyId) const noexcept
{
    const Entry* e = Find(propertyId);
    return e != nullptr && e->kind == Kind::Texture ? e->texture : TextureHandle{};
}

} // namespace Keldra::Platform::Render

#pragma once
/// @file InstancingLODInfo.h
/// @brief The membership record of one instance in the common, fade-in and fade-out render groups.

#include <cstdint>
#include <glm/mat4x4.hpp>

namespace Keldra::Rendering
{

/// Two words: membership in the fade-out part of a fade group, and membership in the common group
/// or the fade-in part of a fade group (an instance is never in both, so they share one word).
/// Each word: bits 0-27 the index within the level, bits 28-31 the level plus one; 0 = no member.
struct InstancingLODInfo
{
    static constexpr int k_NumBitsIndexInfo = 28;
    static constexpr std::uint32_t k_IndexMask = 0x0FFFFFFFu;
    static constexpr std::uint32_t k_LODMask = 0xF0000000u;

    std::uint32_t m_FadeoutInfo = 0;
    std::uint32_t m_CommonOrFadeinInfo = 0;

    static constexpr std::uint32_t MakeWord(int lod, int index) noexcept
    {
        return (static_cast<std::uint32_t>(index) & k_IndexMask) |
               (static_cast<std::uint32_t>(lod + 1) << k_NumBitsIndexInfo);
    }
    static constexpr int WordLOD(std::uint32_t word) noexcept
    {
        return static_cast<int>(word >> k_NumBitsIndexInfo) - 1;
    }
    static constexpr int WordIndex(std::uint32_t word) noexcept
    {
        return static_cast<int>(word & k_IndexMask);
    }
    static constexpr bool WordIsMember(std::uint32_t word) noexcept { return word > k_IndexMask; }

    // Common group (shares the word with the fade-in part).
    constexpr void SetLODAndIndexInCommonRenderGroup(int lod, int index) noexcept
    {
        m_CommonOrFadeinInfo = MakeWord(lod, index);
    }
    constexpr int GetLODInCommonRenderGroup() const noexcept { return WordLOD(m_CommonOrFadeinInfo); }
    constexpr int GetIndexInCommonRenderGroup() const noexcept { return WordIndex(m_CommonOrFadeinInfo); }
    constexpr bool IsInCommonRenderGroup() const noexcept { return WordIsMember(m_CommonOrFadeinInfo); }
    constexpr void ClearLODAndIndexInCommonRenderGroup() noexcept { m_CommonOrFadeinInfo = 0; }

    // Fade-in part of a fade group.
    constexpr void SetLODAndIndexInFadeinRenderGroup(int lod, int index) noexcept
    {
        m_CommonOrFadeinInfo = MakeWord(lod, index);
    }
    constexpr int GetLODInFadeinRenderGroup() const noexcept { return WordLOD(m_CommonOrFadeinInfo); }
    constexpr int GetIndexInFadeinRenderGroup() const noexcept { return WordIndex(m_CommonOrFadeinInfo); }
    constexpr bool IsInFadeinRenderGroup() const noexcept { return WordIsMember(m_CommonOrFadeinInfo); }
    constexpr void ClearLODAndIndexInFadeinRenderGroup() noexcept { m_CommonOrFadeinInfo = 0; }

    // Fade-out part of a fade group.
    constexpr void SetLODAndIndexInFadeoutRenderGroup(int lod, int index) noexcept
    {
        m_FadeoutInfo = MakeWord(lod, index);
    }
    constexpr int GetLODInFadeoutRenderGroup() const noexcept { return WordLOD(m_FadeoutInfo); }
    constexpr int GetIndexInFadeoutRenderGroup() const noexcept { return WordIndex(m_FadeoutInfo); }
    constexpr bool IsInFadeoutRenderGroup() const noexcept { return WordIsMember(m_FadeoutInfo); }
    constexpr void ClearLODAndIndexInFadeoutRenderGroup() noexcept { m_FadeoutInfo = 0; }

    /// Fade-out word = common/fade-in word; common/fade-in word = 0.
    constexpr void ExchangeFadeinToFadeout() noexcept
    {
        m_FadeoutInfo = m_CommonOrFadeinInfo;
        m_CommonOrFadeinInfo = 0;
    }
    /// Common/fade-in word = fade-out word; fade-out word = 0.
    constexpr void ExchangeFadeoutToFadein() noexcept
    {
        m_CommonOrFadeinInfo = m_FadeoutInfo;
        m_FadeoutInfo = 0;
    }
    constexpr void ExchangeFadeinAndFadeout() noexcept
    {
        const std::uint32_t w = m_FadeoutInfo;
        m_FadeoutInfo = m_CommonOrFadeinInfo;
        m_CommonOrFadeinInfo = w;
    }
    constexpr void Clear() noexcept
    {
        m_FadeoutInfo = 0;
        m_CommonOrFadeinInfo = 0;
    }
};

/// One static instance of chunk data: its transform and its runtime membership record.
struct InstancingRenderUnit
{
    glm::mat4 matrix{1.0f};
    InstancingLODInfo lodInfo;
};

} // namespace Keldra::Rendering

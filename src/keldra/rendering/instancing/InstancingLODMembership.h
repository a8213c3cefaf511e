#pragma once
/// @file InstancingLODMembership.h
/// @brief The bookkeeping every instancing controller shares: a unit's membership in a render
/// group (group, per-level recorder, the unit's words) and one frame of a running fade.

#include "keldra/core/collections/DynamicArray.h"
#include "keldra/rendering/instancing/GPUInstancingRenderGroup.h"
#include "keldra/rendering/instancing/InstancingLODInfo.h"
#include "keldra/rendering/instancing/InstancingLog.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace Keldra::Rendering
{

/// Membership of units of type `Unit` (with an `InstancingLODInfo lodInfo` and a `glm::mat4
/// matrix`) in one render group. `recorders[lod][i]` is the unit at index i of the group's level
/// `lod`; a unit's words name its level and index, so removal finds it directly and the unit
/// moved into its place (swap-back) gets its word rewritten. A fade group keeps fade-in and
/// fade-out members of a level in one recorder. A group may be null (it has no levels).
///
/// A word that does not point back at its unit is a broken invariant: removal logs "Impossible"
/// and leaves the group alone.
template <class Unit> struct LODMembership
{
    using Recorder = Core::Collection::AOT::DynamicArray<Unit*>;

    enum class Part : std::uint8_t
    {
        Common,
        Fadein,
        Fadeout,
    };

    /// Adds `unit` at `lod` with its matrix (and `customValue` when the group keeps custom values);
    /// false (nothing changed) when the group lacks the level.
    static bool Add(GPUInstancingRenderGroup* group, std::vector<Recorder>& recorders, Unit& unit, int lod,
                    Part part, float customValue)
    {
        if (group == nullptr || !group->HasLevel(lod))
        {
            return false;
        }
        const int index = group->AddMatrix(unit.matrix, lod) - 1;
        group->AddCustomValue(customValue, lod);
        recorders[static_cast<std::size_t>(lod)].Add(&unit);
        switch (part)
        {
        case Part::Common:
            unit.lodInfo.SetLODAndIndexInCommonRenderGroup(lod, index);
            break;
        case Part::Fadein:
            unit.lodInfo.SetLODAndIndexInFadeinRenderGroup(lod, index);
            break;
        case Part::Fadeout:
            unit.lodInfo.SetLODAndIndexInFadeoutRenderGroup(lod, index);
            break;
        }
        return true;
    }

    /// Takes `unit` out of the common group (nothing when it is no member).
    static void RemoveCommon(GPUInstancingRenderGroup* group, std::vector<Recorder>& recorders, Unit& unit)
    {
        const std::uint32_t word = unit.lodInfo.m_CommonOrFadeinInfo;
        if (!InstancingLODInfo::WordIsMember(word))
        {
            return;
        }
        const int lod = InstancingLODInfo::WordLOD(word);
        const int index = InstancingLODInfo::WordIndex(word);
        unit.lodInfo.ClearLODAndIndexInCommonRenderGroup();
        if (group == nullptr || !group->HasLevel(lod))
        {
            return;
        }
        Recorder& recorder = recorders[static_cast<std::size_t>(lod)];
        if (index >= recorder.Size() || recorder[index] != &unit)
        {
            Detail::LogError("Impossible");
            return;
        }
        group->EraseSwapBack(index, lod);
        if (Unit* moved = recorder.EraseSwapBack(index))
        {
            moved->lodInfo.m_CommonOrFadeinInfo = word;
        }
    }

    /// Takes `unit` out of the fade-in (`fadein`) or fade-out part of a fade group.
    static void RemoveFade(GPUInstancingRenderGroup* group, std::vector<Recorder>& recorders, Unit& unit,
                           bool fadein)
    {
        const std::uint32_t word = fadein ? unit.lodInfo.m_CommonOrFadeinInfo : unit.lodInfo.m_FadeoutInfo;
        if (!InstancingLODInfo::WordIsMember(word))
        {
            return;
        }
        const int lod = InstancingLODInfo::WordLOD(word);
        const int index = InstancingLODInfo::WordIndex(word);
        if (fadein)
        {
            unit.lodInfo.ClearLODAndIndexInFadeinRenderGroup();
        }
        else
        {
            unit.lodInfo.ClearLODAndIndexInFadeoutRenderGroup();
        }
        if (group == nullptr || !group->HasLevel(lod))
        {
            return;
        }
        Recorder& recorder = recorders[static_cast<std::size_t>(lod)];
        if (index >= recorder.Size() || recorder[index] != &unit)
        {
            Detail::LogError("Impossible");
            return;
        }
        group->EraseSwapBack(index, lod);
        const std::uint32_t oldWord = InstancingLODInfo::MakeWord(lod, recorder.Size() - 1);
        Unit* moved = recorder.EraseSwapBack(index);
        if (moved == nullptr)
        {
            return;
        }
        // Fade-in and fade-out members share the level's recorder: rewrite the moved unit's word
        // that named the old last position.
        if (moved->lodInfo.m_CommonOrFadeinInfo == oldWord)
        {
            moved->lodInfo.m_CommonOrFadeinInfo = word;
        }
        else if (moved->lodInfo.m_FadeoutInfo == oldWord)
        {
            moved->lodInfo.m_FadeoutInfo = word;
        }
        else
        {
            Detail::LogError("Impossible");
        }
    }
};

/// One frame of the running fades of a controller.
struct LODFadeStep
{
    /// The fade progress one frame adds: `frameTime / fadeTime`, or infinity for a fade time of 0
    /// or below (the fade ends at once instead of running backwards for ever).
    static float Step(float frameTime, float fadeTime) noexcept
    {
        return fadeTime > 0.0f ? frameTime * (1.0f / fadeTime) : std::numeric_limits<float>::infinity();
    }

    /// `value` advanced by `step`, at most 1.
    static float Advance(float value, float step) noexcept { return std::min(value + step, 1.0f); }

    /// Writes a unit's fade values for progress `v`: v to its fade-in entry (when `fadein`) and
    /// 1 - v to its fade-out entry (when `fadeout`), where it is a member at a level the group has.
    static void WriteFadeValues(GPUInstancingRenderGroup& group, const InstancingLODInfo& info, float v,
                                bool fadein, bool fadeout)
    {
        if (fadein && info.IsInFadeinRenderGroup() && group.HasLevel(info.GetLODInFadeinRenderGroup()))
        {
            group.UpdateLODFadeValue(info.GetIndexInFadeinRenderGroup(), v, info.GetLODInFadeinRenderGroup());
        }
        if (fadeout && info.IsInFadeoutRenderGroup() && group.HasLevel(info.GetLODInFadeoutRenderGroup()))
        {
            group.UpdateLODFadeValue(info.GetIndexInFadeoutRenderGroup(), 1.0f - v,
                                     info.GetLODInFadeoutRenderGroup());
        }
    }

    /// Advances the `count` entries of a fading list: `advance(i)` moves entry i on and says
    /// whether it finished. Then `finish(i)` runs for every finished entry from the highest
    /// position down, so swap-back removal from the list keeps the lower positions valid.
    /// `finished` is the caller's scratch list (kept per controller: callbacks may re-enter).
    template <class AdvanceOne, class FinishOne>
    static void Run(Core::Collection::AOT::DynamicArray<int>& finished, int count, AdvanceOne&& advance,
                    FinishOne&& finish)
    {
        finished.Clear();
        for (int i = 0; i < count; ++i)
        {
            if (advance(i))
            {
                finished.Add(i);
            }
        }
        for (int k = finished.Size() - 1; k >= 0; --k)
        {
            finish(finished[k]);
        }
    }
};

} // namespace Keldra::Rendering

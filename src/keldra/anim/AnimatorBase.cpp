/*
 * Supplies the answers of an animator whose back end lacks an operation: commands do nothing and
 * queries return a fixed value, so a derived class overrides just what it can carry out. The game
 * clock at the end stands apart from the class and reads no animator state.
 */
#include "keldra/anim/AnimatorBase.h"

#include "keldra/platform/Host.h"
#include "keldra/platform/engine/FrameLoop.h"

namespace Keldra::ObjectSystem
{

void AnimatorBase::CrossFadeInFixedTime(std::string_view, float, int, float, float) {}

void AnimatorBase::CrossFade(std::string_view, float, int, float, float) {}

std::string_view AnimatorBase::GetCurrentAnimationName(int) const
{
    return {};
}

bool AnimatorBase::IsPlayingAnimation(std::string_view, int) const
{
    return false;
}

bool AnimatorBase::ContainAnimation(std::string_view, int) const
{
    return false;
}

void AnimatorBase::SetLayerWeight(int, float) {}

float AnimatorBase::GetLayerWeight(int) const
{
    // Negative, so that "no layer weights here" can be told from a layer whose weight is 0.
    return -1.0f;
}

float AnimatorBase::GetCurrentAnimNormalOffsetTime(std::string_view, int) const
{
    return 0.0f;
}

void AnimatorBase::SetParam(std::string_view, float) {}

void AnimatorBase::SetParam(std::string_view, bool) {}

float AnimatorBase::GetFloat(std::string_view) const
{
    return 0.0f;
}

bool AnimatorBase::GetBool(std::string_view) const
{
    return false;
}

void AnimatorBase::Advance(float) {}

// Looks up the host and its frame loop afresh on each call, so no pointer is kept that could
// outlive them. Either may be absent, and both cases give 0.
float AnimatorGameTime()
{
    Platform::Host* host = Platform::Host::TryCurrent();
    Platform::IFrameLoop* loop = host != nullptr ? host->Find<Platform::IFrameLoop>() : nullptr;
    return loop != nullptr ? static_cast<float>(loop->Time().time) : 0.0f;
}

} // namespace Keldra::ObjectSystem

#pragma once
/// @file SkeletalAnimator.h
/// @brief The engine's skeletal animator component: a character animated by the engine itself.
///
/// Threads: main thread only.

#include "keldra/platform/scene/Scene.h"

namespace Keldra::Platform
{

/// The engine animator on a character's object. Crowd instancing disables it (`SetEnabled(false)`)
/// when it draws the character itself.
class SkeletalAnimator : public Component
{
public:
    SkeletalAnimator();
    ~SkeletalAnimator() override;
};

} // namespace Keldra::Platform

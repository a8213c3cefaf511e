#include "keldra/platform/animators/SkeletalAnimator.h"

namespace Keldra::Platform
{

SkeletalAnimator::SkeletalAnimator() = default;
SkeletalAnimator::~SkeletalAnimator() = default;

} // namespace Keldra::Platform

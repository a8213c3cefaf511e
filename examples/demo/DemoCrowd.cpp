// The crowd step of the demo game: characters of two baked prototypes, drawn by GPU animation
// instancing, that walk by root motion, idle and cross-fade at random, carry an attachment on a
// bone and fire footstep events.
#include "DemoSteps.h"

#if __has_include("keldra/anim/AnimationInstancing.h")
#define KELDRA_DEMO_HAS_CROWD 1
#endif

#if KELDRA_DEMO_HAS_CROWD

#else

namespace Keldra::Demo
{

void StartCrowdStep(const DemoSettings&, CrowdResult& result)
{
    result.state = StepState::Skipped;
    result.detail = "not available (the per-character playback is not part of this build)";
}

void StopCrowdStep(CrowdResult&) {}

} // namespace Keldra::Demo

#endif

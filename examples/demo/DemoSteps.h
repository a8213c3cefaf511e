#pragma once
// The two steps of the demo game; each adds its own scene objects and fills its result.

#include "DemoScenario.h"

namespace Keldra::Demo
{

bool NetworkStepAvailable() noexcept;
void StartNetworkStep(const DemoSettings& settings, NetworkResult& result);
void StopNetworkStep(NetworkResult& result);

void StartInstancingStep(const DemoSettings& settings, InstancingResult& result);
void StopInstancingStep(InstancingResult& result);

/// The crowd flies with the instancing step (its frames) and needs the baked prototypes in
/// `settings.crowdDirectory`.
void StartCrowdStep(const DemoSettings& settings, CrowdResult& result);
void StopCrowdStep(CrowdResult& result);

void StartSdkStep(SdkResult& result);
void StopSdkStep(SdkResult& result);

} // namespace Keldra::Demo

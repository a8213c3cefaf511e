#pragma once
/// @file LoadingViewTemplate.h
/// @brief A ready-made loading-view template: a full-screen canvas (scaler for a 1080 × 1920
/// portrait layout) holding the view manager and the loading view with its error notice, retry
/// button, version text, clear-cache button, progress bar (notice text and slider) and a start-up tip.
///
/// Players without an editor-made template boot with this one; tests use it as the first screen.

#include "keldra/platform/scene/Scene.h"

#include <memory>

namespace Keldra::Core
{

/// Object names inside the template (the view's object is named after its key).
struct LoadingViewNames
{
    static constexpr std::string_view Canvas = "Canvas";
    static constexpr std::string_view View = "AOTInitView";
    static constexpr std::string_view FailedNotice = "FailedNotice";
    static constexpr std::string_view ErrorText = "ErrorText";
    static constexpr std::string_view RetryButton = "RetryButton";
    static constexpr std::string_view Version = "Version";
    static constexpr std::string_view ClearCache = "ClearCache";
    static constexpr std::string_view ProgressNode = "Progress";
    static constexpr std::string_view ProgressNotice = "Notice";
    static constexpr std::string_view ProgressSlider = "Slider";
    static constexpr std::string_view Tip = "Tip";
};

/// The template "AOTInitView"; every call builds a fresh tree.
std::shared_ptr<const Platform::SceneTemplate> MakeLoadingViewTemplate();

} // namespace Keldra::Core

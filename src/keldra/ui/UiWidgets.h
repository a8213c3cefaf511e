#pragma once
/// @file UiWidgets.h
/// @brief Small UI components: a shadow-and-outline text effect, a button that shrinks while
/// pressed, a scaler that fits an element to its canvas, an image loaded from a URL, a full-screen
/// background fitter and a sprite flip-book.
///
/// Threads: main thread only (HTTP completions arrive on the main thread).

#include "keldra/platform/http/Http.h"
#include "keldra/platform/render/RenderTypes.h"
#include "keldra/platform/scene/WeakRef.h"
#include "keldra/platform/ui/RectTransform.h"
#include "keldra/platform/ui/UiVertex.h"
#include "keldra/platform/ui/Widgets.h"

#include <cstdint>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <string>
#include <vector>

namespace Keldra::Core::AOT
{

namespace UI = Platform::UI;

/// Draws a drop shadow and an eight-way outline under a graphic's mesh: n vertices become up to
/// 10n (shadow copy, eight outline copies, then the graphic's own vertices on top).
class OutlineAndShadowAOT : public UI::BaseMeshEffect
{
public:
    void ModifyMesh(UI::VertexHelper& vh) override;

    bool UseOutlineColor() const { return m_UseOutlineColor; }
    void UseOutlineColor(bool value) { m_UseOutlineColor = value; }
    const glm::vec4& OutlineColor() const { return m_OutlineColor; }
    void OutlineColor(const glm::vec4& value) { m_OutlineColor = value; }
    const glm::vec2& OutlineDistance() const { return m_OutlineDistance; }
    void OutlineDistance(const glm::vec2& value) { m_OutlineDistance = value; }
    bool UseShadowColor() const { return m_UseShadowColor; }
    void UseShadowColor(bool value) { m_UseShadowColor = value; }
    const glm::vec4& ShadowColor() const { return m_ShadowColor; }
    void ShadowColor(const glm::vec4& value) { m_ShadowColor = value; }
    const glm::vec2& ShadowDistance() const { return m_ShadowDistance; }
    void ShadowDistance(const glm::vec2& value) { m_ShadowDistance = value; }
    bool UseGraphicAlpha() const { return m_UseGraphicAlpha; }
    void UseGraphicAlpha(bool value) { m_UseGraphicAlpha = value; }

private:
    void ApplyShadow(std::vector<UI::UiVertex>& verts, const glm::vec4& color, std::size_t start,
                     std::size_t end, float x, float y) const;

    /// Shared by every instance (main thread only); keeps its capacity between rebuilds.
    static std::vector<UI::UiVertex> s_Verts;

    bool m_UseOutlineColor = true;
    glm::vec4 m_OutlineColor{0.0f, 0.0f, 0.0f, 0.5f};
    glm::vec2 m_OutlineDistance{1.0f, 1.0f};
    bool m_UseShadowColor = true;
    glm::vec4 m_ShadowColor{0.0f, 0.0f, 0.0f, 0.5f};
    glm::vec2 m_ShadowDistance{0.0f, -2.0f};
    bool m_UseGraphicAlpha = true;
};

/// A button that scales its target to 0.85 of its initial scale while pressed with the primary
/// button, over 0.08 s of unscaled time, and back on release or exit.
class AotScaleButton : public UI::Button,
                       public UI::IPointerDownHandler,
                       public UI::IPointerUpHandler,
                       public UI::IPointerExitHandler
{
public:
    static constexpr float k_PressedScale = 0.85f;
    static constexpr float k_Duration = 0.08f;

    /// The rectangle to scale; the own one when not set. Read once, when the button is first
    /// enabled (right after `Awake`): set it before then, e.g. while the object is inactive.
    Platform::WeakRef<UI::RectTransform> m_Target;

    void OnPointerDown(UI::PointerEventData& data) override;
    void OnPointerUp(UI::PointerEventData& data) override;
    void OnPointerExit(UI::PointerEventData& data) override;

    const glm::vec3& InitialScale() const { return m_InitialScale; }
    bool IsAnimating() const;

protected:
    void OnEnable() override;
    void OnDisable() override;
    void OnDestroy() override;

private:
    void Initialize();
    Platform::SceneObject* TargetObject() const;
    void AnimateTo(const glm::vec3& to);
    void StopAnimation();
    void SetScale(const glm::vec3& scale) const;

    glm::vec3 m_InitialScale{1.0f};
    Platform::WeakRef<Platform::SceneObject> m_TargetObject;
    Platform::RoutineId m_Animation = 0;
    bool m_Initialized = false;
};

enum class UIScaleAdaptMode : std::uint8_t
{
    Expand = 0,
    Fit = 1,
    Match = 2,
};

/// Scales an element with the size of a canvas rectangle, relative to a reference resolution.
class UIScaleWithCanvasAOT : public UI::UiBehaviour
{
public:
    /// The element to scale; the own rectangle when not set.
    Platform::WeakRef<UI::RectTransform> targetRectTransform;
    /// The canvas rectangle to follow.
    Platform::WeakRef<UI::RectTransform> canvasRect;
    glm::vec2 referenceResolution{720.0f, 1560.0f};
    bool scaleX = true;
    bool scaleY = true;
    UIScaleAdaptMode adaptMode = UIScaleAdaptMode::Fit;
    bool useAspectAdaptMode = true;
    UIScaleAdaptMode wideScreenAdaptMode = UIScaleAdaptMode::Fit;
    UIScaleAdaptMode narrowScreenAdaptMode = UIScaleAdaptMode::Expand;
    float matchWidthOrHeight = 0.5f;
    bool clampScale = true;
    float minScale = 0.8f;
    float maxScale = 1.2f;

    /// Applies the scale for the current canvas size (see the algorithm in the source).
    void Apply();
    /// The scale factors for a canvas of `size`: (sx, sy) before clamping, after the mode.
    glm::vec2 ScaleFor(glm::vec2 size) const;

protected:
    void OnEnable() override;
    void LateUpdate() override;

private:
    UI::RectTransform* Target() const;
    glm::vec2 CanvasSize() const;

    glm::vec2 m_LastCanvasSize{0.0f};
};

/// Shows a texture downloaded from a URL on a raw image; retries up to three times.
class UIWebTextureDownloaderAOT : public UI::UiBehaviour
{
public:
    static constexpr int k_TryTimes = 3;
    /// Bodies larger than this are refused (data-processing error).
    static constexpr std::size_t k_MaxBodyBytes = 16u << 20;
    /// Images wider or taller than this (or than the device's texture limit) are refused.
    static constexpr int k_MaxTextureSide = 8192;

    /// The image to show the texture on; the own one when not set.
    Platform::WeakRef<UI::RawImage> target;

    /// Resets the try count, makes the target transparent and downloads `url` (nothing without a
    /// target).
    void SetUrl(std::string url);

    /// The texture it owns (null before the first success).
    Platform::Render::TextureHandle RuntimeTexture() const { return m_RuntimeTexture; }
    int TryCount() const { return m_TryCount; }
    bool IsDownloading() const { return static_cast<bool>(m_Request) || m_Pending; }

protected:
    void Awake() override;
    void OnDisable() override;
    void OnDestroy() override;

private:
    void Download();
    void StopDownload();
    void OnComplete(std::uint64_t generation, const Platform::HttpResponse& response);

    std::string m_Url;
    Platform::HttpRequest m_Request;
    std::uint64_t m_Generation = 0;
    bool m_Pending = false;
    int m_TryCount = 0;
    Platform::Render::TextureHandle m_RuntimeTexture;
};

/// Fits a full-screen background to the screen before its first frame.
class AOTUIBackground : public Platform::Component
{
public:
    glm::vec2 desginResolution{720.0f, 1560.0f};
    bool isAuto = false;

protected:
    void Start() override;
};

/// Flips an image through a list of sprites, one step every `frameInvatel` frames.
class FrameAnimation : public Platform::Component
{
public:
    Platform::WeakRef<UI::Image> actor;
    std::vector<std::string> sprites;
    int frameInvatel = 2;

    int FrameIndex() const { return m_FrameIndex; }

protected:
    void Start() override;
    void Update() override;

private:
    std::uint64_t m_PreFrame = 0;
    int m_FrameIndex = 0;
};

} // namespace Keldra::Core::AOT

/*
 * Implements independent UI components that are driven by lifecycle, pointer and per-frame
 * callbacks: a mesh effect, a button that shrinks when pressed, canvas-relative scaling, a web
 * image loader, a background fitter and a sprite animation. Engine facilities are looked up at
 * each use and may be missing, so every lookup has a fallback or an early return. The button
 * animation and the download hand out callbacks that capture the component, and for that reason
 * both are stopped on disable and again on destroy.
 */
#include "keldra/ui/UiWidgets.h"

#include "keldra/platform/app/Screen.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/render/Render.h"
#include "keldra/platform/ui/ImageDecode.h"

#include <algorithm>
#include <cmath>
#include <glm/common.hpp>
#include <span>

namespace Keldra::Core::AOT
{

namespace
{

// Returns null both when there is no current host and when the host lacks the facility, so callers
// need a single null test.
template <Platform::FacilityInterface T> T* Find()
{
    const Platform::Host* host = Platform::Host::TryCurrent();
    return host != nullptr ? host->Find<T>() : nullptr;
}

/// The engine's approximate vector equality: squared difference below 1e-10 (as a float).
constexpr float k_ApproxSqr = 9.9999994e-11f;

// Compares squared length, so a vector shorter than about 0.00001 counts as zero.
bool IsZero(const glm::vec2& v)
{
    return v.x * v.x + v.y * v.y < k_ApproxSqr;
}

} // namespace

// ---- OutlineAndShadowAOT ---------------------------------------------------------------------

std::vector<UI::UiVertex> OutlineAndShadowAOT::s_Verts;

// Turns the vertices in [start, end) into the shadow and appends an untouched copy of each one.
// The copies come last in the stream, so the original graphic is drawn over its shadow, and the
// next pass can use them as its source.
void OutlineAndShadowAOT::ApplyShadow(std::vector<UI::UiVertex>& verts, const glm::vec4& color,
                                      std::size_t start, std::size_t end, float x, float y) const
{
    const UI::ColorU8 c = UI::ToColorU8(color);
    for (std::size_t i = start; i < end; ++i)
    {
        // Copied by value because push_back may reallocate the vector, which would leave a
        // reference dangling.
        UI::UiVertex v = verts[i];
        verts.push_back(v);
        v.position.x += x;
        v.position.y += y;
        UI::ColorU8 shaded = c;
        if (m_UseGraphicAlpha)
        {
            // verts[i] still holds the source colour here, so the two alphas multiply: 128 and 128
            // give 16384 / 255 = 64. Later passes start from the appended copies, so the reduction
            // does not build up.
            shaded.a = static_cast<std::uint8_t>(static_cast<unsigned>(c.a) * verts[i].color.a / 255u);
        }
        v.color = shaded;
        verts[i] = v;
    }
}

void OutlineAndShadowAOT::ModifyMesh(UI::VertexHelper& vh)
{
    if (!IsActive())
    {
        return;
    }
    std::vector<UI::UiVertex>& verts = s_Verts;
    vh.GetUIVertexStream(verts);
    const std::size_t n = verts.size();
    // The shadow pass adds n vertices and the eight outline passes add n each, so n sources grow
    // to at most 10n. Reserving that up front avoids reallocations during the passes.
    if (verts.capacity() < n * 10)
    {
        verts.reserve(n * 10);
    }
    std::size_t start = 0;
    if (m_UseShadowColor && !IsZero(m_ShadowDistance))
    {
        ApplyShadow(verts, m_ShadowColor, 0, n, m_ShadowDistance.x, m_ShadowDistance.y);
        // The unmodified copies now occupy [n, 2n). The outline has to start there, or it would
        // move and recolour the shadow instead of the graphic.
        start = n;
    }
    if (m_UseOutlineColor && !IsZero(m_OutlineDistance))
    {
        const float x = m_OutlineDistance.x;
        const float y = m_OutlineDistance.y;
        const glm::vec2 offsets[8] = {{x, y},    {x, -y},    {-x, y},   {-x, -y},
                                      {x, 0.0f}, {-x, 0.0f}, {0.0f, y}, {0.0f, -y}};
        // Each pass consumes the copies left by the one before. Without a shadow and with n = 6,
        // the passes cover 0-6, 6-12 and so on up to 42-48, and the original graphic ends up in
        // 48-54.
        for (const glm::vec2& offset : offsets)
        {
            const std::size_t end = verts.size();
            ApplyShadow(verts, m_OutlineColor, start, end, offset.x, offset.y);
            start = end;
        }
    }
    vh.Clear();
    vh.AddUIVertexTriangleStream(verts);
}

// ---- AotScaleButton --------------------------------------------------------------------------

void AotScaleButton::Initialize()
{
    // The resting scale is captured once only. Reading it again while the button is pressed would
    // make the shrunken scale the new resting scale.
    if (m_Initialized)
    {
        return;
    }
    m_Initialized = true;
    UI::RectTransform* rect = m_Target.Get();
    if (rect == nullptr)
    {
        rect = Object().GetComponent<UI::RectTransform>();
    }
    if (rect != nullptr)
    {
        m_TargetObject = rect->Object().Weak();
        m_InitialScale = rect->Object().LocalScale();
    }
    else
    {
        m_InitialScale = glm::vec3(1.0f);
    }
}

Platform::SceneObject* AotScaleButton::TargetObject() const
{
    return m_TargetObject.Get();
}

void AotScaleButton::SetScale(const glm::vec3& scale) const
{
    if (Platform::SceneObject* target = TargetObject())
    {
        target->SetLocalScale(scale);
    }
}

// A non-zero id alone is not enough: the frame loop must also confirm that the routine is still
// running.
bool AotScaleButton::IsAnimating() const
{
    const Platform::IFrameLoop* loop = Find<Platform::IFrameLoop>();
    return m_Animation != 0 && loop != nullptr && loop->IsRoutineRunning(m_Animation);
}

void AotScaleButton::StopAnimation()
{
    if (m_Animation != 0)
    {
        if (Platform::IFrameLoop* loop = Find<Platform::IFrameLoop>())
        {
            loop->StopRoutine(m_Animation);
        }
        m_Animation = 0;
    }
}

// Starts from the current scale rather than the resting one, so releasing the button halfway
// through the press animation reverses without a jump. Stopping the old routine first keeps two
// routines from writing the scale at once.
void AotScaleButton::AnimateTo(const glm::vec3& to)
{
    StopAnimation();
    Platform::SceneObject* target = TargetObject();
    if (target == nullptr)
    {
        return;
    }
    const glm::vec3 from = target->LocalScale();
    float t = 0.0f;
    m_Animation = StartRoutine(
        [this, from, to, t]() mutable
        {
            const Platform::IFrameLoop* loop = Find<Platform::IFrameLoop>();
            // Unscaled time keeps the button responsive when game time is slowed or paused.
            // Without a frame loop a whole duration is added, so the first run goes straight to
            // the final scale.
            t += loop != nullptr ? static_cast<float>(loop->Time().unscaledDeltaTime) : k_Duration;
            if (t >= k_Duration)
            {
                SetScale(to);
                m_Animation = 0;
                return Platform::RoutineWait::Done();
            }
            SetScale(from + (to - from) * std::clamp(t / k_Duration, 0.0f, 1.0f));
            return Platform::RoutineWait::NextFrame();
        });
}

void AotScaleButton::OnEnable()
{
    Initialize();
    SetScale(m_InitialScale);
}

// The routine is stopped before the scale is reset, so that it cannot overwrite the resting scale.
// Before Initialize has run, m_InitialScale has not been captured and must not be applied.
void AotScaleButton::OnDisable()
{
    StopAnimation();
    if (m_Initialized)
    {
        SetScale(m_InitialScale);
    }
}

void AotScaleButton::OnDestroy()
{
    UI::Button::OnDestroy();
    StopAnimation();
}

void AotScaleButton::OnPointerDown(UI::PointerEventData& data)
{
    if (data.button != UI::PointerButton::Left || !IsActiveAndEnabled() || !IsInteractable())
    {
        return;
    }
    Initialize();
    AnimateTo(m_InitialScale * k_PressedScale);
}

// Unlike OnPointerDown this does not ask for IsInteractable, so a button that is disabled for
// interaction while held still returns to its resting scale.
void AotScaleButton::OnPointerUp(UI::PointerEventData& data)
{
    if (data.button != UI::PointerButton::Left || !IsActiveAndEnabled())
    {
        return;
    }
    Initialize();
    AnimateTo(m_InitialScale);
}

void AotScaleButton::OnPointerExit(UI::PointerEventData& data)
{
    (void)data;
    if (!IsActiveAndEnabled())
    {
        return;
    }
    Initialize();
    AnimateTo(m_InitialScale);
}

// ---- UIScaleWithCanvasAOT --------------------------------------------------------------------

UI::RectTransform* UIScaleWithCanvasAOT::Target() const
{
    UI::RectTransform* rect = targetRectTransform.Get();
    return rect != nullptr ? rect : Object().GetComponent<UI::RectTransform>();
}

glm::vec2 UIScaleWithCanvasAOT::CanvasSize() const
{
    const UI::RectTransform* canvas = canvasRect.Get();
    return canvas != nullptr ? canvas->LocalRect().size : glm::vec2(0.0f);
}

// Returns one factor for both axes. With a reference of 1920x1080 and a canvas of 2560x1080, sx is
// 1.333 and sy is 1: Fit gives 1, Expand gives 1.333, and Match at 0.5 gives about 1.155. Apply
// makes sure that both sizes are positive before the divisions and logarithms here.
glm::vec2 UIScaleWithCanvasAOT::ScaleFor(glm::vec2 size) const
{
    const float w = size.x;
    const float h = size.y;
    const float sx = w / referenceResolution.x;
    const float sy = h / referenceResolution.y;
    UIScaleAdaptMode mode = adaptMode;
    if (useAspectAdaptMode && w > 0.0f && h > 0.0f && referenceResolution.x > 0.0f &&
        referenceResolution.y > 0.0f)
    {
        // Height over width is compared, so a larger value means a narrower screen. A 2560x1080
        // canvas gives 0.42 against 0.5625 for 1920x1080 and takes the wide mode; an equal ratio
        // does too.
        mode = h / w > referenceResolution.y / referenceResolution.x ? narrowScreenAdaptMode
                                                                     : wideScreenAdaptMode;
    }
    float s = 1.0f;
    switch (mode)
    {
    case UIScaleAdaptMode::Match:
    {
        const float lx = std::log2(sx);
        const float ly = std::log2(sy);
        // Interpolating between logarithms gives a geometric blend, so a factor of 2 on one axis
        // and 0.5 on the other cancel out to 1 at the midpoint.
        s = std::exp2(lx + (ly - lx) * std::clamp(matchWidthOrHeight, 0.0f, 1.0f));
        break;
    }
    case UIScaleAdaptMode::Fit:
        s = std::min(sx, sy);
        break;
    case UIScaleAdaptMode::Expand:
        s = std::max(sx, sy);
        break;
    }
    return {s, s};
}

void UIScaleWithCanvasAOT::Apply()
{
    UI::RectTransform* target = Target();
    if (target == nullptr || !canvasRect)
    {
        return;
    }
    const glm::vec2 size = CanvasSize();
    if (referenceResolution.x <= 0.0f || referenceResolution.y <= 0.0f || size.x <= 0.0f || size.y <= 0.0f)
    {
        return;
    }
    glm::vec2 s = ScaleFor(size);
    if (clampScale)
    {
        s = glm::clamp(s, glm::vec2(minScale), glm::vec2(maxScale));
    }
    Platform::SceneObject& object = target->Object();
    glm::vec3 scale = object.LocalScale();
    if (scaleX)
    {
        scale.x = s.x;
    }
    if (scaleY)
    {
        scale.y = s.y;
    }
    object.SetLocalScale(scale);
    // Recorded only after the scale was really applied. The early returns leave the old size in
    // place, so LateUpdate keeps trying while the canvas size differs from it.
    m_LastCanvasSize = size;
}

void UIScaleWithCanvasAOT::OnEnable()
{
    m_LastCanvasSize = CanvasSize();
    Apply();
}

void UIScaleWithCanvasAOT::LateUpdate()
{
    const glm::vec2 d = CanvasSize() - m_LastCanvasSize;
    if (d.x * d.x + d.y * d.y >= k_ApproxSqr)
    {
        Apply();
    }
}

// ---- UIWebTextureDownloaderAOT ---------------------------------------------------------------

void UIWebTextureDownloaderAOT::Awake()
{
    if (!target)
    {
        if (UI::RawImage* own = Object().GetComponent<UI::RawImage>())
        {
            target = own->WeakAs<UI::RawImage>();
        }
    }
    UI::UiBehaviour::Awake();
}

void UIWebTextureDownloaderAOT::SetUrl(std::string url)
{
    UI::RawImage* image = target.Get();
    if (image == nullptr)
    {
        return;
    }
    m_Url = std::move(url);
    m_TryCount = 0;
    // Hides the image until a texture arrives; success sets the colour back to opaque white, while
    // a final failure leaves the alpha at 0.
    image->color.a = 0.0f;
    Download();
}

void UIWebTextureDownloaderAOT::StopDownload()
{
    ++m_Generation; // a completion of the stopped request is ignored
    m_Pending = false;
    m_Request.Release();
}

void UIWebTextureDownloaderAOT::Download()
{
    StopDownload();
    Platform::IHttp* http = Find<Platform::IHttp>();
    if (http == nullptr)
    {
        return;
    }
    const std::uint64_t generation = m_Generation;
    // Set before Send, because the completion may run inside that call and OnComplete ignores a
    // response when nothing is pending.
    m_Pending = true;
    Platform::HttpRequest request = http->Send(Platform::HttpRequestSpec::Get(m_Url),
                                               [this, generation](const Platform::HttpResponse& response)
                                               { OnComplete(generation, response); });
    // A request that completed inside Send has been handled (and may have started a retry).
    if (generation == m_Generation && m_Pending)
    {
        m_Request = std::move(request);
    }
}

void UIWebTextureDownloaderAOT::OnComplete(std::uint64_t generation, const Platform::HttpResponse& response)
{
    if (generation != m_Generation || !m_Pending)
    {
        return;
    }
    m_Pending = false;
    // Held in local copies because a response that arrived intact can still become a failure
    // below, when decoding or texture creation fails.
    Platform::HttpResult result = response.result;
    std::string error = response.error;
    Platform::Render::TextureHandle texture;
    Platform::Render::IRender* render = Find<Platform::Render::IRender>();
    if (result == Platform::HttpResult::Success)
    {
        const auto bytes = std::as_bytes(std::span(response.body.data(), response.body.size()));
        const int maxSide =
            render != nullptr ? std::min(k_MaxTextureSide, render->Caps().maxTextureSize) : k_MaxTextureSide;
        UI::ImageDecodeResult decoded;
        // The byte limit is checked before decoding, so an oversized body never reaches the
        // decoder. It then counts as a failed attempt like any other.
        if (bytes.size() > k_MaxBodyBytes)
        {
            decoded.error = "texture of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
                            std::to_string(k_MaxBodyBytes);
        }
        else
        {
            decoded = UI::DecodeImage(bytes, maxSide);
        }
        if (decoded.ok && render != nullptr)
        {
            Platform::Render::TextureDesc desc;
            desc.name = m_Url;
            desc.width = decoded.image.width;
            desc.height = decoded.image.height;
            desc.format = Platform::Render::TextureFormat::RGBA32;
            desc.linear = false;
            desc.pixels = decoded.image.pixels;
            desc.settings.mipmaps = false;
            texture = render->CreateTexture(desc);
            if (!texture)
            {
                decoded.error = "texture could not be created";
            }
        }
        if (!texture)
        {
            result = Platform::HttpResult::DataProcessingError;
            error = decoded.error.empty() ? std::string("no render facility") : decoded.error;
        }
    }
    if (result == Platform::HttpResult::Success)
    {
        UI::RawImage* image = target.Get();
        if (image != nullptr)
        {
            // The component owns the texture it created, so the previous one is destroyed when a
            // new one takes its place.
            if (m_RuntimeTexture && m_RuntimeTexture != texture && render != nullptr)
            {
                render->DestroyTexture(m_RuntimeTexture);
            }
            m_RuntimeTexture = texture;
            image->texture = texture;
            image->color = glm::vec4(1.0f);
        }
        else if (render != nullptr)
        {
            // The target has gone, so nothing would take ownership of the new texture; it is
            // destroyed here instead of leaking.
            render->DestroyTexture(texture);
        }
        m_Request.Release();
        return;
    }
    ++m_TryCount;
    // The first attempt is not counted as a retry: a limit of 3 would allow four requests in
    // total. Each retry starts at once and gets a new generation.
    if (m_TryCount <= k_TryTimes)
    {
        m_Request.Release();
        Download();
        return;
    }
    if (result != Platform::HttpResult::ConnectionError)
    {
        Platform::EngineLog().Error("[UIWebTextureDownloader](DownloadImage)DownloadImage Error-> " + error);
    }
    m_Request.Release();
}

void UIWebTextureDownloaderAOT::OnDisable()
{
    StopDownload();
}

void UIWebTextureDownloaderAOT::OnDestroy()
{
    UI::UiBehaviour::OnDestroy();
    StopDownload();
    if (m_RuntimeTexture)
    {
        if (Platform::Render::IRender* render = Find<Platform::Render::IRender>())
        {
            render->DestroyTexture(m_RuntimeTexture);
        }
        // The image is cleared only if it still shows this component's texture; one assigned by
        // other code is left alone.
        if (UI::RawImage* image = target.Get(); image != nullptr && image->texture == m_RuntimeTexture)
        {
            image->texture = {};
        }
        m_RuntimeTexture = {};
    }
}

// ---- AOTUIBackground -------------------------------------------------------------------------

void AOTUIBackground::Start()
{
    const Platform::IScreen* screen = Find<Platform::IScreen>();
    UI::RectTransform* rect = Object().GetComponent<UI::RectTransform>();
    if (screen == nullptr || rect == nullptr)
    {
        return;
    }
    const Platform::ScreenInfo info = screen->Info();
    const auto W = static_cast<float>(info.width);
    const auto H = static_cast<float>(info.height);
    const float dw = desginResolution.x;
    const float dh = desginResolution.y;
    if (W <= 0.0f || H <= 0.0f || dw <= 0.0f || dh <= 0.0f)
    {
        return;
    }
    // The screen is proportionally taller than the design, so the rectangle is stretched over its
    // whole parent and needs no scaling.
    if (isAuto && dh / dw < H / W)
    {
        rect->anchorMin = glm::vec2(0.0f);
        rect->anchorMax = glm::vec2(1.0f);
        rect->SetOffsetMin(glm::vec2(0.0f));
        rect->SetOffsetMax(glm::vec2(0.0f));
        Object().SetLocalScale(glm::vec3(1.0f));
        return;
    }
    if (isAuto)
    {
        rect->anchorMin = glm::vec2(0.5f);
        rect->anchorMax = glm::vec2(0.5f);
        rect->pivot = glm::vec2(0.5f);
        rect->sizeDelta = desginResolution;
        rect->anchoredPosition = glm::vec2(0.0f);
    }
    // Ratio of the two aspect ratios: a 1080x1920 design on a 1536x2048 screen gives 1.333 / 1.778
    // = 0.75. With isAuto the result is at most 1, since taller screens returned above; without it
    // the value can exceed 1 and the layout is left untouched.
    const float s = (H / W) / (dh / dw);
    Object().SetLocalScale(glm::vec3(s, s, 1.0f));
}

// ---- FrameAnimation --------------------------------------------------------------------------

void FrameAnimation::Start()
{
    const Platform::IFrameLoop* loop = Find<Platform::IFrameLoop>();
    m_PreFrame = loop != nullptr ? loop->FrameCount() : 0;
    m_FrameIndex = 0;
}

void FrameAnimation::Update()
{
    // An object more than 100 units from zero in world depth is not animated. Once back in range
    // it moves on by one sprite at most per update and does not catch up on missed ones.
    if (std::abs(Object().Position().z) > 100.0f)
    {
        return;
    }
    const Platform::IFrameLoop* loop = Find<Platform::IFrameLoop>();
    const std::uint64_t frame = loop != nullptr ? loop->FrameCount() : 0;
    // A negative interval is raised to 0 before the cast, since it would otherwise become a huge
    // unsigned number and stop the animation. An interval of 0 advances on every update.
    if (frame - m_PreFrame < static_cast<std::uint64_t>(std::max(frameInvatel, 0)) || sprites.empty())
    {
        return; // an empty list has nothing to show
    }
    // The index moves before it is used, so four sprites appear as 1, 2, 3, 0; until the first
    // step the image keeps the sprite it already had. The modulo also brings the index back in
    // range if the list has become shorter.
    m_FrameIndex = (m_FrameIndex + 1) % static_cast<int>(sprites.size());
    if (UI::Image* image = actor.Get())
    {
        image->sprite = sprites[static_cast<std::size_t>(m_FrameIndex)];
    }
    m_PreFrame = frame;
}

} // namespace Keldra::Core::AOT

/*
 * Turns pointer events into button clicks and slider values, reports enabled-state changes to UI
 * components, and builds a graphic's mesh. A click goes straight to the button's listeners, while
 * a press or drag on a slider becomes a value that is clamped before listeners hear of it. Event
 * systems only enter and leave the UI facility's list here; that facility does the delivery.
 * Without a host or the needed facility, those steps are skipped.
 */
#include "keldra/platform/ui/Widgets.h"

#include "keldra/platform/ui/UserInterface.h"

#include <algorithm>
#include <cmath>

namespace Keldra::Platform::UI
{

namespace
{

IUserInterface* Facility()
{
    const Host* host = Host::TryCurrent();
    return host != nullptr ? host->Find<IUserInterface>() : nullptr;
}

} // namespace

void Button::OnPointerClick(PointerEventData& data)
{
    (void)data;
    if (IsInteractable())
    {
        onClick.Invoke();
    }
}

void Slider::SetRange(float minValue, float maxValue)
{
    m_MinValue = minValue;
    m_MaxValue = maxValue;
    m_Value = Clamp(m_Value);
}

// NaN is replaced first because its comparisons are all false and std::clamp would let it through.
// The bounds are sorted since std::clamp needs low <= high, so a range given as 10 to 0 works too.
// Halves round away from zero: 12.5 becomes 13.
float Slider::Clamp(float value) const
{
    if (std::isnan(value))
    {
        value = m_MinValue;
    }
    const float low = std::min(m_MinValue, m_MaxValue);
    const float high = std::max(m_MinValue, m_MaxValue);
    value = std::clamp(value, low, high);
    return wholeNumbers ? std::round(value) : value;
}

void Slider::SetValue(float value)
{
    const float clamped = Clamp(value);
    // Compared after clamping, so dragging on past an end of the range, or within one whole-number
    // step, notifies nobody.
    if (clamped == m_Value)
    {
        return;
    }
    m_Value = clamped;
    onValueChanged.Invoke(m_Value);
}

void Slider::SetValueWithoutNotify(float value)
{
    m_Value = Clamp(value);
}

float Slider::NormalizedValue() const
{
    const float range = m_MaxValue - m_MinValue;
    return range == 0.0f ? 0.0f : (m_Value - m_MinValue) / range;
}

void Slider::SetFromPointer(const PointerEventData& data)
{
    const auto* rect = Object().GetComponent<RectTransform>();
    if (!IsInteractable() || rect == nullptr)
    {
        return;
    }
    const Rect screen = rect->ScreenRect();
    if (screen.size.x <= 0.0f)
    {
        return;
    }
    // With a rectangle from x = 100 to 300 and a range of 10 to 20, a pointer at 150 gives t =
    // 0.25 and the value 12.5. A drag that leaves the rectangle sideways holds the value at that
    // end.
    const float t = std::clamp((data.position.x - screen.position.x) / screen.size.x, 0.0f, 1.0f);
    SetValue(m_MinValue + (m_MaxValue - m_MinValue) * t);
}

void Slider::OnPointerDown(PointerEventData& data)
{
    SetFromPointer(data);
}

void Slider::OnDrag(PointerEventData& data)
{
    SetFromPointer(data);
}

EventSystem* EventSystem::Current()
{
    IUserInterface* ui = Facility();
    return ui != nullptr ? ui->CurrentEventSystem() : nullptr;
}

void EventSystem::Awake()
{
    if (IUserInterface* ui = Facility())
    {
        ui->RegisterEventSystem(*this);
    }
}

void EventSystem::OnDestroy()
{
    if (IUserInterface* ui = Facility())
    {
        ui->UnregisterEventSystem(*this);
    }
}

} // namespace Keldra::Platform::UI

namespace Keldra::Platform::UI
{

void UiBehaviour::Awake()
{
    if (IFrameLoop* loop = Host::TryCurrent() != nullptr ? Host::TryCurrent()->Find<IFrameLoop>() : nullptr)
    {
        m_Watch = loop->AddFrameCallback(FramePhase::Tasks, [this] { SyncEnabled(); });
    }
    SyncEnabled();
}

void UiBehaviour::OnDestroy()
{
    // The frame callback captures this, so it has to be removed before the component goes away.
    if (m_Watch != 0)
    {
        if (IFrameLoop* loop =
                Host::TryCurrent() != nullptr ? Host::TryCurrent()->Find<IFrameLoop>() : nullptr)
        {
            loop->RemoveFrameCallback(m_Watch);
        }
        m_Watch = 0;
    }
    if (m_EnabledSeen)
    {
        m_EnabledSeen = false;
        OnDisable();
    }
}

void UiBehaviour::SyncEnabled()
{
    const bool now = IsActiveAndEnabled() && !IsDestroyRequested();
    if (now == m_EnabledSeen)
    {
        return;
    }
    // Stored before the call, so a SyncEnabled made inside OnEnable or OnDisable does not report
    // the same change twice.
    m_EnabledSeen = now;
    if (now)
    {
        OnEnable();
    }
    else
    {
        OnDisable();
    }
}

void Graphic::BuildMesh(VertexHelper& vh) const
{
    vh.Clear();
    if (const RectTransform* rect = GetRectTransform())
    {
        const Rect r = rect->LocalRect();
        const ColorU8 c = ToColorU8(color);
        const glm::vec2 lo = r.Min();
        const glm::vec2 hi = r.Max();
        const UiVertex quad[4] = {{{lo.x, lo.y, 0.0f}, c, {0, 0, 0, 0}},
                                  {{lo.x, hi.y, 0.0f}, c, {0, 1, 0, 0}},
                                  {{hi.x, hi.y, 0.0f}, c, {1, 1, 0, 0}},
                                  {{hi.x, lo.y, 0.0f}, c, {1, 0, 0, 0}}};
        // Both triangles share the diagonal from lower left to upper right and wind clockwise with
        // y up.
        const UiVertex triangles[6] = {quad[0], quad[1], quad[2], quad[2], quad[3], quad[0]};
        vh.AddUIVertexTriangleStream(triangles);
    }
    for (BaseMeshEffect* effect : Object().GetComponents<BaseMeshEffect>())
    {
        effect->ModifyMesh(vh);
    }
}

} // namespace Keldra::Platform::UI

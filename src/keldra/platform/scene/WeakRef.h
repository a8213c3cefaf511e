#pragma once
/// @file WeakRef.h
/// @brief Weak handles to scene objects and components that tell when their target is gone.

#include <memory>
#include <type_traits>

namespace Keldra::Platform
{

/// Liveness shared by a scene object or component and its weak handles.
/// `destroyRequested` turns true at `Destroy`; `alive` turns false when the target is freed.
struct ObjectLife
{
    bool alive = true;
    bool destroyRequested = false;
};

/// A handle that never dangles: `Get()` is null once the target has been destroyed.
///
/// Threads: main thread only, like the scene.
template <class T> class WeakRef
{
public:
    WeakRef() = default;
    WeakRef(T* target, std::shared_ptr<const ObjectLife> life) : m_Target(target), m_Life(std::move(life)) {}

    template <class U, std::enable_if_t<std::is_convertible_v<U*, T*>, int> = 0>
    WeakRef(const WeakRef<U>& other) : m_Target(other.m_Target), m_Life(other.m_Life)
    {
    }

    /// The target, or null when it is gone (or was never set).
    T* Get() const { return IsAlive() ? m_Target : nullptr; }
    bool IsAlive() const { return m_Life != nullptr && m_Life->alive; }
    /// True once `Destroy` was called on the target, even before the end of the frame frees it.
    bool IsDestroyRequested() const
    {
        return m_Life == nullptr || m_Life->destroyRequested || !m_Life->alive;
    }

    /// Where the target and its life record are (or were), for prefetch hints only: never read
    /// through these.
    const void* TargetAddress() const { return m_Target; }
    const void* LifeAddress() const { return m_Life.get(); }

    explicit operator bool() const { return IsAlive(); }
    T* operator->() const { return Get(); }
    T& operator*() const { return *Get(); }

    void Reset()
    {
        m_Target = nullptr;
        m_Life.reset();
    }

    /// Same target (two handles to one freed target stay equal).
    template <class U> bool operator==(const WeakRef<U>& other) const
    {
        return m_Life == other.m_Life && (m_Life != nullptr || m_Target == other.m_Target);
    }

private:
    template <class U> friend class WeakRef;
    T* m_Target = nullptr;
    std::shared_ptr<const ObjectLife> m_Life;
};

} // namespace Keldra::Platform

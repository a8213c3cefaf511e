#pragma once
/// @file EventDispatcherAOT.h
/// @brief The framework's synchronous publish-subscribe hub keyed by positive event ids.
///
/// Listeners register a `Delegate` under an id; a dispatch calls every listener of
/// that id at once, in registration order, on the calling thread. Ids below the
/// array length (16384 at start) are found by index, larger ids in a map. Empty
/// listener lists go back to a last-in-first-out pool, so subscribing and
/// unsubscribing the same ids allocates only the list nodes.
///
/// Re-entrancy: a listener may dispatch, add or remove listeners. A listener
/// appended to the id being dispatched is called by the same walk; a listener
/// removed before the walk reaches it (by `RemoveEventListener`,
/// `RemoveAllEventListener` or `Destroy`) is not called; after `RemoveAllEventListener`
/// or `Destroy` the walk ends, and listeners added afterwards wait for the next
/// dispatch. A listener that removes and re-adds itself on every call is reached
/// again and again within one walk: do not.
///
/// Errors are written to the engine log; a listener that throws is logged and the
/// walk goes on.
///
/// Threads: main thread only (checked in checked builds); nothing is locked.

#include "keldra/core/Assert.h"
#include "keldra/core/Object.h"
#include "keldra/core/collections/DoubleLinkedList.h"
#include "keldra/core/collections/FlatIntMap.h"
#include "keldra/core/events/Delegate.h"
#include "keldra/core/events/EventParam.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace Keldra::Core::AOT
{

class EventDispatcherAOT
{
public:
    static constexpr int k_DefaultArrayStorageSize = 16384;

    using Action = Delegate<void()>;
    using ActionObject3 = Delegate<void(const ObjectRef&, const ObjectRef&, const ObjectRef&)>;
    using ActionEventParam = Delegate<void(const EventParam&)>;
    using ActionEventParam2 = Delegate<void(const EventParam&, const EventParam&)>;
    using ActionEventParam3 = Delegate<void(const EventParam&, const EventParam&, const EventParam&)>;
    using ListenerList = Collection::AOT::DoubleLinkedList<AnyDelegate>;

    /// Kept for the dispatcher's users (event id and three objects); the dispatcher never calls it.
    std::function<void(int, const ObjectRef&, const ObjectRef&, const ObjectRef&)> FollowCallParam3;

    /// The shared instance (created on first use; lives for the run).
    static EventDispatcherAOT& Instance();

    EventDispatcherAOT();
    ~EventDispatcherAOT();
    EventDispatcherAOT(const EventDispatcherAOT&) = delete;
    EventDispatcherAOT& operator=(const EventDispatcherAOT&) = delete;

    /// Appends `callback` to the id's listeners. False (and logged) for an id <= 0, an absent
    /// callback, or a callback already registered under the id.
    bool AddEventListener(int eventId, const Action& callback)
    {
        return AddEventListenerInternal(eventId, callback);
    }
    bool AddEventListener(int eventId, const ActionObject3& callback)
    {
        return AddEventListenerInternal(eventId, callback);
    }
    bool AddEventListener(int eventId, const ActionEventParam& callback)
    {
        return AddEventListenerInternal(eventId, callback);
    }
    bool AddEventListener(int eventId, const ActionEventParam2& callback)
    {
        return AddEventListenerInternal(eventId, callback);
    }

    /// Removes the listener equal to `callback`; whether one was removed. An id without
    /// listeners gives false silently.
    bool RemoveEventListener(int eventId, const Action& callback)
    {
        return RemoveEventListenerInternal(eventId, callback);
    }
    bool RemoveEventListener(int eventId, const ActionObject3& callback)
    {
        return RemoveEventListenerInternal(eventId, callback);
    }
    bool RemoveEventListener(int eventId, const ActionEventParam& callback)
    {
        return RemoveEventListenerInternal(eventId, callback);
    }
    bool RemoveEventListener(int eventId, const ActionEventParam2& callback)
    {
        return RemoveEventListenerInternal(eventId, callback);
    }

    /// Registration of any shape, the three-`EventParam` one included (it has no public overload).
    bool AddEventListenerInternal(int eventId, const AnyDelegate& callback);
    bool RemoveEventListenerInternal(int eventId, const AnyDelegate& callback);

    /// Drops every listener of the id; true when it had a list.
    bool RemoveAllEventListener(int eventId);

    /// Object family: calls no-argument listeners, and three-object listeners with the values
    /// (missing ones null). False for an id <= 0 or an id without listeners.
    bool Dispatch(int eventId)
    {
        return DispatchInternal(eventId, ObjectFamily{s_NullObject, s_NullObject, s_NullObject});
    }
    bool Dispatch(int eventId, const ObjectRef& param)
    {
        return DispatchInternal(eventId, ObjectFamily{param, s_NullObject, s_NullObject});
    }
    bool Dispatch(int eventId, const ObjectRef& param, const ObjectRef& param2)
    {
        return DispatchInternal(eventId, ObjectFamily{param, param2, s_NullObject});
    }
    bool Dispatch(int eventId, const ObjectRef& param, const ObjectRef& param2, const ObjectRef& param3)
    {
        return DispatchInternal(eventId, ObjectFamily{param, param2, param3});
    }

    /// Value family: calls one-, two- and three-`EventParam` listeners (missing values all zero).
    bool DispatchValue(int eventId, const EventParam& param)
    {
        return DispatchInternal(eventId, ValueFamily{param, s_ZeroParam, s_ZeroParam});
    }
    bool DispatchValue(int eventId, const EventParam& param, const EventParam& param2)
    {
        return DispatchInternal(eventId, ValueFamily{param, param2, s_ZeroParam});
    }

    /// Grows the array to `size` entries (ids below it are then found by index); never shrinks.
    /// Listeners of ids now below the length move from the map into the array.
    void SetArrayStorageSize(int size);

    /// Drops every listener and empties the pool. The array keeps its length.
    void Destroy();

    // Inspection.
    int ArrayStorageSize() const noexcept { return static_cast<int>(m_ArrayStorage.size()); }
    /// The id's listener list, or null.
    const ListenerList* FindListeners(int eventId) const noexcept;
    /// True when the id has a list in the array (false: in the map, or none).
    bool IsInArrayStorage(int eventId) const noexcept;
    std::size_t PooledListCount() const noexcept { return m_ListPool.size(); }

private:
    /// A listener list shared by the storage and by the walks standing on it.
    struct SharedList
    {
        ListenerList list;
        std::uint32_t refs = 0;
    };
    class ListRef
    {
    public:
        ListRef() noexcept = default;
        explicit ListRef(SharedList* list) noexcept : m_List(list) { AddRef(); }
        ListRef(const ListRef& other) noexcept : m_List(other.m_List) { AddRef(); }
        ListRef(ListRef&& other) noexcept : m_List(other.m_List) { other.m_List = nullptr; }
        ListRef& operator=(ListRef other) noexcept
        {
            std::swap(m_List, other.m_List);
            return *this;
        }
        ~ListRef() { Reset(); }
        void Reset() noexcept
        {
            SharedList* list = m_List;
            m_List = nullptr;
            if (list != nullptr && --list->refs == 0)
            {
                delete list;
            }
        }
        SharedList* Get() const noexcept { return m_List; }
        SharedList* operator->() const noexcept { return m_List; }
        explicit operator bool() const noexcept { return m_List != nullptr; }

    private:
        void AddRef() const noexcept
        {
            if (m_List != nullptr)
            {
                ++m_List->refs;
            }
        }
        SharedList* m_List = nullptr;
    };

    SharedList* Lookup(int eventId) const noexcept
    {
        if (static_cast<unsigned>(eventId) < m_ArraySize)
        {
            return m_ArrayStorage[static_cast<std::size_t>(eventId)].Get();
        }
        return LookupMap(eventId);
    }
    SharedList* LookupMap(int eventId) const noexcept
    {
        const ListRef* found = m_DictionaryStorage.Find(eventId);
        return found != nullptr ? found->Get() : nullptr;
    }
    SharedList& Acquire(int eventId);
    void Release(int eventId);

    // The object family of dispatch: no-argument and three-object listeners.
    struct ObjectFamily
    {
        const ObjectRef& a;
        const ObjectRef& b;
        const ObjectRef& c;

        static bool Takes(const AnyDelegate& callback) noexcept { return callback.TakesObjects(); }
        void operator()(const AnyDelegate& callback) const { callback.CallObjects(a, b, c); }
    };

    // The value family of dispatch: one-, two- and three-EventParam listeners.
    struct ValueFamily
    {
        const EventParam& a;
        const EventParam& b;
        const EventParam& c;

        static bool Takes(const AnyDelegate& callback) noexcept { return callback.TakesValues(); }
        void operator()(const AnyDelegate& callback) const { callback.CallValues(a, b, c); }
    };

    template <class Family> bool DispatchInternal(int eventId, const Family& family)
    {
        KELDRA_ASSERT_MAIN_THREAD();
        if (eventId <= 0) [[unlikely]]
        {
            LogInvalidDispatchId(eventId);
            return false;
        }
        SharedList* found = Lookup(eventId);
        if (found == nullptr)
        {
            return false;
        }
        // While a walk runs, removed nodes and dropped lists are retired instead of freed, so the
        // walk may stand on them.
        const WalkScope walk(*this);
        Walk(eventId, found->list, family);
        return true;
    }

    template <class Family> void Walk(int eventId, const ListenerList& list, const Family& family)
    {
        const std::uint32_t generation = list.Generation();
        const ListenerList::Node* node = list.Head();
        // The handlers sit outside the loop; after one, the walk resumes at the next node.
        while (node != nullptr)
        {
            try
            {
                for (; node != nullptr; node = Next(list, *node))
                {
                    // An unlinked node was removed before the walk reached it: skip it, follow its link.
                    if (!node->IsLinked())
                    {
                        continue;
                    }
                    if (Family::Takes(node->Data) && node->IsValid) [[likely]]
                    {
                        family(node->Data);
                    }
                    else
                    {
                        LogSkipped(eventId, *node);
                    }
                    // The list was cleared or released meanwhile: its former listeners are gone.
                    if (list.Generation() != generation) [[unlikely]]
                    {
                        return;
                    }
                }
            }
            catch (const std::exception& e)
            {
                LogDispatchError(eventId, e.what());
            }
            catch (...)
            {
                LogDispatchError(eventId, "unknown exception");
            }
            if (node == nullptr || list.Generation() != generation)
            {
                return;
            }
            node = Next(list, *node);
        }
    }

    /// The node a walk visits after `node`.
    static const ListenerList::Node* Next(const ListenerList& list, const ListenerList::Node& node) noexcept
    {
        const ListenerList::Node* next = node.Next.Get();
        if (next == nullptr && !node.IsLinked()) [[unlikely]]
        {
            // Unlinked as the tail: listeners appended since then follow it in order only.
            return list.FirstAfter(node.Sequence());
        }
        return next;
    }

    class WalkScope
    {
    public:
        explicit WalkScope(EventDispatcherAOT& owner) noexcept : m_Owner(owner), m_Outer(owner.m_Walking)
        {
            owner.m_Walking = true;
        }
        ~WalkScope()
        {
            m_Owner.m_Walking = m_Outer;
            if (!m_Outer && m_Owner.m_HasRetired) [[unlikely]]
            {
                m_Owner.FreeRetired();
            }
        }
        WalkScope(const WalkScope&) = delete;
        WalkScope& operator=(const WalkScope&) = delete;

    private:
        EventDispatcherAOT& m_Owner;
        bool m_Outer;
    };

    void FreeRetired() noexcept;
    /// Empties a list; during a walk its former nodes are retired.
    void ClearList(SharedList& list);
    /// Drops a reference to a list; during a walk the list is retired.
    void DropList(ListRef& list);

    [[gnu::cold]] static void LogInvalidDispatchId(int eventId);
    /// Logs why a linked node the walk does not call was skipped (nothing for an absent callback).
    [[gnu::cold]] static void LogSkipped(int eventId, const ListenerList::Node& node);
    [[gnu::cold]] static void LogDispatchError(int eventId, const char* what);

    static const ObjectRef s_NullObject;
    static const EventParam s_ZeroParam;

    std::vector<ListRef> m_ArrayStorage;
    unsigned m_ArraySize = 0; // m_ArrayStorage.size(), kept for the lookup
    Collection::FlatIntMap<ListRef> m_DictionaryStorage;
    std::vector<ListRef> m_ListPool;
    std::vector<ListenerList::NodePtr> m_RetiredNodes;
    std::vector<ListRef> m_RetiredLists;
    bool m_Walking = false;
    bool m_HasRetired = false; // something waits in m_RetiredNodes or m_RetiredLists
};

} // namespace Keldra::Core::AOT

/*
 * Registers and removes listeners by positive event id, and logs bad calls and dispatch errors. An
 * id below the array's length has its list in a vector slot, a larger one in a hash map. Acquire
 * provides the list for the first listener, and Release returns it to a pool once it is no longer
 * needed. While m_Walking is set, removed nodes and dropped lists are parked in the retired
 * vectors, with m_HasRetired raised, until FreeRetired destroys them. The entry points that change
 * the storage assert the main thread.
 */
#include "keldra/core/events/EventDispatcherAOT.h"

#include "keldra/core/Logger.h"
#include "keldra/core/detail/EngineLogWriter.h"

#include <exception>
#include <string>

namespace Keldra::Core::AOT
{

namespace
{

using Core::Detail::EngineSeverity;
using Core::Detail::WriteEngineLog;

void LogEngine(EngineSeverity severity, LogText format, LogValueArray values)
{
    const std::string text = Logger::StringFormat(format, values);
    WriteEngineLog(severity, text);
}

void LogBadId(const char* format, int eventId)
{
    const LogValue values[] = {eventId};
    LogEngine(EngineSeverity::Error, format, LogValueArray(values, 1));
}

} // namespace

std::string_view ToString(CallbackShape shape) noexcept
{
    switch (shape)
    {
    case CallbackShape::None:
        return "null";
    case CallbackShape::Action:
        return "Action";
    case CallbackShape::ActionObject3:
        return "Action<Object,Object,Object>";
    case CallbackShape::ActionEventParam:
        return "Action<EventParam>";
    case CallbackShape::ActionEventParam2:
        return "Action<EventParam,EventParam>";
    case CallbackShape::ActionEventParam3:
        return "Action<EventParam,EventParam,EventParam>";
    }
    return "Unknown";
}

EventDispatcherAOT& EventDispatcherAOT::Instance()
{
    static EventDispatcherAOT s_Instance;
    return s_Instance;
}

EventDispatcherAOT::EventDispatcherAOT()
    : m_ArrayStorage(static_cast<std::size_t>(k_DefaultArrayStorageSize)),
      m_ArraySize(k_DefaultArrayStorageSize)
{
    m_ListPool.reserve(64);
}

EventDispatcherAOT::~EventDispatcherAOT()
{
    Destroy();
}

// Callers must refuse negative ids first, since one would pass the size test and index far outside
// the vector. With an array of 100, id 99 uses slot 99 and id 100 goes to the map. The result
// refers to the list itself, not to its slot, so it stays good when the map grows and moves its
// values.
EventDispatcherAOT::SharedList& EventDispatcherAOT::Acquire(int eventId)
{
    ListRef* slot;
    if (eventId < static_cast<int>(m_ArrayStorage.size()))
    {
        slot = &m_ArrayStorage[static_cast<std::size_t>(eventId)];
    }
    else
    {
        slot = &m_DictionaryStorage[eventId];
    }
    if (!*slot)
    {
        if (m_ListPool.empty())
        {
            *slot = ListRef(new SharedList());
        }
        else
        {
            *slot = std::move(m_ListPool.back());
            m_ListPool.pop_back();
        }
    }
    return *slot->Get();
}

// Takes the list out of its slot or map entry before clearing it, so a callback destructor that
// uses the dispatcher no longer finds it under this id. It joins the pool only once cleared, so
// Acquire can hand out pooled lists as they are.
void EventDispatcherAOT::Release(int eventId)
{
    ListRef list;
    if (eventId < static_cast<int>(m_ArrayStorage.size()))
    {
        list = std::move(m_ArrayStorage[static_cast<std::size_t>(eventId)]);
    }
    else
    {
        ListRef* found = m_DictionaryStorage.Find(eventId);
        if (found == nullptr)
        {
            return;
        }
        list = std::move(*found);
        m_DictionaryStorage.Erase(eventId);
    }
    if (list)
    {
        ClearList(*list.Get());
        m_ListPool.push_back(std::move(list));
    }
}

bool EventDispatcherAOT::AddEventListenerInternal(int eventId, const AnyDelegate& callback)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (eventId <= 0)
    {
        LogBadId("[EventDispatcherAOT](AddEventListenerInternal) eventId is error {0}", eventId);
        return false;
    }
    if (!callback)
    {
        WriteEngineLog(EngineSeverity::Error,
                       "[EventDispatcherAOT](AddEventListenerInternal) callback is null");
        return false;
    }
    SharedList& list = Acquire(eventId);
    // A refused duplicate means the list already holds a listener, so no empty list is left behind
    // on this path.
    if (!list.list.AddLast(callback))
    {
        WriteEngineLog(EngineSeverity::Warning,
                       "[EventDispatcherAOT](AddEventListenerInternal) callback repeated listening");
        return false;
    }
    return true;
}

bool EventDispatcherAOT::RemoveEventListenerInternal(int eventId, const AnyDelegate& callback)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (eventId <= 0)
    {
        LogBadId("[EventDispatcherAOT](RemoveEventListenerInternal) eventId is error {0}", eventId);
        return false;
    }
    if (!callback)
    {
        WriteEngineLog(EngineSeverity::Error,
                       "[EventDispatcherAOT](RemoveEventListenerInternal) callback is null");
        return false;
    }
    SharedList* list = Lookup(eventId);
    if (list == nullptr)
    {
        return false;
    }
    // Outside a walk this local keeps the node until the function returns, so the callback is
    // destroyed after an emptied list has been released.
    ListenerList::NodePtr removed = list->list.Unlink(callback);
    const bool found = static_cast<bool>(removed);
    if (found && m_Walking)
    {
        m_RetiredNodes.push_back(std::move(removed));
        m_HasRetired = true;
    }
    if (list->list.Count() == 0)
    {
        Release(eventId);
    }
    return found;
}

bool EventDispatcherAOT::RemoveAllEventListener(int eventId)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (eventId <= 0)
    {
        LogBadId("[EventDispatcherAOT](RemoveAllEventListener) eventId is error {0}", eventId);
        return false;
    }
    if (Lookup(eventId) == nullptr)
    {
        return false;
    }
    Release(eventId);
    return true;
}

const ObjectRef EventDispatcherAOT::s_NullObject;
const EventParam EventDispatcherAOT::s_ZeroParam;

void EventDispatcherAOT::LogInvalidDispatchId(int eventId)
{
    LogBadId("[EventDispatcherAOT](DispatchInternal) eventId is error {0}", eventId);
}

// An absent callback is passed over in silence. Otherwise IsValid picks the text: a node that is
// still valid is reported for its callback shape, any other as an invalid head.
void EventDispatcherAOT::LogSkipped(int eventId, const ListenerList::Node& node)
{
    const AnyDelegate& callback = node.Data;
    if (!callback)
    {
        return;
    }
    const LogValue values[] = {eventId, ToString(callback.Shape())};
    LogEngine(EngineSeverity::Error,
              node.IsValid
                  ? "[EventDispatcherAOT](Dispatch) Invalid callback type! eventId:[{0}], callback type:[{1}]"
                  : "[EventDispatcherAOT](Dispatch) Invalid Head! eventId:[{0}], callback type:[{1}]",
              LogValueArray(values, 2));
}

void EventDispatcherAOT::LogDispatchError(int eventId, const char* what)
{
    // Stack traces of C++ exceptions are not captured: the trace text is empty.
    const LogValue values[] = {eventId, what, ""};
    LogEngine(EngineSeverity::Error,
              "[EventDispatcherAOT](Dispatch) Error dispatching event {0}: {1}\nStackTrace: {2}",
              LogValueArray(values, 3));
}

// Only grows the array; a smaller or equal size changes nothing. Growing from 100 to 200 moves the
// list of id 150 from the map to slot 150 and leaves id 250 in the map. The resize comes first so
// that the slots exist when the lists arrive.
void EventDispatcherAOT::SetArrayStorageSize(int size)
{
    KELDRA_ASSERT_MAIN_THREAD();
    if (size <= 0)
    {
        LogBadId("[EventDispatcherAOT](SetArrayStorageSize) size is error {0}", size);
        return;
    }
    if (size <= static_cast<int>(m_ArrayStorage.size()))
    {
        return;
    }
    m_ArrayStorage.resize(static_cast<std::size_t>(size));
    m_ArraySize = static_cast<unsigned>(size);
    // Ids now below the length are looked up in the array: move their lists there.
    m_DictionaryStorage.ExtractIf([size](int id) { return id >= 0 && id < size; },
                                  [this](int id, ListRef& list)
                                  { m_ArrayStorage[static_cast<std::size_t>(id)] = std::move(list); });
}

// Does not go through Release, which would put the lists back into the pool that is emptied here.
// The array keeps its length, so listeners can be added again afterwards.
void EventDispatcherAOT::Destroy()
{
    KELDRA_ASSERT_MAIN_THREAD();
    for (ListRef& entry : m_ArrayStorage)
    {
        if (entry)
        {
            ClearList(*entry.Get());
            DropList(entry);
        }
    }
    m_DictionaryStorage.ForEach(
        [this](int, ListRef& entry)
        {
            ClearList(*entry.Get());
            DropList(entry);
        });
    m_DictionaryStorage.Clear();
    for (ListRef& entry : m_ListPool)
    {
        DropList(entry);
    }
    m_ListPool.clear();
}

// Outside a walk the detached chain is freed when this function returns. During one it is retired
// as a single entry, so a walk standing on one of its nodes can still read it.
void EventDispatcherAOT::ClearList(SharedList& list)
{
    ListenerList::NodePtr chain = list.list.DetachAll();
    if (chain && m_Walking)
    {
        m_RetiredNodes.push_back(std::move(chain));
        m_HasRetired = true;
    }
}

void EventDispatcherAOT::DropList(ListRef& list)
{
    if (m_Walking)
    {
        m_RetiredLists.push_back(std::move(list));
        m_HasRetired = true;
    }
    list.Reset();
}

void EventDispatcherAOT::FreeRetired() noexcept
{
    // One at a time: freeing a node destroys its callback, whose destructor may use the dispatcher.
    while (!m_RetiredNodes.empty())
    {
        // The node leaves the vector before it is destroyed, so the vector is in order if the
        // callback's destructor changes it.
        const ListenerList::NodePtr node = std::move(m_RetiredNodes.back());
        m_RetiredNodes.pop_back();
    }
    while (!m_RetiredLists.empty())
    {
        const ListRef list = std::move(m_RetiredLists.back());
        m_RetiredLists.pop_back();
    }
    m_HasRetired = false;
}

// Do not keep the pointer across listener changes: a released list goes to the pool, and Acquire
// may give it to another id.
const EventDispatcherAOT::ListenerList* EventDispatcherAOT::FindListeners(int eventId) const noexcept
{
    if (eventId <= 0)
    {
        return nullptr;
    }
    const SharedList* list = Lookup(eventId);
    return list != nullptr ? &list->list : nullptr;
}

// True only when the slot holds a list. Id 0 has a slot but is refused here, as it is on
// registration.
bool EventDispatcherAOT::IsInArrayStorage(int eventId) const noexcept
{
    return eventId > 0 && eventId < static_cast<int>(m_ArrayStorage.size()) &&
           static_cast<bool>(m_ArrayStorage[static_cast<std::size_t>(eventId)]);
}

} // namespace Keldra::Core::AOT

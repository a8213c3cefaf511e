/*
 * Keeps the handlers in a shared list that is not modified once published: changes build a copy
 * under the mutex and swap it in, while invocations take a snapshot and call the handlers with the
 * mutex released, so a handler may itself add or remove entries.
 */
#include "keldra/boot/CallbackList.h"

#include "keldra/boot/detail/BootLog.h"

#include <algorithm>
#include <utility>

namespace Keldra::Core
{

CallbackList::Handle CallbackList::Add(Handler handler)
{
    std::lock_guard lock(m_Mutex);
    auto list = m_List ? std::make_shared<List>(*m_List) : std::make_shared<List>();
    const Handle handle = m_Next++;
    list->push_back(Entry{handle, std::move(handler)});
    m_List = std::move(list);
    return handle;
}

bool CallbackList::Remove(Handle handle)
{
    // Declared before the lock so that it is destroyed after the unlock: releasing the old list
    // can run destructors of captured objects, which may call back into this list, and the mutex
    // is not recursive.
    std::shared_ptr<const List> previous;
    std::lock_guard lock(m_Mutex);
    if (!m_List)
    {
        return false;
    }
    auto list = std::make_shared<List>(*m_List);
    const auto it =
        std::find_if(list->begin(), list->end(), [&](const Entry& e) { return e.handle == handle; });
    if (it == list->end())
    {
        return false;
    }
    list->erase(it);
    previous = std::exchange(m_List, std::move(list));
    return true;
}

bool CallbackList::Empty() const
{
    return Count() == 0;
}

std::size_t CallbackList::Count() const
{
    std::lock_guard lock(m_Mutex);
    return m_List ? m_List->size() : 0;
}

void CallbackList::Clear()
{
    std::shared_ptr<const List> previous;
    std::lock_guard lock(m_Mutex);
    // `m_Next` is not reset, so a handle from before the clear cannot match a handler added later.
    previous = std::exchange(m_List, nullptr);
}

std::shared_ptr<const CallbackList::List> CallbackList::Snapshot() const
{
    std::lock_guard lock(m_Mutex);
    return m_List;
}

void CallbackList::Invoke() const
{
    const auto list = Snapshot();
    if (!list)
    {
        return;
    }
    for (const Entry& entry : *list)
    {
        entry.handler();
    }
}

void CallbackList::InvokeGuarded(std::string_view where) const noexcept
{
    std::shared_ptr<const List> list;
    // Locking a mutex can throw, and an exception leaving a noexcept function would terminate the
    // process.
    try
    {
        list = Snapshot();
    }
    catch (...)
    {
        return;
    }
    if (!list)
    {
        return;
    }
    for (const Entry& entry : *list)
    {
        try
        {
            entry.handler();
        }
        catch (...)
        {
            Detail::BootLogCurrentException(where);
        }
    }
}

} // namespace Keldra::Core

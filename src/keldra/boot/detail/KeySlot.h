#pragma once
/// @file KeySlot.h
/// @brief A replaceable, shared, immutable key value. Readers take a snapshot; writers swap the
/// whole value. Any thread.

#include <memory>
#include <mutex>

namespace Keldra::Core::Detail
{

template <class T> class KeySlot
{
public:
    std::shared_ptr<const T> Load() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Value;
    }
    void Store(std::shared_ptr<const T> value)
    {
        std::lock_guard lock(m_Mutex);
        m_Value.swap(value);
        // the previous value is released outside the lock, when `value` goes out of scope
    }

private:
    mutable std::mutex m_Mutex;
    std::shared_ptr<const T> m_Value;
};

} // namespace Keldra::Core::Detail

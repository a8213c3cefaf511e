#pragma once
/// @file NetProtobuf.h
/// @brief Protocol Buffers bodies: the decode error, the fast-decoding registry and the per-type
/// pools of reusable message instances. Include where messages are encoded or decoded.

#include "keldra/net/MemoryStream.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetUtility.h"

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace Keldra::Net
{

/// Raised when bytes do not decode as the requested message type.
class NetProtobufError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/// Which message types may decode through the pools of reusable instances.
///
/// Threads: any thread.
class FastDeserializeRegistry
{
public:
    static std::atomic<bool> s_EnableFastDeserialize;

    static void Disable(const std::type_info& type);
    static void Enable(const std::type_info& type);
    static void ClearAll();
    static bool TryUseFastDeserialize(const std::type_info& type);

    template <class T> static void Disable() { Disable(typeid(T)); }
    template <class T> static void Enable() { Enable(typeid(T)); }
    template <class T> static bool TryUseFastDeserialize()
    {
        if constexpr (std::is_abstract_v<T> || !std::is_default_constructible_v<T>)
        {
            return false;
        }
        else
        {
            return TryUseFastDeserialize(typeid(T));
        }
    }
};

/// The pool of reusable instances of one message type.
///
/// Threads: any thread.
template <class T> class MessagePool
{
public:
    static constexpr std::size_t k_MaxCount = 32;

    static MessagePool& Instance()
    {
        static MessagePool s_Instance;
        return s_Instance;
    }

    std::unique_ptr<T> Acquire()
    {
        {
            std::lock_guard lock(m_Mutex);
            if (!m_Free.empty())
            {
                std::unique_ptr<T> message = std::move(m_Free.back());
                m_Free.pop_back();
                return message;
            }
        }
        return std::make_unique<T>();
    }

    void Release(std::unique_ptr<T> message)
    {
        if (!message)
        {
            return;
        }
        std::lock_guard lock(m_Mutex);
        if (m_Free.size() < k_MaxCount)
        {
            m_Free.push_back(std::move(message));
        }
    }

    std::size_t Count() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Free.size();
    }

private:
    MessagePool() { m_Free.reserve(k_MaxCount); }

    mutable std::mutex m_Mutex;
    std::vector<std::unique_ptr<T>> m_Free;
};

/// Owns a decoded message. A pooled instance goes back to its pool when the handle dies, so the
/// message must not be used after that.
template <class T> class PooledMessage
{
public:
    PooledMessage() = default;
    PooledMessage(std::unique_ptr<T> message, bool pooled) noexcept : m_Message(std::move(message)), m_Pooled(pooled) {}
    PooledMessage(PooledMessage&&) noexcept = default;
    PooledMessage& operator=(PooledMessage&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            m_Message = std::move(other.m_Message);
            m_Pooled = other.m_Pooled;
        }
        return *this;
    }
    ~PooledMessage() { Reset(); }

    T* get() const noexcept { return m_Message.get(); }
    T* operator->() const noexcept { return m_Message.get(); }
    T& operator*() const noexcept { return *m_Message; }
    explicit operator bool() const noexcept { return m_Message != nullptr; }
    bool IsPooled() const noexcept { return m_Pooled; }

    /// Gives the instance back now.
    void Reset()
    {
        if (m_Pooled && m_Message)
        {
            MessagePool<T>::Instance().Release(std::move(m_Message));
        }
        m_Message.reset();
    }

private:
    std::unique_ptr<T> m_Message;
    bool m_Pooled = false;
};

template <class T>
PooledMessage<T> NetUtility::FastDeserialize(const std::uint8_t* buffer, std::int32_t count)
{
    PooledMessage<T> handle(MessagePool<T>::Instance().Acquire(), true);
    Deserialize(*handle, buffer, 0, count); // on failure the handle gives the instance back
    return handle;
}

template <class T>
PooledMessage<T> NetUtility::Deserialize(const std::uint8_t* buffer, std::int32_t offset, std::int32_t count)
{
    if (FastDeserializeRegistry::TryUseFastDeserialize<T>())
    {
        return FastDeserialize<T>(buffer + offset, count);
    }
    auto message = std::make_unique<T>();
    Deserialize(*message, buffer, offset, count);
    return PooledMessage<T>(std::move(message), false);
}

template <class T> PooledMessage<T> NetUtility::Deserialize(std::span<const std::uint8_t> bytes)
{
    return Deserialize<T>(bytes.data(), 0, static_cast<std::int32_t>(bytes.size()));
}

template <class T> T NetUtility::Deserialize(MemoryStream& source)
{
    source.Rewind();
    T message;
    Deserialize(message, source.Data(), 0, static_cast<std::int32_t>(source.Length()));
    return message;
}

template <class T> T NetBuffer::ReadProtobuf()
{
    T message;
    ReadProtobuf(message);
    return message;
}

template <class T> PooledMessage<T> NetBuffer::ReadProtobufPooled()
{
    PooledMessage<T> message = NetUtility::Deserialize<T>(m_Buffer.get(), BodyReadStartIndex(), BodyLength());
    m_ReadIndex = m_WriteIndex;
    return message;
}

} // namespace Keldra::Net

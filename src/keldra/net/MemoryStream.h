#pragma once
/// @file MemoryStream.h
/// @brief A growable in-memory byte stream with a position.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Keldra::Net
{

/// Threads: one thread at a time.
class MemoryStream
{
public:
    void Clear() noexcept
    {
        m_Data.clear();
        m_Position = 0;
    }
    void Write(std::span<const std::uint8_t> bytes)
    {
        const std::size_t end = m_Position + bytes.size();
        if (end > m_Data.size())
        {
            m_Data.resize(end);
        }
        if (!bytes.empty())
        {
            std::copy(bytes.begin(), bytes.end(), m_Data.begin() + static_cast<std::ptrdiff_t>(m_Position));
        }
        m_Position = end;
    }
    /// Makes room for `count` bytes at the end and returns where they go; the caller fills them.
    std::uint8_t* Append(std::size_t count)
    {
        const std::size_t start = m_Data.size();
        m_Data.resize(start + count);
        m_Position = m_Data.size();
        return m_Data.data() + start;
    }
    void Rewind() noexcept { m_Position = 0; }
    std::size_t Position() const noexcept { return m_Position; }
    void SetPosition(std::size_t position) noexcept { m_Position = position < m_Data.size() ? position : m_Data.size(); }
    std::size_t Length() const noexcept { return m_Data.size(); }
    std::span<const std::uint8_t> Bytes() const noexcept { return m_Data; }
    const std::uint8_t* Data() const noexcept { return m_Data.data(); }

private:
    std::vector<std::uint8_t> m_Data;
    std::size_t m_Position = 0;
};

} // namespace Keldra::Net

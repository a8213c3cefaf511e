#pragma once
/// @file CircularBuffer.h
/// @brief A first-in-first-out byte stream kept in 2048-byte chunks, with spare chunks reused.
///
/// Threads: one thread at a time.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace Keldra::Net
{

class CircularBuffer
{
public:
    static constexpr std::int32_t ChunkSize = 2048;
    using Chunk = std::array<std::uint8_t, ChunkSize>;

    /// One empty chunk.
    CircularBuffer();

    /// Appends `count` bytes of `bytes` from `offset`.
    void Write(std::span<const std::uint8_t> bytes, std::int32_t offset, std::int32_t count);
    /// Copies up to `count` bytes to `bytes` at `offset` and removes them; returns the number
    /// copied. Throws std::invalid_argument when the destination is too small for offset + count.
    std::int32_t Read(std::span<std::uint8_t> bytes, std::int32_t offset, std::int32_t count);

    std::int32_t Length() const noexcept
    {
        return static_cast<std::int32_t>(m_Chunks.size() - 1) * ChunkSize + m_LastIndex - m_FirstIndex;
    }
    std::int32_t FirstIndex() const noexcept { return m_FirstIndex; }
    std::int32_t LastIndex() const noexcept { return m_LastIndex; }
    /// The first and the last chunk in use.
    Chunk& First() { return *m_Chunks.front(); }
    Chunk& Last() { return *m_Chunks.back(); }
    std::size_t ChunkCount() const noexcept { return m_Chunks.size(); }

private:
    std::unique_ptr<Chunk> TakeSpare();

    std::deque<std::unique_ptr<Chunk>> m_Chunks;
    std::vector<std::unique_ptr<Chunk>> m_Spare;
    std::int32_t m_FirstIndex = 0;
    std::int32_t m_LastIndex = 0;
};

} // namespace Keldra::Net

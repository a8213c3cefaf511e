/*
 * Stores a byte stream in a queue of fixed-size chunks. Write fills the last chunk and adds
 * another when that one is full; Read empties the first one and moves it to a spare list, from
 * which TakeSpare serves later writes. Two indices mark the first unread byte in the front chunk
 * and the first free byte in the back chunk, and the chunks in between are full, which is what
 * Length relies on.
 */
#include "keldra/net/CircularBuffer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Keldra::Net
{

// Length, First and Last need at least one chunk, so one is present from the start and Read keeps
// the last one.
CircularBuffer::CircularBuffer() { m_Chunks.push_back(TakeSpare()); }

std::unique_ptr<CircularBuffer::Chunk> CircularBuffer::TakeSpare()
{
    if (!m_Spare.empty())
    {
        // A spare chunk still holds its old bytes; only the range between the indices counts as
        // data.
        std::unique_ptr<Chunk> chunk = std::move(m_Spare.back());
        m_Spare.pop_back();
        return chunk;
    }
    return std::make_unique<Chunk>();
}

void CircularBuffer::Write(std::span<const std::uint8_t> bytes, std::int32_t offset, std::int32_t count)
{
    // Widening before adding keeps two large 32-bit values from overflowing, and the sign test has
    // to come first.
    if (offset < 0 || count < 0 || static_cast<std::size_t>(offset) + static_cast<std::size_t>(count) > bytes.size())
    {
        throw std::invalid_argument(fmt::format("[CircularBuffer](Write)range out of bounds: {} {} {}", bytes.size(),
                                                offset, count));
    }
    while (count > 0)
    {
        // A new chunk is added only when a byte needs it, so a full last chunk may stay in place
        // with m_LastIndex at 2048.
        if (m_LastIndex == ChunkSize)
        {
            m_Chunks.push_back(TakeSpare());
            m_LastIndex = 0;
        }
        // With m_LastIndex at 2000, writing 100 bytes copies 48 here and the other 52 into a new
        // chunk.
        const std::int32_t n = std::min(count, ChunkSize - m_LastIndex);
        std::memcpy(m_Chunks.back()->data() + m_LastIndex, bytes.data() + offset, static_cast<std::size_t>(n));
        m_LastIndex += n;
        offset += n;
        count -= n;
    }
}

std::int32_t CircularBuffer::Read(std::span<std::uint8_t> bytes, std::int32_t offset, std::int32_t count)
{
    if (offset < 0 || count < 0 || bytes.size() < static_cast<std::size_t>(offset) + static_cast<std::size_t>(count))
    {
        throw std::invalid_argument(
            fmt::format("bufferList length < coutn, buffer length: {} {} {}", bytes.size(), offset, count));
    }
    // Asking for more than is stored is no error: the rest of the destination stays untouched and
    // the return value tells how much arrived.
    count = std::min(count, Length());
    std::int32_t copied = 0;
    while (copied < count)
    {
        // Only the last chunk can be partly filled.
        const std::int32_t end = m_Chunks.size() == 1 ? m_LastIndex : ChunkSize;
        const std::int32_t n = std::min(count - copied, end - m_FirstIndex);
        std::memcpy(bytes.data() + offset + copied, m_Chunks.front()->data() + m_FirstIndex, static_cast<std::size_t>(n));
        copied += n;
        m_FirstIndex += n;
        if (m_FirstIndex == ChunkSize && m_Chunks.size() > 1)
        {
            m_Spare.push_back(std::move(m_Chunks.front()));
            m_Chunks.pop_front();
            m_FirstIndex = 0;
        }
    }
    if (Length() == 0)
    {
        // Empty: start over at the beginning of one chunk.
        while (m_Chunks.size() > 1)
        {
            m_Spare.push_back(std::move(m_Chunks.back()));
            m_Chunks.pop_back();
        }
        m_FirstIndex = 0;
        m_LastIndex = 0;
    }
    return copied;
}

} // namespace Keldra::Net

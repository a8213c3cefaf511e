#pragma once
/// @file SendChunks.h
/// @brief Stream sockets' send path: cut outgoing bytes into pooled chunks for the processor chain.

#include "keldra/net/NetProcessor.h"
#include "keldra/net/detail/RingQueue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace Keldra::Net::Detail
{

/// A chunk of `size` bytes from `cache`, or a new one when the cache is empty or holds another
/// size; offset and length reset.
inline ProcessorBufferPtr TakeChunk(LockedQueue<ProcessorBufferPtr>& cache, std::int32_t size)
{
    ProcessorBufferPtr chunk;
    if (!cache.TryPop(chunk) || !chunk || chunk->Data.size() != static_cast<std::size_t>(size))
    {
        chunk = std::make_shared<ProcessorBuffer>(static_cast<std::size_t>(size));
    }
    chunk->Offset = 0;
    chunk->Length = 0;
    return chunk;
}

/// Hands `length` bytes to `container` in chunks of at most `chunkSize` (one empty chunk when
/// `length` is 0 or less), taking them from `cache`. With `shareQueuedChunk`, bytes that fit
/// behind the newest chunk still waiting for the chain go there instead (the byte stream is the
/// same; for stream sockets only).
inline void SendInChunks(const std::uint8_t* bytes, std::int32_t length, std::int32_t chunkSize,
                         LockedQueue<ProcessorBufferPtr>& cache, NetProcessorContainer& container,
                         bool shareQueuedChunk = false)
{
    length = std::max<std::int32_t>(length, 0);
    if (shareQueuedChunk && length > 0 && container.AppendToQueuedSend(bytes, length))
    {
        return;
    }
    std::int32_t offset = 0;
    do
    {
        const std::int32_t count = std::min(chunkSize, length - offset);
        ProcessorBufferPtr chunk = TakeChunk(cache, chunkSize);
        if (count > 0)
        {
            std::memcpy(chunk->Data.data(), bytes + offset, static_cast<std::size_t>(count));
        }
        chunk->Length = count;
        container.Send(std::move(chunk));
        offset += count;
    } while (offset < length);
}

} // namespace Keldra::Net::Detail

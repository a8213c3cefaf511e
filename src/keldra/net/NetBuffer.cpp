/*
 * Builds and parses network messages in a growable byte array that keeps room for a header in
 * front of the body. Writers append after m_WriteIndex and readers advance m_ReadIndex towards it;
 * both name the last byte used, not the next one. Integers and length prefixes are big-endian,
 * while floats, doubles and UTF-16 units are little-endian, so each reader must mirror its writer.
 * A read past the end logs and yields zero or empty, and a write that cannot grow the array is
 * dropped. Buffers are recycled: Pop hands one out reset, PackMessage fills the header once the
 * body is complete, and Push takes it back.
 */
#include "keldra/net/NetBuffer.h"

#include "keldra/core/Bytes.h"
#include "keldra/core/Logger.h"
#include "keldra/net/MemoryStream.h"
#include "keldra/net/NetHeader.h"
#include "keldra/net/NetSetting.h"
#include "keldra/net/NetUtility.h"
#include "keldra/net/detail/Utf8.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <mutex>

namespace Keldra::Net
{

using Core::AOT::Logger;

// The values index k_Names in ReadOpName, so both lists must keep the same order. Signed and
// unsigned reads of one width share an entry.
enum class NetBuffer::ReadOp : std::uint8_t
{
    Byte,
    Bool,
    Char,
    Short,
    Int32,
    Long,
    Float,
    Double,
    String,
    StringQuick,
};

namespace
{

std::string_view ReadOpName(std::uint8_t op)
{
    static constexpr std::string_view k_Names[] = {"ReadByte",   "ReadBool",       "ReadChar",  "ReadShort",
                                                   "ReadInt32",  "ReadLong",       "ReadFloat", "ReadDouble",
                                                   "ReadString", "ReadStringQuick"};
    // There is no range check; op must come from ReadOp, whose values run from 0 to 9.
    return k_Names[op];
}

/// The shared pool plus a small cache per thread, so a thread that pops or pushes many buffers
/// takes the shared lock once per `k_Batch` of them. `NetSetting::s_NetBufferPoolMaxCount`
/// bounds the shared pool plus the pushing thread's cache (other threads' caches, at most
/// `k_CacheMax` each, are not counted: keeping one exact count would put a contended atomic on
/// every push and pop).
struct BufferPool
{
    static constexpr std::size_t k_CacheMax = 32;
    static constexpr std::size_t k_Batch = 16;

    std::mutex mutex;
    std::vector<std::unique_ptr<NetBuffer>> buffers;
    bool reserved = false;
    // Lets Pop and Push look at the pool without locking. The value may be stale by the time it is
    // used, so decisions that move buffers check the vector again under the lock.
    std::atomic<std::size_t> size{0}; // buffers.size(), written under the lock

    static std::size_t MaxCount() noexcept
    {
        // A negative setting counts as 0, and with 0 Push keeps nothing.
        return static_cast<std::size_t>(std::max(NetSetting::s_NetBufferPoolMaxCount, 0));
    }
};

BufferPool& Pool()
{
    // Built on first use, and the language makes that initialisation thread-safe.
    static BufferPool s_Pool;
    return s_Pool;
}

struct ThreadCache
{
    std::vector<std::unique_ptr<NetBuffer>> buffers;

    ThreadCache() { buffers.reserve(BufferPool::k_CacheMax); }
    ThreadCache(const ThreadCache&) = delete;
    ThreadCache& operator=(const ThreadCache&) = delete;
    /// A thread that ends hands its buffers to the shared pool, as far as it has room.
    ~ThreadCache()
    {
        if (buffers.empty())
        {
            return;
        }
        BufferPool& pool = Pool();
        std::lock_guard lock(pool.mutex);
        for (auto& buffer : buffers)
        {
            // Buffers left over when the pool is full are freed with the cache's own vector, after
            // the lock has been released.
            if (pool.buffers.size() >= BufferPool::MaxCount())
            {
                break;
            }
            pool.buffers.push_back(std::move(buffer));
        }
        pool.size.store(pool.buffers.size(), std::memory_order_relaxed);
    }
};

ThreadCache& Cache()
{
    thread_local ThreadCache t_Cache;
    return t_Cache;
}

/// float → int32 truncating toward zero; out-of-range values saturate, NaN gives 0.
std::int32_t TruncToInt(float value)
{
    // Tested first because NaN fails both comparisons below and would reach the cast, which is
    // undefined for values int32 cannot hold.
    if (std::isnan(value))
    {
        return 0;
    }
    // 2147483648.0f is 2^31, exact in float, whereas 2^31 - 1 is not; so the test is >= against
    // the first value that does not fit.
    if (value >= 2147483648.0f)
    {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (value <= -2147483648.0f)
    {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

NetBuffer::NetBuffer()
    : m_Buffer(std::make_unique_for_overwrite<std::uint8_t[]>(k_DefaultSize)), m_Capacity(k_DefaultSize)
{
    // The array starts uninitialised, so the header bytes would otherwise be indeterminate until
    // PackMessage writes them.
    std::memset(m_Buffer.get(), 0, k_DefaultSize);
    Reset();
}

// Tries the thread's cache, then a batch from the shared pool, then a new allocation, so the
// result is not null.
std::unique_ptr<NetBuffer> NetBuffer::Pop()
{
    ThreadCache& cache = Cache();
    if (cache.buffers.empty())
    {
        BufferPool& pool = Pool();
        // Skips the lock when the pool looks empty. A stale count costs little: either one extra
        // allocation, or a lock that finds nothing and takes 0 buffers.
        if (pool.size.load(std::memory_order_relaxed) > 0)
        {
            std::lock_guard lock(pool.mutex);
            const std::size_t take = std::min(BufferPool::k_Batch, pool.buffers.size());
            for (std::size_t i = 0; i < take; ++i)
            {
                cache.buffers.push_back(std::move(pool.buffers.back()));
                pool.buffers.pop_back();
            }
            pool.size.store(pool.buffers.size(), std::memory_order_relaxed);
        }
    }
    std::unique_ptr<NetBuffer> buffer;
    if (!cache.buffers.empty())
    {
        buffer = std::move(cache.buffers.back());
        cache.buffers.pop_back();
    }
    else
    {
        buffer = std::make_unique<NetBuffer>();
    }
    // Resetting here rather than in Push means callers may push a buffer in whatever read or write
    // state it is in.
    buffer->Reset();
    return buffer;
}

// Takes ownership in every case: the buffer ends up in the cache or is freed, and null is ignored.
void NetBuffer::Push(std::unique_ptr<NetBuffer> buffer)
{
    if (!buffer)
    {
        return;
    }
    BufferPool& pool = Pool();
    ThreadCache& cache = Cache();
    const std::size_t maxCount = BufferPool::MaxCount();
    // With a maximum of 100 and 80 buffers in the shared pool, a cache of 19 accepts this one and
    // a cache of 20 drops it.
    if (pool.size.load(std::memory_order_relaxed) + cache.buffers.size() >= maxCount)
    {
        return; // dropped: destroyed outside the caller's reach when `buffer` goes out of scope
    }
    if (cache.buffers.size() < BufferPool::k_CacheMax)
    {
        cache.buffers.push_back(std::move(buffer));
        return;
    }
    std::lock_guard lock(pool.mutex);
    // Reserved once so that later pushes need not reallocate under the lock; ClearPool resets the
    // mark because its swap gives the storage away.
    if (!pool.reserved)
    {
        pool.buffers.reserve(maxCount);
        pool.reserved = true;
    }
    // A full cache of 32 hands over 16 and then takes the new buffer, ending at 17. If other
    // threads have filled the pool meanwhile, nothing moves and the new buffer is freed instead.
    for (std::size_t i = 0; i < BufferPool::k_Batch && pool.buffers.size() < maxCount; ++i)
    {
        pool.buffers.push_back(std::move(cache.buffers.back()));
        cache.buffers.pop_back();
    }
    pool.size.store(pool.buffers.size(), std::memory_order_relaxed);
    if (cache.buffers.size() < BufferPool::k_CacheMax)
    {
        cache.buffers.push_back(std::move(buffer));
    }
}

// Counts the shared pool and the calling thread's cache only, so different threads can get
// different answers.
std::int32_t NetBuffer::PoolCount()
{
    return static_cast<std::int32_t>(Pool().size.load(std::memory_order_relaxed) + Cache().buffers.size());
}

void NetBuffer::ClearPool()
{
    // Declared before the lock so that it is destroyed after it: the buffers are freed without
    // holding the pool's mutex. Caches of other threads are left as they are.
    std::vector<std::unique_ptr<NetBuffer>> drained;
    BufferPool& pool = Pool();
    ThreadCache& cache = Cache();
    std::lock_guard lock(pool.mutex);
    drained.swap(pool.buffers);
    pool.size.store(0, std::memory_order_relaxed);
    for (auto& buffer : cache.buffers)
    {
        drained.push_back(std::move(buffer));
    }
    cache.buffers.clear();
    pool.reserved = false;
}

void NetBuffer::Reset() noexcept
{
    // With a header of 12 bytes both indexes become 11, and the first body byte goes to position
    // 12. The capacity, m_ProtocolID and m_SnapShotID keep their earlier values.
    m_ReadIndex = NetSetting::Header().GetHeaderLength() - 1;
    m_WriteIndex = m_ReadIndex;
}

// Call this after the last write: the body length is taken now, and bytes added later would not be
// counted in the header.
void NetBuffer::PackMessage() noexcept
{
    INetHeaderBase& header = NetSetting::Header();
    const std::int32_t headerLength = header.GetHeaderLength();
    header.WriteHeader(m_Buffer.get(), m_ProtocolID, Length() - headerLength);
}

bool NetBuffer::CheckAndAllocateMore(std::int64_t count)
{
    // Worked out in 64 bits so that a large count cannot overflow before the limit is tested.
    const std::int64_t needed = std::int64_t{m_WriteIndex} + 1 + count;
    if (needed <= m_Capacity)
    {
        return true;
    }
    const std::int64_t shortfall = needed - m_Capacity;
    // Rounds the shortfall up to whole blocks: missing 1 byte or exactly k_DefaultSize bytes adds
    // one block, and one byte more adds two.
    const std::int64_t grown = m_Capacity + k_DefaultSize * ((shortfall + k_DefaultSize - 1) / k_DefaultSize);
    if (count < 0 || grown > std::numeric_limits<std::int32_t>::max())
    {
        Logger::LogError(fmt::format(
            "[NetBuffer](CheckAndAllocateMore)Buffer too large, capacity: {} count: {}", m_Capacity, count));
        return false;
    }
    auto next = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(grown));
    // Copies the header room as well as the body. Pointers into the old array are dead once
    // m_Buffer is replaced.
    std::memcpy(next.get(), m_Buffer.get(), static_cast<std::size_t>(m_WriteIndex + 1));
    m_Buffer = std::move(next);
    m_Capacity = static_cast<std::int32_t>(grown);
    return true;
}

// Claims count bytes by moving m_WriteIndex before they are filled, so the caller must write all
// of them. On failure it returns null and the index stays put. The pointer holds until the next
// growth.
std::uint8_t* NetBuffer::WritePointer(std::int32_t count)
{
    if (!CheckAndAllocateMore(count))
    {
        return nullptr;
    }
    std::uint8_t* p = m_Buffer.get() + m_WriteIndex + 1;
    m_WriteIndex += count;
    return p;
}

// ---- writers ---------------------------------------------------------------------------------

void NetBuffer::WriteUByte(std::uint8_t value)
{
    if (std::uint8_t* p = WritePointer(1))
    {
        *p = value;
    }
}
void NetBuffer::WriteByte(std::int8_t value)
{
    WriteUByte(static_cast<std::uint8_t>(value));
}
void NetBuffer::WriteBool(bool value)
{
    WriteUByte(value ? 1 : 0);
}
// Keeps only the low byte: 0x4E2D is written as 2D, and ReadChar gives back 0x002D.
void NetBuffer::WriteChar(char16_t value)
{
    WriteUByte(static_cast<std::uint8_t>(value & 0xFF));
}
void NetBuffer::WriteShort(std::int16_t value)
{
    WriteUShort(static_cast<std::uint16_t>(value));
}
void NetBuffer::WriteUShort(std::uint16_t value)
{
    if (std::uint8_t* p = WritePointer(2))
    {
        Core::StoreBE(p, value);
    }
}
void NetBuffer::WriteInt(std::int32_t value)
{
    WriteUInt(static_cast<std::uint32_t>(value));
}
void NetBuffer::WriteUInt(std::uint32_t value)
{
    if (std::uint8_t* p = WritePointer(4))
    {
        Core::StoreBE(p, value);
    }
}
void NetBuffer::WriteInt64(std::int64_t value)
{
    WriteUInt64(static_cast<std::uint64_t>(value));
}
void NetBuffer::WriteUInt64(std::uint64_t value)
{
    if (std::uint8_t* p = WritePointer(8))
    {
        Core::StoreBE(p, value);
    }
}
// Sends the raw bits in little-endian order, unlike the integers: 1.0f is 0x3F800000 and goes out
// as 00 00 80 3F.
void NetBuffer::WriteFloat(float value)
{
    if (std::uint8_t* p = WritePointer(4))
    {
        Core::StoreLE(p, std::bit_cast<std::uint32_t>(value));
    }
}
void NetBuffer::WriteDouble(double value)
{
    if (std::uint8_t* p = WritePointer(8))
    {
        Core::StoreLE(p, std::bit_cast<std::uint64_t>(value));
    }
}

bool NetBuffer::WriteString(std::string_view utf8)
{
    if (utf8.size() > 0xFFFF)
    {
        Logger::LogError(fmt::format("[NetBuffer](WriteString)String too long: {} bytes, ProtocolID:{:04x}",
                                     utf8.size(), static_cast<std::uint32_t>(m_ProtocolID)));
        return false;
    }
    const auto n = static_cast<std::int32_t>(utf8.size());
    // Room for prefix and text is secured together, so a failure cannot leave a length without its
    // bytes. "Hi" becomes 00 02 48 69, and an empty string just 00 00.
    if (!CheckAndAllocateMore(2 + n))
    {
        return false;
    }
    WriteUShort(static_cast<std::uint16_t>(n));
    WriteByteArray(reinterpret_cast<const std::uint8_t*>(utf8.data()), 0, n);
    return true;
}

// The prefix counts UTF-16 units, not bytes or characters, so a surrogate pair counts as 2. "Hi"
// becomes 00 02 48 00 69 00.
bool NetBuffer::WriteStringQuick(std::u16string_view text)
{
    if (text.size() > 0xFFFF)
    {
        Logger::LogError(
            fmt::format("[NetBuffer](WriteStringQuick)String too long: {} units, ProtocolID:{:04x}",
                        text.size(), static_cast<std::uint32_t>(m_ProtocolID)));
        return false;
    }
    const auto n = static_cast<std::int32_t>(text.size());
    std::uint8_t* p = WritePointer(2 + 2 * n);
    if (p == nullptr)
    {
        return false;
    }
    Core::StoreBE(p, static_cast<std::uint16_t>(n));
    p += 2;
    for (char16_t unit : text)
    {
        Core::StoreLE(p, static_cast<std::uint16_t>(unit));
        p += 2;
    }
    return true;
}

void NetBuffer::WriteBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    {
        Logger::LogError("[NetBuffer](WriteBytes)Byte array too large");
        return;
    }
    const auto n = static_cast<std::int32_t>(bytes.size());
    // The sum is 64-bit because 4 plus the largest allowed n would overflow an int32.
    if (!CheckAndAllocateMore(std::int64_t{4} + n))
    {
        return;
    }
    WriteInt(n);
    WriteByteArray(bytes);
}

void NetBuffer::WriteBytes(const std::optional<std::vector<std::uint8_t>>& bytes)
{
    if (!bytes)
    {
        // A missing array looks the same as an empty one on the wire, and ReadBytes returns
        // nullopt for both.
        WriteInt(0);
        return;
    }
    WriteBytes(std::span<const std::uint8_t>(*bytes));
}

void NetBuffer::WriteByteArray(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    {
        Logger::LogError("[NetBuffer](WriteByteArray)Byte array too large");
        return;
    }
    WriteByteArray(bytes.data(), 0, static_cast<std::int32_t>(bytes.size()));
}

void NetBuffer::WriteByteArray(const std::uint8_t* bytes, std::int32_t offset, std::int32_t count)
{
    if (bytes == nullptr || count <= 0 || offset < 0)
    {
        return;
    }
    if (std::uint8_t* p = WritePointer(count))
    {
        std::memcpy(p, bytes + offset, static_cast<std::size_t>(count));
    }
}

void NetBuffer::QuickWriteByteArray(const void* pointer, std::int32_t length)
{
    WriteByteArray(static_cast<const std::uint8_t*>(pointer), 0, length);
}

void NetBuffer::WriteStream(const MemoryStream& stream)
{
    // Takes the stream's whole content, whatever its position, and adds no length prefix.
    WriteByteArray(stream.Bytes());
}

void NetBuffer::WritePosAngle(float x, float y, float z, float angle)
{
    // The largest form is 1 flag byte, 4 for x, 1 for the sign of y, 4 for y, 4 for z and 1 for
    // the angle: 15 in all.
    if (!CheckAndAllocateMore(15))
    {
        return;
    }
    // The flags are known only after the fields are written, so a zero byte holds their place and
    // is overwritten at the end.
    const std::int32_t flagIndex = m_WriteIndex + 1;
    WriteUByte(0);
    const float a = NetUtility::Repeat(180.0f - angle, 360.0f);
    std::uint8_t flags = 0;

    // One field in 4, 2 or 1 bytes (width code 3, 2, 1 at `shift` in the flags). A negative
    // value takes the 1-byte form, as the format has it.
    auto writeField = [this, &flags](std::int64_t value, int shift)
    {
        unsigned code = 1;
        if (value > 65535)
        {
            WriteUInt(static_cast<std::uint32_t>(value));
            code = 3;
        }
        else if (value >= 256)
        {
            WriteUShort(static_cast<std::uint16_t>(value));
            code = 2;
        }
        else
        {
            WriteUByte(static_cast<std::uint8_t>(value & 0xFF));
        }
        flags = static_cast<std::uint8_t>(flags | (code << shift));
    };

    // For x 100, y -2.5 and z 7000 the scaled values are 1000, 250 with sign byte 0xFF, and 70000.
    // They take 2, 1 and 4 bytes, giving the flags 0x80 | 0x10 | 0x0C = 0x9C before the angle
    // bits.
    writeField(TruncToInt(x * 10.0f), 6);
    const std::int32_t yi = TruncToInt(y * 100.0f);
    WriteUByte(yi < 0 ? 0xFF : 0x01);
    // Widened before negating, since the saturated minimum has no positive counterpart in int32.
    writeField(yi < 0 ? -std::int64_t{yi} : std::int64_t{yi}, 4);
    writeField(TruncToInt(z * 10.0f), 2);
    const std::int32_t ai = TruncToInt(a);
    WriteUByte(static_cast<std::uint8_t>(ai & 0xFF));
    // The angle's high bits share the flag byte: 270 is 0x10E, so 0x0E goes into the last byte and
    // 1 into the flags. Below 360 the shift gives 0 or 1 and stays clear of the width code of z.
    flags = static_cast<std::uint8_t>(flags | ((ai >> 8) & 0x3F));
    m_Buffer[static_cast<std::size_t>(flagIndex)] = flags;
}

void NetBuffer::WriteIntDegree(std::int32_t degree)
{
    std::int64_t d = degree;
    if (d < 0)
    {
        // Lifts a negative angle above zero first, because % keeps the sign: -30 becomes 330, and
        // -360 becomes 360, which the modulo turns into 0.
        d += (-d / 360) * 360 + 360;
    }
    d %= 360;
    if (d >= 128)
    {
        // The top bit marks the two-byte form: 300 is written as 81 2C and 200 as 80 C8, while 100
        // fits in the single byte 64.
        WriteUByte(static_cast<std::uint8_t>(0x80 | (d >> 8)));
        WriteUByte(static_cast<std::uint8_t>(d & 0xFF));
    }
    else
    {
        WriteUByte(static_cast<std::uint8_t>(d));
    }
}

// ---- readers ---------------------------------------------------------------------------------

bool NetBuffer::CanRead(std::int32_t count, ReadOp op) const
{
    // Both indexes name the last byte used, so their difference is the unread count. On failure
    // the readers return before moving m_ReadIndex.
    if (std::int64_t{m_WriteIndex} - m_ReadIndex >= count)
    {
        return true;
    }
    Logger::LogError(fmt::format("[NetBuffer]({})数组越界 ProtocolID:{:04x} SnapShotID:{}",
                                 ReadOpName(static_cast<std::uint8_t>(op)),
                                 static_cast<std::uint32_t>(m_ProtocolID), m_SnapShotID));
    return false;
}

std::uint8_t NetBuffer::ReadUByte()
{
    if (!CanRead(1, ReadOp::Byte))
    {
        return 0;
    }
    return m_Buffer[static_cast<std::size_t>(++m_ReadIndex)];
}

std::int8_t NetBuffer::ReadByte()
{
    if (!CanRead(1, ReadOp::Byte))
    {
        return 0;
    }
    return static_cast<std::int8_t>(m_Buffer[static_cast<std::size_t>(++m_ReadIndex)]);
}

bool NetBuffer::ReadBool()
{
    if (!CanRead(1, ReadOp::Bool))
    {
        return false;
    }
    return m_Buffer[static_cast<std::size_t>(++m_ReadIndex)] != 0;
}

char16_t NetBuffer::ReadChar()
{
    if (!CanRead(1, ReadOp::Char))
    {
        return 0;
    }
    return static_cast<char16_t>(m_Buffer[static_cast<std::size_t>(++m_ReadIndex)]);
}

namespace
{
// Does no bounds check of its own; the caller must have passed CanRead for these bytes.
template <class U> U TakeBE(const std::uint8_t* buffer, std::int32_t& readIndex)
{
    const U v = Core::LoadBE<U>(buffer + readIndex + 1);
    readIndex += static_cast<std::int32_t>(sizeof(U));
    return v;
}
template <class U> U TakeLE(const std::uint8_t* buffer, std::int32_t& readIndex)
{
    const U v = Core::LoadLE<U>(buffer + readIndex + 1);
    readIndex += static_cast<std::int32_t>(sizeof(U));
    return v;
}
} // namespace

std::int16_t NetBuffer::ReadShort()
{
    return static_cast<std::int16_t>(ReadUShort());
}
std::uint16_t NetBuffer::ReadUShort()
{
    if (!CanRead(2, ReadOp::Short))
    {
        return 0;
    }
    return TakeBE<std::uint16_t>(m_Buffer.get(), m_ReadIndex);
}
std::int32_t NetBuffer::ReadInt()
{
    return static_cast<std::int32_t>(ReadUInt());
}
std::uint32_t NetBuffer::ReadUInt()
{
    if (!CanRead(4, ReadOp::Int32))
    {
        return 0;
    }
    return TakeBE<std::uint32_t>(m_Buffer.get(), m_ReadIndex);
}
std::int64_t NetBuffer::ReadInt64()
{
    return static_cast<std::int64_t>(ReadUInt64());
}
std::uint64_t NetBuffer::ReadUInt64()
{
    if (!CanRead(8, ReadOp::Long))
    {
        return 0;
    }
    return TakeBE<std::uint64_t>(m_Buffer.get(), m_ReadIndex);
}
float NetBuffer::ReadFloat()
{
    if (!CanRead(4, ReadOp::Float))
    {
        return 0.0f;
    }
    return std::bit_cast<float>(TakeLE<std::uint32_t>(m_Buffer.get(), m_ReadIndex));
}
double NetBuffer::ReadDouble()
{
    if (!CanRead(8, ReadOp::Double))
    {
        return 0.0;
    }
    return std::bit_cast<double>(TakeLE<std::uint64_t>(m_Buffer.get(), m_ReadIndex));
}

std::string NetBuffer::ReadString()
{
    const std::uint16_t n = ReadUShort();
    if (n == 0)
    {
        return {};
    }
    // The prefix is already consumed here, so when the text is cut short the read index stays just
    // behind the length.
    if (!CanRead(n, ReadOp::String))
    {
        return {};
    }
    std::string text = Detail::DecodeUtf8({m_Buffer.get() + m_ReadIndex + 1, n});
    // Advances by the encoded byte count, whatever length the decoded text has.
    m_ReadIndex += n;
    return text;
}

std::u16string NetBuffer::ReadStringQuick()
{
    const std::uint16_t n = ReadUShort();
    if (n == 0)
    {
        return {};
    }
    if (!CanRead(std::int32_t{n} * 2, ReadOp::StringQuick))
    {
        return {};
    }
    std::u16string text(n, u'\0');
    for (std::size_t i = 0; i < n; ++i)
    {
        text[i] = static_cast<char16_t>(TakeLE<std::uint16_t>(m_Buffer.get(), m_ReadIndex));
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> NetBuffer::ReadBytes()
{
    const std::int32_t n = ReadInt();
    // Zero, negative and overlong lengths all give nullopt, as does a failed ReadInt, which
    // returns 0. A length that was read stays consumed.
    if (n <= 0 || n > BodyLength())
    {
        return std::nullopt;
    }
    const std::uint8_t* start = m_Buffer.get() + m_ReadIndex + 1;
    std::vector<std::uint8_t> bytes(start, start + n);
    m_ReadIndex += n;
    return bytes;
}

// Takes the rest of the body without a length prefix and leaves nothing for later readers, so it
// must be the last read of a message.
std::vector<std::uint8_t> NetBuffer::ReadByteArray()
{
    const std::uint8_t* start = m_Buffer.get() + m_ReadIndex + 1;
    std::vector<std::uint8_t> bytes(start, start + BodyLength());
    m_ReadIndex = m_WriteIndex;
    return bytes;
}

void NetBuffer::ReadPosAngle(float& x, float& y, float& z, float& angle)
{
    const std::uint8_t f = ReadUByte();
    auto readField = [this](unsigned code) -> std::int32_t
    {
        if (code == 3)
        {
            return ReadInt();
        }
        if (code == 2)
        {
            return ReadUShort();
        }
        return ReadUByte();
    };
    // Must follow the order of WritePosAngle: x, sign, y, z, angle. With flags 0x9C the codes are
    // 2, 1 and 3, so x is read from 2 bytes, y from 1 and z from 4.
    const std::int32_t xi = readField(f >> 6);
    // Read as signed, so 0xFF gives -1 and 0x01 gives 1, ready to multiply y.
    const auto s = static_cast<float>(ReadByte());
    const std::int32_t yi = readField((f >> 4) & 3);
    const std::int32_t zi = readField((f >> 2) & 3);
    const std::uint8_t l = ReadUByte();
    x = static_cast<float>(xi) * 0.1f;
    y = static_cast<float>(yi) * 0.01f * s;
    z = static_cast<float>(zi) * 0.1f;
    angle = NetUtility::Repeat(180.0f - static_cast<float>(((f & 0x03) << 8) | l), 360.0f);
}

std::int32_t NetBuffer::ReadIntDegree()
{
    const std::uint8_t b = ReadUByte();
    if ((b & 0x80) != 0)
    {
        // Undoes the two-byte form: 81 2C gives (1 << 8) | 44 = 300. If the second byte is
        // missing, ReadUByte logs and contributes 0.
        return ((b & 0x01) << 8) | ReadUByte();
    }
    return b;
}

} // namespace Keldra::Net

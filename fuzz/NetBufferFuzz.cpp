// NetBuffer readers and CircularBuffer: the input is a body; its first byte picks the readers.

#include "FuzzSupport.h"

#include "keldra/net/CircularBuffer.h"
#include "keldra/net/NetBuffer.h"
#include "keldra/net/NetHeader.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>

using namespace Keldra::Net;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Keldra::Fuzz::InstallQuietHost();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
    {
        return 0;
    }
    // The first two bytes form a little-endian start value. Bytes 16 and 0 give 16, and 16 % 14 =
    // 2 makes ReadShort the first reader.
    std::uint32_t program = data[0] | (static_cast<std::uint32_t>(data[1]) << 8);
    NetBuffer b;
    b.SetProtocolID(program, -1);
    b.WriteByteArray(data + 2, 0, static_cast<std::int32_t>(size - 2));
    // The cap of 64 steps ends the loop even if the readers consume little of a long body.
    for (int step = 0; step < 64 && b.BodyLength() > 0; ++step)
    {
        switch (program % 14)
        {
        case 0: b.ReadUByte(); break;
        case 1: b.ReadBool(); break;
        case 2: b.ReadShort(); break;
        case 3: b.ReadInt(); break;
        case 4: b.ReadInt64(); break;
        case 5: b.ReadFloat(); break;
        case 6: b.ReadDouble(); break;
        case 7: b.ReadString(); break;
        case 8: b.ReadStringQuick(); break;
        case 9: b.ReadBytes(); break;
        case 10: { float x, y, z, a; b.ReadPosAngle(x, y, z, a); break; }
        case 11: b.ReadIntDegree(); break;
        case 12: b.ReadChar(); break;
        default: b.ReadByteArray(); break;
        }
        // The next choice mixes the quotient with a byte of the body: program 16 and byte 3 give 1
        // + 21 = 22, and 22 % 14 = 8 picks ReadStringQuick. The body may already be empty here, as
        // its length is only tested at the top of the loop.
        program = program / 14 + b.ReadUByte() * 7u;
    }
    // The header codec on arbitrary bytes.
    NetHeader42 header;
    const std::span<const std::uint8_t> all(data, size);
    header.GetBodyLength(all);
    header.GetProtocolID(all);

    // The chunked stream: write the input in uneven pieces, read it back, compare.
    CircularBuffer stream;
    std::size_t written = 0;
    // Starts between 1 and 256, then moves within 1 to 3001. A first byte of 0 gives pieces of 1,
    // 8, 57, 400 and 2801 bytes.
    std::size_t piece = 1 + data[0] % 3000;
    while (written < size)
    {
        const std::size_t n = size - written < piece ? size - written : piece;
        stream.Write(all, static_cast<std::int32_t>(written), static_cast<std::int32_t>(n));
        written += n;
        piece = piece * 7 % 3001 + 1;
    }
    std::vector<std::uint8_t> back(size);
    std::size_t read = 0;
    while (read < size)
    {
        // Reads take at most 1500 bytes, so their boundaries differ from those of the writes.
        const std::int32_t got = stream.Read(back, static_cast<std::int32_t>(read), static_cast<std::int32_t>(size - read < 1500 ? size - read : 1500));
        // Without progress this loop would never end, so an empty read counts as a failure while
        // bytes are still owed.
        if (got <= 0)
        {
            __builtin_trap();
        }
        read += static_cast<std::size_t>(got);
    }
    if (back != std::vector<std::uint8_t>(data, data + size) || stream.Length() != 0)
    {
        __builtin_trap();
    }
    return 0;
}

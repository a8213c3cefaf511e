/*
 * Gives the boot tests one shared way to read and write raw files, turn hex text into bytes and
 * obtain a fixed XOR key.
 */
#pragma once
// Helpers shared by the boot tests: fixture files, temporary roots, test keys.

#include "keldra/boot/CryptoErrors.h"
#include "support/HostFixture.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace Keldra::Testing
{

inline std::filesystem::path BootFixture(std::string_view name)
{
    return std::filesystem::path(KELDRA_BOOT_FIXTURES) / name;
}

inline Core::Bytes ReadBytes(const std::filesystem::path& path)
{
    // A missing or unreadable file gives an empty result, not an error.
    std::ifstream in(path, std::ios::binary);
    return Core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::filesystem::path& path, const Core::Bytes& bytes)
{
    // Creates missing parent directories; an existing file is replaced.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Core::Bytes FromHex(std::string_view hex)
{
    Core::Bytes out;
    // Reads two digits at a time, so "f0e1" gives F0 and E1. An odd last digit is dropped, and
    // text that does not start with a hex digit makes stoi throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

/// A 256-byte XOR key for tests: byte i is (i * 7 + 3) mod 256.
inline Core::Bytes TestXorKey()
{
    // Since 7 is odd, all 256 bytes differ, so a wrong key offset shows up.
    Core::Bytes key(256);
    for (std::size_t i = 0; i < key.size(); ++i)
    {
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    }
    return key;
}

} // namespace Keldra::Testing

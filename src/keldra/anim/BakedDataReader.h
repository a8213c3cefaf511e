#pragma once
/// @file BakedDataReader.h
/// @brief Bounded little-endian reader of the baked animation and bone track files.
///
/// The files are downloaded assets: every count and length is checked against the bytes that
/// remain before anything is allocated, and any short read fails with the byte offset where it
/// happened.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

namespace Keldra::ObjectSystem
{

/// A malformed baked file: what is wrong and the byte offset where it was found.
class BakedFormatError : public std::runtime_error
{
public:
    BakedFormatError(const std::string& what, std::size_t offset);
    std::size_t Offset() const noexcept { return m_Offset; }
    /// The reason without the offset.
    const std::string& Reason() const noexcept { return m_Reason; }

private:
    std::string m_Reason;
    std::size_t m_Offset;
};

/// Reads from a byte span; never reads past its end. Throws `BakedFormatError`.
class BakedDataReader
{
public:
    explicit BakedDataReader(std::span<const std::uint8_t> bytes) noexcept : m_Bytes(bytes) {}

    std::size_t Position() const noexcept { return m_Position; }
    std::size_t Remaining() const noexcept { return m_Bytes.size() - m_Position; }
    bool AtEnd() const noexcept { return m_Position == m_Bytes.size(); }

    std::int32_t ReadInt32(const char* what);
    float ReadFloat(const char* what);
    bool ReadBool(const char* what);
    /// A 7-bit length prefix (at most 5 bytes, not negative) and that many bytes.
    std::string ReadString(const char* what);
    /// A count or length that must not be negative and whose `elementBytes`-sized elements must
    /// fit into the bytes that remain.
    std::int32_t ReadCount(const char* what, std::size_t elementBytes);
    /// The next `length` bytes, not copied.
    std::span<const std::uint8_t> ReadBytes(std::size_t length, const char* what);
    void Skip(std::size_t length, const char* what);

    [[noreturn]] void Fail(const std::string& reason) const;
    [[noreturn]] void FailAt(const std::string& reason, std::size_t offset) const;

private:
    void Need(std::size_t length, const char* what) const;

    std::span<const std::uint8_t> m_Bytes;
    std::size_t m_Position = 0;
};

} // namespace Keldra::ObjectSystem

#pragma once
/// @file ToolSupport.h
/// @brief What the tools share besides the command line: the meaning of disconnect codes, OS error
/// names, bounded file reads and a one-line progress display.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Tools
{

/// What a disconnect code means on `transport` ("tcp", "udp", "kcp", "ws"): the client's own
/// codes (0, 101-106 on KCP, 201-203), a WebSocket close code (1000-4999 on ws) or an OS error
/// number (its name and text). Such as "k_TcpReceiveZeroBytes: the peer closed the connection, a
/// receive returned no bytes" or "ECONNRESET: Connection reset by peer, a system socket error".
std::string DisconnectMeaning(std::string_view transport, std::int32_t code);

/// "<code> (<meaning>)".
std::string DescribeDisconnect(std::string_view transport, std::int32_t code);

/// The code table for `--help` and the README (one line per code, indented by two spaces).
std::string DisconnectCodesHelp();

/// "ECONNRESET (Connection reset by peer)" for an errno value; "error N" when unknown.
std::string ErrnoText(int error);

/// A whole regular file of at most `cap` bytes, or why not (the error names the file, the reason
/// and, for a file too large, the cap). Refuses devices, pipes and directories before reading.
struct BoundedRead
{
    std::optional<std::vector<std::uint8_t>> bytes;
    std::string error;
};
BoundedRead ReadBoundedFile(const std::filesystem::path& path, std::uint64_t cap, std::string_view what);

/// "12.3 MiB" style size.
std::string ByteSize(std::uint64_t bytes);

/// Writes all of `content` to `fd`, retrying short and interrupted writes. Returns 0 or the errno
/// of the failed write.
int WriteAll(int fd, std::string_view content);

/// Writes `content` to `path` through a temporary file next to it and a rename, so a failed write
/// leaves no partial file. Returns the error ("cannot write X: <reason>") or empty.
std::string WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                bool privateFile);

/// One status line rewritten in place on a terminal (carriage return, clear to end of line);
/// silent when the stream is not a terminal or when switched off.
class ProgressLine
{
public:
    ProgressLine(std::FILE* stream, bool enabled);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool Active() const noexcept { return m_Active; }
    /// Shows `text` (cut to the terminal width).
    void Show(const std::string& text);
    /// Removes the line.
    void Clear();

private:
    std::FILE* m_Stream;
    bool m_Active;
    bool m_Shown = false;
};

} // namespace Keldra::Tools

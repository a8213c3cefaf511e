/*
 * Puts error codes and sizes into words, and does file and terminal work directly on POSIX calls.
 * The constant tables supply the wording of disconnect messages, and the client and reliable-UDP
 * rows also supply the help text, so an edited row changes both. File functions report failure as
 * text or an errno value and close their descriptor on each return after a successful open. The
 * progress display has one flag fixed at construction and one that records whether there is text
 * to erase.
 */
#include "common/ToolSupport.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Keldra::Tools
{
namespace
{

// Holds pointers to string literals, which live for the whole run, so the tables can be constexpr.
struct CodeInfo
{
    std::int32_t code;
    const char* name;
    const char* meaning;
};

// The client's own codes (NetErrorCode).
constexpr CodeInfo k_ClientCodes[] = {
    {0, "k_Default", "closed on request, no error"},
    {201, "k_TcpConnectFail",
     "connection could not be opened: refused, unreachable, timed out, or no network"},
    {202, "k_TcpDisconnect", "connection lost while sending or receiving, or a frame did not decode"},
    {203, "k_TcpReceiveZeroBytes", "the peer closed the connection, a receive returned no bytes"},
};

// Separate from the client table because these numbers are also Linux errno values;
// DisconnectMeaning searches the rows only when the transport is "kcp".
constexpr CodeInfo k_KcpCodes[] = {
    {101, "k_KcpConnectTimeOut", "reliable-UDP handshake not finished within 10 s"},
    {102, "k_KcpInnerError", "reliable-UDP internal error"},
    {103, "k_KcpSocketError", "reliable-UDP socket operation failed"},
    {104, "k_KcpRecvTimeOut", "reliable-UDP receive time-out"},
    {105, "k_KcpSessionNotExist", "no reliable-UDP connection with that id"},
    {106, "k_KcpIDExist", "reliable-UDP id already in use"},
};

// A code without a row, such as 1004, gets a generic text chosen by its range. The help sums this
// table up in one line, so a new row does not appear there.
constexpr CodeInfo k_CloseCodes[] = {
    {1000, "normal closure", "the peer closed the WebSocket normally"},
    {1001, "going away", "the peer is shutting down or navigating away"},
    {1002, "protocol error", "the peer saw a WebSocket protocol error"},
    {1003, "unsupported data", "the peer cannot accept this kind of message"},
    {1005, "no status", "closed without a status code"},
    {1006, "abnormal closure",
     "the connection dropped without a close frame: peer gone, reset or network lost"},
    {1007, "invalid payload", "a message did not match its type"},
    {1008, "policy violation", "the peer refused a message by policy"},
    {1009, "message too big", "the peer refused a message as too large"},
    {1010, "extension required", "the server did not offer a required extension"},
    {1011, "internal error", "the server met an unexpected condition"},
    {1012, "service restart", "the server is restarting"},
    {1013, "try again later", "the server is overloaded"},
    {1015, "TLS handshake failure", "the TLS handshake failed"},
};

// Returns a pointer into `table`, or null when no row matches. If a code were listed twice, the
// first row would win.
template <std::size_t N> const CodeInfo* Lookup(const CodeInfo (&table)[N], std::int32_t code)
{
    for (const CodeInfo& info : table)
    {
        if (info.code == code)
        {
            return &info;
        }
    }
    return nullptr;
}

std::string Join(const CodeInfo& info)
{
    return std::string(info.name) + ": " + info.meaning;
}

} // namespace

// The GNU calls return untranslated text, so the wording does not follow the locale. They return
// null for an unknown number, which then appears bare.
std::string ErrnoText(int error)
{
    const char* name = ::strerrorname_np(error);
    const char* text = ::strerrordesc_np(error);
    if (name == nullptr || text == nullptr)
    {
        return "error " + std::to_string(error);
    }
    return std::string(name) + " (" + text + ")";
}

std::string DisconnectMeaning(std::string_view transport, std::int32_t code)
{
    // The order of the tests decides the meaning. Client codes win on every transport, and the
    // errno reading comes last: 104 on "tcp" gets there and reads ECONNRESET, while on "kcp" it
    // stops at k_KcpRecvTimeOut.
    if (const CodeInfo* info = Lookup(k_ClientCodes, code))
    {
        return Join(*info);
    }
    const bool reliableUdp = transport == "kcp";
    // A kcp code outside the table, such as 111, falls through to the errno test below and reads
    // ECONNREFUSED.
    if (reliableUdp)
    {
        if (const CodeInfo* info = Lookup(k_KcpCodes, code))
        {
            return Join(*info);
        }
    }
    if (transport == "ws" && code >= 1000 && code <= 4999)
    {
        if (const CodeInfo* info = Lookup(k_CloseCodes, code))
        {
            return std::string("WebSocket close, ") + Join(*info);
        }
        return code >= 3000 ? "WebSocket close code of the application or a library"
                            : "WebSocket close code (reserved)";
    }
    // The null test must come first, because building a std::string from a null pointer is
    // undefined.
    if (code > 0 && code < 200 && ::strerrorname_np(code) != nullptr)
    {
        return std::string(::strerrorname_np(code)) + ": " + ::strerrordesc_np(code) +
               ", a system socket error";
    }
    // Negative codes and those outside the ranges above end here.
    return "no known meaning on " + std::string(transport.empty() ? "this transport" : transport);
}

std::string DescribeDisconnect(std::string_view transport, std::int32_t code)
{
    return std::to_string(code) + " (" + DisconnectMeaning(transport, code) + ")";
}

std::string DisconnectCodesHelp()
{
    std::string text = "Disconnect codes (the number after \"disconnected <socket>\"):\n";
    auto add = [&text](const std::string& code, const std::string& meaning)
    {
        std::string line = "  " + code;
        // Pads the code to 9 characters so that the meanings line up, and leaves at least one
        // space after a longer one: "  0" grows from 3 to 9. The second line of the "other" entry
        // has the same 9 spaces typed in, so change both together.
        line.resize(std::max<std::size_t>(line.size() + 1, 9), ' ');
        text += line + meaning + "\n";
    };
    add("0", Join(k_ClientCodes[0]));
    for (const CodeInfo& info : k_KcpCodes)
    {
        add(std::to_string(info.code), Join(info) + " (kcp)");
    }
    // Skips row 0, which was printed first; this relies on code 0 staying at the top of the table.
    for (const CodeInfo& info : std::span(k_ClientCodes).subspan(1))
    {
        add(std::to_string(info.code), Join(info));
    }
    add("1000+", "ws: the WebSocket close code, such as 1000 normal closure, 1006 abnormal closure");
    add("other", "tcp, ws: the system's socket error number, such as 104 ECONNRESET (reset by the\n"
                 "         peer), 110 ETIMEDOUT, 111 ECONNREFUSED, 32 EPIPE");
    return text;
}

// Picks the unit from the exact count, then rounds to one decimal: 1536 gives "1.5 KiB". The
// longest result, "17179869184.0 GiB", has 17 characters and fits the buffer.
std::string ByteSize(std::uint64_t bytes)
{
    char buffer[32];
    if (bytes < 1024)
    {
        std::snprintf(buffer, sizeof buffer, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    else if (bytes < 1024ULL * 1024)
    {
        std::snprintf(buffer, sizeof buffer, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
    }
    else if (bytes < 1024ULL * 1024 * 1024)
    {
        std::snprintf(buffer, sizeof buffer, "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    }
    else
    {
        std::snprintf(buffer, sizeof buffer, "%.1f GiB",
                      static_cast<double>(bytes) / (1024.0 * 1024.0 * 1024.0));
    }
    return buffer;
}

// Sets either `bytes` or `error`, not both. An empty file succeeds with an empty vector, so
// callers must test the optional and not the size.
BoundedRead ReadBoundedFile(const std::filesystem::path& path, std::uint64_t cap, std::string_view what)
{
    BoundedRead result;
    const std::string name = std::string(what) + " " + path.string();
    // Non-blocking open: a FIFO must not hang the open; the flag is dropped for the reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        result.error = "cannot read " + name + ": " + std::strerror(errno);
        return result;
    }
    struct stat info
    {
    };
    // Asks the open descriptor, not the path, so type and size belong to the file being read even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0)
    {
        result.error = "cannot read " + name + ": " + std::strerror(errno);
        ::close(fd);
        return result;
    }
    if (!S_ISREG(info.st_mode))
    {
        result.error = "cannot read " + name + ": not a regular file (" +
                       (S_ISDIR(info.st_mode)    ? "a directory"
                        : S_ISCHR(info.st_mode)  ? "a character device"
                        : S_ISBLK(info.st_mode)  ? "a block device"
                        : S_ISFIFO(info.st_mode) ? "a pipe"
                                                 : "a special file") +
                       ")";
        ::close(fd);
        return result;
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Comes before the allocation, so `cap` also limits the memory taken. A size equal to `cap`
    // passes.
    if (size > cap)
    {
        result.error = "cannot read " + name + ": it holds " + ByteSize(size) + ", more than the " +
                       ByteSize(cap) + " accepted";
        ::close(fd);
        return result;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    for (;;)
    {
        // A full buffer does not prove the end of the file. For 1000 bytes and a cap of 4096, the
        // buffer fills, grows to min(4096, 66536) = 4096, and the next read returns 0 and ends the
        // loop.
        if (done == bytes.size())
        {
            // A file that grows while it is read is read up to the cap, never beyond.
            if (bytes.size() >= cap)
            {
                // The buffer may not grow past the cap, so one byte read aside tells a file of
                // exactly `cap` bytes from a longer one.
                std::uint8_t probe = 0;
                if (::read(fd, &probe, 1) > 0)
                {
                    result.error =
                        "cannot read " + name + ": it grew beyond the " + ByteSize(cap) + " accepted";
                    ::close(fd);
                    return result;
                }
                break;
            }
            bytes.resize(std::min<std::uint64_t>(cap, bytes.size() + 65536));
        }
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0)
        {
            result.error = "cannot read " + name + ": " + std::strerror(errno);
            ::close(fd);
            return result;
        }
        if (n == 0)
        {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // Cuts off the part never filled, left by the last growth or by a file that shrank after
    // fstat.
    bytes.resize(done);
    result.bytes = std::move(bytes);
    return result;
}

int WriteAll(int fd, std::string_view content)
{
    std::size_t done = 0;
    while (done < content.size())
    {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            // A write that returns 0 sets no errno, so EIO is reported; trying again might never
            // end.
            return n < 0 ? errno : EIO;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

std::string WriteFileAtomically(const std::filesystem::path& path, std::string_view content, bool privateFile)
{
    // Same directory as the target, because rename cannot cross file systems. The process id keeps
    // two processes writing one path from sharing the temporary file.
    const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
    const int fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, privateFile ? 0600 : 0644);
    if (fd < 0)
    {
        // Saved first, since building the text may change errno.
        const int error = errno;
        std::string text = "cannot write " + path.string() + ": " + std::strerror(error);
        if (error == ENOENT)
        {
            text += " (the directory " + path.parent_path().string() + " does not exist)";
        }
        return text;
    }
    if (const int error = WriteAll(fd, content); error != 0)
    {
        const std::string text = "cannot write " + path.string() + ": " + std::strerror(error);
        ::close(fd);
        ::unlink(temporary.c_str());
        return text;
    }
    // close goes before the rename because it can still report a write error. On failure an
    // earlier file at `path` keeps its content.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
    {
        const std::string text = "cannot write " + path.string() + ": " + std::strerror(errno);
        ::unlink(temporary.c_str());
        return text;
    }
    return {};
}

// The stream is not owned and must outlive this object, since the destructor may write to it. With
// `enabled` false the stream is not touched.
ProgressLine::ProgressLine(std::FILE* stream, bool enabled)
    : m_Stream(stream), m_Active(enabled && ::isatty(::fileno(stream)) == 1)
{
}

ProgressLine::~ProgressLine()
{
    Clear();
}

void ProgressLine::Show(const std::string& text)
{
    if (!m_Active)
    {
        return;
    }
    winsize size{};
    std::size_t width = 80;
    if (::ioctl(::fileno(m_Stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 1)
    {
        width = size.ws_col;
    }
    // Stays one column short of the width, because a wrapped line could not be erased by a
    // carriage return. At 80 columns, 79 bytes pass whole and 100 are cut to 79.
    const std::string line = text.size() < width ? text : text.substr(0, width - 1);
    std::fprintf(m_Stream, "\r\033[K%s", line.c_str());
    std::fflush(m_Stream);
    m_Shown = true;
}

void ProgressLine::Clear()
{
    // `m_Shown` makes a second call, or the destructor after a call, print nothing.
    if (m_Active && m_Shown)
    {
        std::fputs("\r\033[K", m_Stream);
        std::fflush(m_Stream);
        m_Shown = false;
    }
}

} // namespace Keldra::Tools

/*
 * Implements file access on std::filesystem and standard streams, turning failures into false or
 * nothing through error_code overloads and stream state. Reads share ReadWhole and writes share
 * WriteWhole, while the deleting calls examine the path itself without following a link. Packaged
 * assets go through ReadWhole too, either at once or inside a task posted to the frame loop,
 * depending on the application's platform.
 */
#include "keldra/platform/io/headless/HeadlessFileSystem.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace Keldra::Platform
{
namespace fs = std::filesystem;

namespace
{

/// Reads the whole file; on failure nothing, with the reason in `error` when given.
template <class Container>
std::optional<Container> ReadWhole(const fs::path& path, std::string* error = nullptr)
{
    auto fail = [error](std::error_code reason) -> std::optional<Container>
    {
        if (error != nullptr)
        {
            *error = reason.message();
        }
        return std::nullopt;
    };
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec)
    {
        return fail(ec);
    }
    // Directories are turned away before the open because on Linux a stream can open one and fail
    // only when reading.
    if (fs::is_directory(status))
    {
        return fail(std::make_error_code(std::errc::is_a_directory));
    }
    if (!fs::is_regular_file(status))
    {
        return fail(std::make_error_code(std::errc::invalid_argument));
    }
    // Cleared so that an old errno value is not reported as the reason for this open; if it is
    // still 0 afterwards, EIO stands in.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        return fail(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    }
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    in.seekg(0, std::ios::beg);
    Container content;
    // An empty file skips the read and returns an empty container, which the caller can tell apart
    // from nothing.
    if (size > 0)
    {
        content.resize(static_cast<std::size_t>(size));
        in.read(reinterpret_cast<char*>(content.data()), static_cast<std::streamsize>(size));
        // A file that shrank after its size was taken ends the read early and is reported as an
        // I/O error, not as short content.
        if (!in)
        {
            return fail(std::make_error_code(std::errc::io_error));
        }
    }
    return content;
}

// Opening truncates the file at once, so a failed write can leave it empty or partial; the old
// content is not kept.
bool WriteWhole(const fs::path& path, const void* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
    {
        return false;
    }
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Pushes out the stream's buffer so that a write error shows in the state returned below.
    out.flush();
    return static_cast<bool>(out);
}

/// Removes everything inside `dir` without entering symbolic links.
bool RemoveContents(const fs::path& dir)
{
    std::error_code ec;
    bool ok = true;
    std::vector<fs::path> entries;
    // Paths are collected before anything is deleted, since changing a directory during iteration
    // leaves it unspecified what the iterator still sees.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    {
        entries.push_back(it->path());
    }
    if (ec)
    {
        return false;
    }
    for (const auto& entry : entries)
    {
        // Reports a link to a directory as a link, so the recursion below does not enter it.
        const auto status = fs::symlink_status(entry, ec);
        if (ec)
        {
            ok = false;
            continue;
        }
        if (fs::is_directory(status))
        {
            // The recursive call is on the left of && so that it runs even after an earlier
            // failure; one stubborn entry does not stop the others from being deleted.
            ok = RemoveContents(entry) && ok;
        }
        fs::remove(entry, ec); // a link is removed as a link
        ok = ok && !ec;
    }
    return ok;
}

} // namespace

HeadlessFileSystem::HeadlessFileSystem(std::shared_ptr<const IApplication> application,
                                       std::shared_ptr<IFrameLoop> loop)
    : m_Application(std::move(application)), m_Loop(loop)
{
}

bool HeadlessFileSystem::FileExists(const fs::path& path) const
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

bool HeadlessFileSystem::DirectoryExists(const fs::path& path) const
{
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::optional<ByteBuffer> HeadlessFileSystem::ReadBytes(const fs::path& path) const
{
    return ReadWhole<ByteBuffer>(path);
}

std::optional<std::string> HeadlessFileSystem::ReadText(const fs::path& path) const
{
    return ReadWhole<std::string>(path);
}

bool HeadlessFileSystem::WriteBytes(const fs::path& path, std::span<const std::uint8_t> bytes)
{
    return WriteWhole(path, bytes.data(), bytes.size());
}

bool HeadlessFileSystem::WriteText(const fs::path& path, std::string_view text)
{
    return WriteWhole(path, text.data(), text.size());
}

bool HeadlessFileSystem::DeleteFile(const fs::path& path)
{
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_directory(status))
    {
        return false;
    }
    return fs::remove(path, ec) && !ec;
}

bool HeadlessFileSystem::CreateDirectory(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    // Asks for the final state because create_directories also returns false when the directory
    // was already there.
    return fs::is_directory(path, ec);
}

bool HeadlessFileSystem::DeleteDirectory(const fs::path& path, bool recursive)
{
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::is_directory(status))
    {
        return false; // absent, a file, or a link to a directory: never followed
    }
    if (recursive && !RemoveContents(path))
    {
        return false;
    }
    // Without recursive, a directory that still has entries makes remove fail, so the result is
    // false and nothing is lost.
    return fs::remove(path, ec) && !ec;
}

void HeadlessFileSystem::ReadPackagedAsset(const fs::path& path, PackagedAssetCallback callback)
{
    if (!callback)
    {
        return;
    }
    // The loop is held weakly; if it is already gone, the asset is read and delivered inside this
    // call on any platform.
    auto loop = m_Loop.lock();
    const PlatformKind platform = m_Application->GetPlatform();
    if ((platform == PlatformKind::Android || platform == PlatformKind::Browser) && loop)
    {
        // The task captures no this, so it does not depend on the file system object's lifetime.
        // The file is read when the task runs and shows its content at that time.
        loop->Post(
            [path, callback = std::move(callback)]() mutable
            {
                std::string error;
                std::optional<ByteBuffer> content = ReadWhole<ByteBuffer>(path, &error);
                callback(std::move(content), error);
            });
        return;
    }
    std::string error;
    std::optional<ByteBuffer> content = ReadWhole<ByteBuffer>(path, &error);
    callback(std::move(content), error);
}

} // namespace Keldra::Platform

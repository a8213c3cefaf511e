#pragma once
/// @file FileSystem.h
/// @brief Files and directories, and the packaged-asset read.

#include "keldra/platform/Host.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Keldra::Platform
{

using ByteBuffer = std::vector<std::uint8_t>;

/// Receives the content of a packaged asset, or nothing and the failure's text (for example the
/// system's error message) when it could not be read. The text is empty on success and valid only
/// during the call.
using PackagedAssetCallback = std::function<void(std::optional<ByteBuffer> content, std::string_view error)>;

/// The file-system facility. Failures are reported by the result (false / nothing), never thrown.
///
/// Threads: the plain file calls are safe from any thread (distinct files: safe; the same file
/// from two threads: the caller orders them). `ReadPackagedAsset` is main-thread only and calls
/// back on the main thread.
class IFileSystem
{
public:
    static constexpr Facility k_Facility = Facility::FileSystem;
    virtual ~IFileSystem() = default;

    /// True when `path` names a regular file (following symbolic links).
    virtual bool FileExists(const std::filesystem::path& path) const = 0;
    /// True when `path` names a directory (following symbolic links).
    virtual bool DirectoryExists(const std::filesystem::path& path) const = 0;

    virtual std::optional<ByteBuffer> ReadBytes(const std::filesystem::path& path) const = 0;
    virtual std::optional<std::string> ReadText(const std::filesystem::path& path) const = 0;

    /// Replaces the file's content (creating the file, not its directory).
    virtual bool WriteBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) = 0;
    virtual bool WriteText(const std::filesystem::path& path, std::string_view text) = 0;

    /// Deletes one file (a symbolic link itself, never its target). False when nothing was deleted.
    virtual bool DeleteFile(const std::filesystem::path& path) = 0;

    /// Creates the directory and any missing parents. True when it exists afterwards.
    virtual bool CreateDirectory(const std::filesystem::path& path) = 0;

    /// Deletes a directory; with `recursive`, everything inside it first. Symbolic links inside
    /// are removed as links: their targets are never entered or touched. False when `path` is not
    /// a directory or something could not be deleted.
    virtual bool DeleteDirectory(const std::filesystem::path& path, bool recursive) = 0;

    /// Reads a packaged asset (a path below the packaged root). Where packaged assets are plain
    /// files, `callback` runs inside this call (an exception it throws reaches the caller); on
    /// Android and in a browser it runs on a later frame, on the main thread, in the frame loop's
    /// task phase (an exception it throws is logged there).
    virtual void ReadPackagedAsset(const std::filesystem::path& path, PackagedAssetCallback callback) = 0;
};

/// The current host's file system.
inline IFileSystem& FileSystem()
{
    return Service<IFileSystem>();
}

} // namespace Keldra::Platform

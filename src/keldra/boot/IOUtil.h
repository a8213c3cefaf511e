#pragma once
/// @file IOUtil.h
/// @brief Thin file-system wrapper over the host's file system, and the two asset roots.
///
/// Paths are UTF-8 strings. Threads: main thread (the cached roots are per run).

#include "keldra/boot/CryptoErrors.h"

#include <stdexcept>
#include <string>

namespace Keldra::Core
{

/// An existing file could not be read.
class FileReadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class IOUtil
{
public:
    static bool DirectoryExists(const std::string& path);
    /// Creates the directory and any missing parents.
    static bool CreateDirectory(const std::string& path);
    /// Deletes the directory with all its contents; `recursive` has no effect (the tree always
    /// goes). Symbolic links inside are removed, never followed. False when something remains.
    static bool DeleteDirectory(const std::string& path, bool recursive = true);
    static bool FileExists(const std::string& path);
    static bool FileDelete(const std::string& path);
    /// The whole file. Throws `FileReadError` when it cannot be read.
    static Bytes ReadAllBytes(const std::string& path);
    /// The whole file as UTF-8 text, a leading byte-order mark dropped. Throws `FileReadError`.
    static std::string ReadAllText(const std::string& path);

    /// The engine's persistent data path, read once per run.
    static const std::string& PersistentDataPath();
    /// The engine's packaged assets path; when that is empty, the data path + "/StreamingAssets".
    static std::string StreamingAssetsPath();
};

/// Starts a new run of the boot's per-run state: the cached persistent root and layout, and the
/// first-start answers. A process is one run; tests that simulate several starts call this.
void ResetBootRunState();

} // namespace Keldra::Core

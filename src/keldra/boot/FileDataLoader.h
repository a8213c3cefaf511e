#pragma once
/// @file FileDataLoader.h
/// @brief Reads a file from the persistent root first and the packaged root second.
///
/// Threads: main thread; callbacks run on the main thread, inside the call when the content is
/// at hand, else (packaged assets on Android and in browsers) when the platform's request
/// completes.

#include "keldra/boot/CryptoErrors.h"

#include <functional>
#include <optional>
#include <string>

namespace Keldra::Core
{

class FileDataLoader
{
public:
    using BytesCallback = std::function<void(const std::string& path, std::optional<Bytes> content)>;
    using TextCallback = std::function<void(const std::string& path, std::optional<std::string> content)>;

    /// A persistent file that exists is read at once and `callback` gets its path and content in
    /// this call; otherwise the packaged file is loaded and `callback` gets the packaged path and
    /// its content, or nothing. A read error of an existing persistent file propagates
    /// (`FileReadError`). An empty callback is logged and nothing is read.
    static void Load(const std::string& persistentPath, const std::string& streamingAssetPath,
                     BytesCallback callback);
    static void Load(const std::string& persistentPath, const std::string& streamingAssetPath,
                     TextCallback callback);

    /// The long-path form ("\\?\" + path) for a path of 260 UTF-16 units or more; shorter paths
    /// unchanged. The loaders apply it only on Windows, where that form exists.
    static std::string CheckFilePath(const std::string& filePath);
};

class StreamingAssetDataLoader
{
public:
    using BytesCallback = std::function<void(std::optional<Bytes> content)>;
    using TextCallback = std::function<void(std::optional<std::string> content)>;

    static void Load(const std::string& filePath, BytesCallback callback);
    static void Load(const std::string& filePath, TextCallback callback);
};

} // namespace Keldra::Core

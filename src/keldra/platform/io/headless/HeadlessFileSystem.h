#pragma once
/// @file HeadlessFileSystem.h
/// @brief Files on the real file system; packaged assets read as plain files (late on Android).

#include "keldra/platform/app/Application.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/io/FileSystem.h"

#include <memory>

namespace Keldra::Platform
{

/// Packaged assets are plain files here; when the application's platform kind is Android (or a
/// browser) the read is delivered through the frame loop on the next frame, as the device's
/// request would be.
///
/// Threads: as `IFileSystem`.
class HeadlessFileSystem final : public IFileSystem
{
public:
    HeadlessFileSystem(std::shared_ptr<const IApplication> application, std::shared_ptr<IFrameLoop> loop);

    bool FileExists(const std::filesystem::path& path) const override;
    bool DirectoryExists(const std::filesystem::path& path) const override;
    std::optional<ByteBuffer> ReadBytes(const std::filesystem::path& path) const override;
    std::optional<std::string> ReadText(const std::filesystem::path& path) const override;
    bool WriteBytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) override;
    bool WriteText(const std::filesystem::path& path, std::string_view text) override;
    bool DeleteFile(const std::filesystem::path& path) override;
    bool CreateDirectory(const std::filesystem::path& path) override;
    bool DeleteDirectory(const std::filesystem::path& path, bool recursive) override;
    void ReadPackagedAsset(const std::filesystem::path& path, PackagedAssetCallback callback) override;

private:
    std::shared_ptr<const IApplication> m_Application;
    std::weak_ptr<IFrameLoop> m_Loop;
};

} // namespace Keldra::Platform

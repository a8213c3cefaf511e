// Hot-update file layout, the two-root loader, the packaged-asset loader, IOUtil and the
// first-start check, with their per-run state.
#include "keldra/boot/FileDataLoader.h"
#include "keldra/boot/FirstEnterGameCheck.h"
#include "keldra/boot/HotUpdateAssemblyInfoDefine.h"
#include "keldra/boot/IOUtil.h"
#include "keldra/boot/detail/BootLog.h"
#include "keldra/platform/app/Application.h"
#include "keldra/platform/io/FileSystem.h"
#include "keldra/platform/io/PreferenceStore.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Keldra::Core
{
namespace
{

// Holds what is remembered for one run in a single object, so that replacing it resets everything
// together.
struct RunState
{
    // Empty until first asked for.
    std::optional<std::string> persistentDataPath;
    std::unique_ptr<HotUpdateAssemblyInfoDefine::Layout> layout;
    // Answers already given in this run, by key.
    std::map<std::string, bool, std::less<>> s_IsCheckedFirstTimeEnterGameMap;
    std::function<std::string()> m_GetWebGLLastUpdateTime;
};

RunState& Run()
{
    // Built on the first call, so it does not depend on the order in which static objects of other
    // source files are initialised.
    static RunState state;
    return state;
}

// The view does not own the bytes; it is valid only while the buffer lives unchanged.
std::string_view TextOf(const Bytes& bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string StripBom(std::string text)
{
    // A text that consists only of the mark becomes empty.
    if (text.starts_with("\xEF\xBB\xBF"))
    {
        text.erase(0, 3);
    }
    return text;
}

/// The path a loader reads: the long-path form exists only on Windows.
std::string ReadablePath(const std::string& path)
{
#if defined(_WIN32)
    return FileDataLoader::CheckFilePath(path);
#else
    return path;
#endif
}

// Counts the UTF-16 units the text would need, since Windows measures path lengths in them. One
// ASCII letter, one two-byte and one four-byte character take 7 bytes and give 1 + 1 + 2 = 4
// units. The input is expected to be valid UTF-8.
std::size_t Utf16Length(std::string_view text)
{
    std::size_t units = 0;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) == 0x80)
        {
            continue; // continuation byte
        }
        units += byte >= 0xF0 ? 2 : 1; // four-byte sequences are surrogate pairs
    }
    return units;
}

// On Android packaged assets sit inside the application package, and in a browser they come from
// the server, so neither can be opened as an ordinary file.
bool IsRequestPlatform()
{
    const Platform::PlatformKind kind = Platform::Application().GetPlatform();
    return kind == Platform::PlatformKind::Android || kind == Platform::PlatformKind::Browser;
}

// Expects a non-empty callback, which both public Load overloads check. On the direct path the
// callback runs before this function returns, and a file that exists but cannot be read throws
// FileReadError instead of reporting an empty result.
template <class Content>
void LoadPackaged(const std::string& filePath, std::function<void(std::optional<Content>)> callback)
{
    if (IsRequestPlatform())
    {
        Detail::BootLogInfo("[StreamingAssetDataLoader](LoadByVeyraWebRequest)SendWebRequest:[" + filePath +
                            "]");
        // The path and the callback are captured by value, because the read may finish after the
        // caller's variables are gone.
        Platform::FileSystem().ReadPackagedAsset(
            filePath,
            [filePath, callback = std::move(callback)](std::optional<Platform::ByteBuffer> body,
                                                       std::string_view error)
            {
                // Only an absent body is a failure; a body of zero bytes is passed on as empty
                // content.
                if (!body)
                {
                    Detail::BootLogError("[StreamingAssetDataLoader](LoadByVeyraWebRequest)Error:[" +
                                         std::string(error.empty() ? "Cannot read packaged asset" : error) +
                                         "], url:[" + filePath + "]");
                    callback(std::nullopt);
                    return;
                }
                if constexpr (std::is_same_v<Content, Bytes>)
                {
                    callback(std::move(*body));
                }
                else
                {
                    callback(std::string(TextOf(*body)));
                }
            });
        return;
    }
    if (IOUtil::FileExists(filePath))
    {
        // The choice is made at compile time, as the callback for one content type does not accept
        // the other.
        if constexpr (std::is_same_v<Content, Bytes>)
        {
            callback(IOUtil::ReadAllBytes(ReadablePath(filePath)));
        }
        else
        {
            callback(IOUtil::ReadAllText(ReadablePath(filePath)));
        }
        return;
    }
    Detail::BootLogError("[StreamingAssetDataLoader](Load)Invalid filePath:[" + filePath + "]");
    callback(std::nullopt);
}

// The persistent copy wins over the packaged one, so a downloaded file replaces the one shipped
// with the application. The callback also receives the path the content came from.
template <class Content>
void LoadEither(const std::string& persistentPath, const std::string& streamingAssetPath,
                std::function<void(const std::string&, std::optional<Content>)> callback)
{
    // Checked before either root is looked at, because the wrapper built below is never empty and
    // would hide a missing callback from the packaged loader's own check.
    if (!callback)
    {
        Detail::BootLogError("[FileDataLoader](Load)Invalid callback");
        return;
    }
    if (IOUtil::FileExists(persistentPath))
    {
        // The callback gets this readable form, which on Windows may carry the long-path prefix
        // and so differ from the path passed in.
        const std::string path = ReadablePath(persistentPath);
        if constexpr (std::is_same_v<Content, Bytes>)
        {
            callback(path, IOUtil::ReadAllBytes(path));
        }
        else
        {
            callback(path, IOUtil::ReadAllText(path));
        }
        return;
    }
    // The wrapper adds the path argument that the packaged loader does not supply. Naming the full
    // function type selects the overload for this content type.
    StreamingAssetDataLoader::Load(
        streamingAssetPath,
        std::function<void(std::optional<Content>)>(
            [streamingAssetPath, callback = std::move(callback)](std::optional<Content> content)
            { callback(streamingAssetPath, std::move(content)); }));
}

} // namespace

// --- IOUtil ----------------------------------------------------------------------------------

bool IOUtil::DirectoryExists(const std::string& path)
{
    return Platform::FileSystem().DirectoryExists(path);
}
bool IOUtil::CreateDirectory(const std::string& path)
{
    return Platform::FileSystem().CreateDirectory(path);
}
bool IOUtil::DeleteDirectory(const std::string& path, bool /*recursive*/)
{
    // The caller's flag has no effect: the file system is given true whatever was passed.
    return Platform::FileSystem().DeleteDirectory(path, true);
}
bool IOUtil::FileExists(const std::string& path)
{
    return Platform::FileSystem().FileExists(path);
}
bool IOUtil::FileDelete(const std::string& path)
{
    return Platform::FileSystem().DeleteFile(path);
}

Bytes IOUtil::ReadAllBytes(const std::string& path)
{
    std::optional<Platform::ByteBuffer> bytes = Platform::FileSystem().ReadBytes(path);
    // A failed read becomes an exception here, so callers get a buffer only when the read
    // succeeded.
    if (!bytes)
    {
        throw FileReadError("cannot read file " + path);
    }
    return std::move(*bytes);
}

std::string IOUtil::ReadAllText(const std::string& path)
{
    std::optional<std::string> text = Platform::FileSystem().ReadText(path);
    if (!text)
    {
        throw FileReadError("cannot read file " + path);
    }
    // The mark is removed here, so callers such as parsers do not meet it at the start of the
    // text.
    return StripBom(std::move(*text));
}

const std::string& IOUtil::PersistentDataPath()
{
    RunState& run = Run();
    // The platform is asked once per run. The returned reference points into the run state and
    // must not be kept across ResetBootRunState.
    if (!run.persistentDataPath)
    {
        run.persistentDataPath = Platform::Application().PersistentDataPath().string();
    }
    return *run.persistentDataPath;
}

std::string IOUtil::StreamingAssetsPath()
{
    const Platform::ApplicationInfo info = Platform::Application().Info();
    // A path set by the platform takes precedence; otherwise it is derived from the data path, so
    // "/app/data" gives "/app/data/StreamingAssets".
    if (!info.streamingAssetsPath.empty())
    {
        return info.streamingAssetsPath.string();
    }
    return info.dataPath.string() + "/StreamingAssets";
}

void ResetBootRunState()
{
    // Drops the cached paths, the layout, the first-start answers and the update-time provider.
    // Versions already written to the preferences stay, so a key answered true before is answered
    // false afterwards if the version is unchanged.
    Run() = RunState{};
}

// --- HotUpdateAssemblyInfoDefine -------------------------------------------------------------

std::string HotUpdateAssemblyInfoDefine::Join(std::string_view a, std::string_view b)
{
    // The path operator inserts a separator only where one is needed. An absolute `b` replaces `a`
    // altogether, so pass relative names as the second part.
    return (std::filesystem::path(a) / std::filesystem::path(b)).string();
}

// Members are initialised in the order of their declaration, and the later paths are built from
// the two root paths, so those two must stay declared first. With the persistent root "/data", the
// root path is "/data/Assemblies" and the info file is
// "/data/Assemblies/hotUpdateAssemblyInfo.json". The relative paths start at "Assemblies" and
// contain neither root.
HotUpdateAssemblyInfoDefine::Layout::Layout(const std::string& persistentRoot,
                                            const std::string& packagedRoot)
    : k_StreamingAssetRootPath(Join(packagedRoot, k_RootDirectory)),
      k_PersistentRootPath(Join(persistentRoot, k_RootDirectory)),
      k_AssemblyInfoStreamingAssetPath(Join(k_StreamingAssetRootPath, k_FileName)),
      k_AssemblyInfoPersistentPath(Join(k_PersistentRootPath, k_FileName)),
      k_HotUpdateAssemblyRelativePath(Join(k_RootDirectory, k_HotUpdateAssemblyDirectoryName)),
      k_HotUpdateAssemblyRelativePath_SPack(Join(k_RootDirectory, k_HotUpdateAssemblyDirectoryName_SPack)),
      k_AOTMetadataAssemblyRelativePath(Join(k_RootDirectory, k_AOTMetadataAssemblyDirectoryName)),
      k_HotUpdateAssemblyStreamingAssetPath(Join(k_StreamingAssetRootPath, k_HotUpdateAssemblyDirectoryName)),
      k_HotUpdateAssemblyPersistentPath(Join(k_PersistentRootPath, k_HotUpdateAssemblyDirectoryName)),
      k_AOTMetadataAssemblyStreamingAssetPath(
          Join(k_StreamingAssetRootPath, k_AOTMetadataAssemblyDirectoryName)),
      k_AOTMetadataAssemblyPersistentPath(Join(k_PersistentRootPath, k_AOTMetadataAssemblyDirectoryName))
{
}

const HotUpdateAssemblyInfoDefine::Layout& HotUpdateAssemblyInfoDefine::Current()
{
    RunState& run = Run();
    // Both roots are read only when the layout is built; a later change to them shows only after
    // ResetBootRunState. That call also ends the life of the returned reference.
    if (!run.layout)
    {
        run.layout = std::make_unique<Layout>(IOUtil::PersistentDataPath(), IOUtil::StreamingAssetsPath());
    }
    return *run.layout;
}

std::string HotUpdateAssemblyInfoDefine::GetAssemblyInfoPersistentPath(bool autoCreateDirectory)
{
    const Layout& layout = Current();
    // The directory created is the one that holds the info file. The path is returned whether or
    // not the creation succeeds, so it does not prove that the directory exists.
    if (autoCreateDirectory && !IOUtil::DirectoryExists(layout.k_PersistentRootPath))
    {
        IOUtil::CreateDirectory(layout.k_PersistentRootPath);
    }
    return layout.k_AssemblyInfoPersistentPath;
}

std::string HotUpdateAssemblyInfoDefine::GetHotUpdateAssemblyPersistentPath(bool autoCreateDirectory)
{
    const Layout& layout = Current();
    // Here the result is itself the directory, and it is created only on request.
    if (autoCreateDirectory && !IOUtil::DirectoryExists(layout.k_HotUpdateAssemblyPersistentPath))
    {
        IOUtil::CreateDirectory(layout.k_HotUpdateAssemblyPersistentPath);
    }
    return layout.k_HotUpdateAssemblyPersistentPath;
}

std::string HotUpdateAssemblyInfoDefine::GetAssemblyPersistentPath(std::string_view fileName)
{
    // Passing false means that asking for a file's path leaves the disk untouched. Code that is
    // about to write the file must make sure of the directory first.
    return Join(GetHotUpdateAssemblyPersistentPath(false), fileName);
}

std::string HotUpdateAssemblyInfoDefine::GetAssemblyStreamingAssetPath(std::string_view fileName)
{
    return Join(Current().k_HotUpdateAssemblyStreamingAssetPath, fileName);
}

std::string HotUpdateAssemblyInfoDefine::GetAOTMetadataAssemblyPersistentPath(std::string_view fileName)
{
    return Join(Current().k_AOTMetadataAssemblyPersistentPath, fileName);
}

std::string HotUpdateAssemblyInfoDefine::GetAOTMetadataAssemblyStreamingAssetPath(std::string_view fileName)
{
    return Join(Current().k_AOTMetadataAssemblyStreamingAssetPath, fileName);
}

// --- FileDataLoader / StreamingAssetDataLoader -----------------------------------------------

void FileDataLoader::Load(const std::string& persistentPath, const std::string& streamingAssetPath,
                          BytesCallback callback)
{
    LoadEither<Bytes>(persistentPath, streamingAssetPath, std::move(callback));
}

void FileDataLoader::Load(const std::string& persistentPath, const std::string& streamingAssetPath,
                          TextCallback callback)
{
    LoadEither<std::string>(persistentPath, streamingAssetPath, std::move(callback));
}

std::string FileDataLoader::CheckFilePath(const std::string& filePath)
{
    // Windows limits ordinary paths to 260 units including the terminating null, so 259 units
    // still fit and 260 do not. The prefix lifts that limit but also turns off path normalisation,
    // so the path must be absolute and use backslashes.
    if (Utf16Length(filePath) >= 260)
    {
        return "\\\\?\\" + filePath;
    }
    return filePath;
}

void StreamingAssetDataLoader::Load(const std::string& filePath, BytesCallback callback)
{
    // LoadPackaged calls the callback without testing it, so an empty one has to be stopped here.
    if (!callback)
    {
        Detail::BootLogError("[StreamingAssetDataLoader](Load)Invalid callback");
        return;
    }
    Detail::BootLogInfo("[StreamingAssetDataLoader](Load)filePath:[" + filePath + "]");
    LoadPackaged<Bytes>(filePath, std::move(callback));
}

void StreamingAssetDataLoader::Load(const std::string& filePath, TextCallback callback)
{
    if (!callback)
    {
        Detail::BootLogError("[StreamingAssetDataLoader](Load)Invalid callback");
        return;
    }
    LoadPackaged<std::string>(filePath, std::move(callback));
}

// --- FirstEnterGameCheck ---------------------------------------------------------------------

bool FirstEnterGameCheck::IsFirstTimeEnterGame(const std::string& key)
{
    RunState& run = Run();
    // The first answer is kept for the whole run. Without it a second call would find the version
    // stored by the first and change its answer from true to false.
    if (const auto it = run.s_IsCheckedFirstTimeEnterGameMap.find(key);
        it != run.s_IsCheckedFirstTimeEnterGameMap.end())
    {
        return it->second;
    }
    const std::string preference = PreferenceName(key);
    const std::string version = Platform::Application().Version();
    // The literal is split after the escape because the "b" that follows is a hexadecimal digit
    // and would be read as part of it.
    Detail::BootLogInfo("[SystemInfoUtility](IsFirstTimeEnterGameByApplicationVersion) version:[" + version +
                        "], key:[" + key + "]\xEF\xBC\x8C" + "bundlerVersionKey:" + preference);
    Platform::IPreferenceStore& preferences = Platform::Preferences();
    bool first = true;
    if (preferences.HasKey(preference))
    {
        Detail::BootLogInfo("[SystemInfoUtility](IsFirstTimeEnterGameByApplicationVersion) HasKey version:[" +
                            version + "], key:[" + key + "]");
        // Any difference counts, an older version as well as a newer one. With "1.0" stored and
        // "1.1" running, the answer is true and "1.1" is stored, so the next run with "1.1" gets
        // false.
        first = preferences.GetString(preference) != version;
    }
    // Writing only on a first start is enough, since otherwise the stored version already equals
    // the current one.
    if (first)
    {
        preferences.SetString(preference, version);
    }
    run.s_IsCheckedFirstTimeEnterGameMap.emplace(key, first);
    return first;
}

void FirstEnterGameCheck::ClearStoredVersion(const std::string& key)
{
    // Only the stored version goes. An answer already given in this run stays cached, so the
    // deletion takes effect in the next run or after ResetBootRunState.
    Platform::Preferences().DeleteKey(PreferenceName(key));
}

void FirstEnterGameCheck::SetWebGLLastUpdateTime(std::function<std::string()> provider)
{
    // The provider is part of the run state, so it has to be set again after ResetBootRunState.
    Run().m_GetWebGLLastUpdateTime = std::move(provider);
}

} // namespace Keldra::Core

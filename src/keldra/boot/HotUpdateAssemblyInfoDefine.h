#pragma once
/// @file HotUpdateAssemblyInfoDefine.h
/// @brief The hot-update directory layout under the persistent and packaged roots.
///
/// The composed paths are computed once per run from `IOUtil`'s roots. Threads: main thread.

#include <string>
#include <string_view>

namespace Keldra::Core
{

class HotUpdateAssemblyInfoDefine
{
public:
    static constexpr std::string_view k_RootDirectory = "Assemblies";
    static constexpr std::string_view k_AssemblySuffix = ".bytes";
    static constexpr std::string_view k_AOTMetadataAssemblyOutputDirectory = "AOTMetadataAssembly";
    static constexpr std::string_view k_FileNameSuffix = ".json";
    static constexpr std::string_view k_FileNameWithoutSuffix = "hotUpdateAssemblyInfo";
    static constexpr std::string_view k_FileNameWithoutSuffix_SPack = "hotUpdateAssemblyInfo";
    static constexpr std::string_view k_FileName = "hotUpdateAssemblyInfo.json";
    static constexpr std::string_view k_FileName_SPack = "hotUpdateAssemblyInfo.json";
    static constexpr std::string_view k_HotUpdateAssemblyDirectoryName = "HotUpdateAssemblies";
    static constexpr std::string_view k_HotUpdateAssemblyDirectoryName_SPack = "HotUpdateAssemblies_SPack";
    static constexpr std::string_view k_AOTMetadataAssemblyDirectoryName = "AOTMetadataAssemblies";

    /// The composed layout of one pair of roots.
    struct Layout
    {
        Layout(const std::string& persistentRoot, const std::string& packagedRoot);

        std::string k_StreamingAssetRootPath;
        std::string k_PersistentRootPath;
        std::string k_AssemblyInfoStreamingAssetPath;
        std::string k_AssemblyInfoPersistentPath;
        std::string k_HotUpdateAssemblyRelativePath;
        std::string k_HotUpdateAssemblyRelativePath_SPack;
        std::string k_AOTMetadataAssemblyRelativePath;
        std::string k_HotUpdateAssemblyStreamingAssetPath;
        std::string k_HotUpdateAssemblyPersistentPath;
        std::string k_AOTMetadataAssemblyStreamingAssetPath;
        std::string k_AOTMetadataAssemblyPersistentPath;
    };

    /// The layout of this run (built on first use from `IOUtil`'s roots).
    static const Layout& Current();

    static std::string GetAssemblyInfoPersistentPath(bool autoCreateDirectory);
    static std::string GetHotUpdateAssemblyPersistentPath(bool autoCreateDirectory);
    static std::string GetAssemblyPersistentPath(std::string_view fileName);
    static std::string GetAssemblyStreamingAssetPath(std::string_view fileName);
    static std::string GetAOTMetadataAssemblyPersistentPath(std::string_view fileName);
    static std::string GetAOTMetadataAssemblyStreamingAssetPath(std::string_view fileName);

    /// Joins with the platform's path separator.
    static std::string Join(std::string_view a, std::string_view b);
};

} // namespace Keldra::Core

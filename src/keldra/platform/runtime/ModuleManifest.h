#pragma once
/// @file ModuleManifest.h
/// @brief The C-linkage manifest a hot-update module exports: its name, and its types by full
/// name, each with its public static methods.
///
/// A module defines the manifest with the macros below, for example:
///
///     static void Start() { ... }
///     KELDRA_MODULE_METHODS(GameLoaderEntry, {"Start", &Start})
///     KELDRA_MODULE_TYPES({"Keldra.Core.GameLoaderEntry", GameLoaderEntry})
///     KELDRA_MODULE_MANIFEST("Keldra.HybridCLRCustom.Runtime")
///
/// The runtime resolves the exported function `k_ModuleManifestSymbol` and checks the magic and
/// the version before it reads anything else.

#include <cstddef>
#include <cstdint>

extern "C"
{

    typedef void (*KeldraModuleStaticMethod)(void);

    struct KeldraModuleMethod
    {
        const char* name;
        KeldraModuleStaticMethod function;
    };

    struct KeldraModuleType
    {
        const char* fullName;
        const KeldraModuleMethod* methods;
        std::size_t methodCount;
    };

    struct KeldraModuleManifest
    {
        std::uint32_t magic;   ///< `k_ModuleManifestMagic`
        std::uint32_t version; ///< `k_ModuleManifestVersion`
        const char* assemblyName;
        const KeldraModuleType* types;
        std::size_t typeCount;
    };

    typedef const KeldraModuleManifest* (*KeldraModuleManifestFunction)(void);
}

namespace Keldra::Platform
{

inline constexpr std::uint32_t k_ModuleManifestMagic = 0x4B4C444D; // "KLDM"
inline constexpr std::uint32_t k_ModuleManifestVersion = 1;
inline constexpr const char* k_ModuleManifestSymbol = "keldra_module_manifest";

} // namespace Keldra::Platform

#define KELDRA_MODULE_METHODS(listName, ...)                                                                 \
    static const KeldraModuleMethod keldra_module_methods_##listName[] = {__VA_ARGS__};

#define KELDRA_MODULE_TYPE_ENTRY(fullName, listName)                                                         \
    KeldraModuleType                                                                                         \
    {                                                                                                        \
        fullName, keldra_module_methods_##listName,                                                          \
            sizeof(keldra_module_methods_##listName) / sizeof(KeldraModuleMethod)                            \
    }

#define KELDRA_MODULE_TYPES(...) static const KeldraModuleType keldra_module_types[] = {__VA_ARGS__};

#define KELDRA_MODULE_MANIFEST(assemblyName)                                                                 \
    extern "C" __attribute__((visibility("default"))) const KeldraModuleManifest* keldra_module_manifest()   \
    {                                                                                                        \
        static const KeldraModuleManifest manifest = {                                                       \
            ::Keldra::Platform::k_ModuleManifestMagic, ::Keldra::Platform::k_ModuleManifestVersion,          \
            assemblyName, keldra_module_types, sizeof(keldra_module_types) / sizeof(KeldraModuleType)};      \
        return &manifest;                                                                                    \
    }

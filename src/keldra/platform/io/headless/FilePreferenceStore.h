#pragma once
/// @file FilePreferenceStore.h
/// @brief Preferences kept in one JSON file, rewritten atomically on every change.

#include "keldra/platform/engine/Log.h"
#include "keldra/platform/io/PreferenceStore.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Keldra::Platform
{

/// File format: {"format": "keldra-preferences", "version": 1, "values": {key: value, ...}}.
/// A write goes to "<file>.tmp", is flushed to disk, then renamed over the file; a leftover
/// temporary file (a crash mid-write) is ignored and removed at load. An unreadable file or an
/// unknown version is logged, kept as "<file>.bad", and the store starts empty. With an empty path the store
/// lives in memory only and `Save` reports false.
///
/// Threads: every call is safe from any thread.
class FilePreferenceStore final : public IPreferenceStore
{
public:
    static constexpr int k_FormatVersion = 1;

    FilePreferenceStore(std::filesystem::path file, std::shared_ptr<ILog> log);

    bool HasKey(std::string_view key) const override;
    std::string GetString(std::string_view key, std::string_view fallback = {}) const override;
    void SetString(std::string_view key, std::string_view value) override;
    void DeleteKey(std::string_view key) override;
    void DeleteAll() override;
    bool Save() override;

    const std::filesystem::path& File() const { return m_File; }

private:
    void Load();
    void SetAside();
    bool WriteLocked();

    std::filesystem::path m_File;
    std::shared_ptr<ILog> m_Log;
    mutable std::mutex m_Mutex;
    std::map<std::string, std::string, std::less<>> m_Values;
};

} // namespace Keldra::Platform

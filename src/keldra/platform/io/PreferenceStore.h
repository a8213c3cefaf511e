#pragma once
/// @file PreferenceStore.h
/// @brief A persistent store of string preferences.

#include "keldra/platform/Host.h"

#include <string>
#include <string_view>

namespace Keldra::Platform
{

/// The preference store facility: string keys and values that persist between runs.
///
/// Every change is written through to storage at once, atomically (temporary file, flush,
/// rename), so a crash at any moment leaves either the old or the new content, never a mix.
///
/// Threads: every call is safe from any thread.
class IPreferenceStore
{
public:
    static constexpr Facility k_Facility = Facility::Preferences;
    virtual ~IPreferenceStore() = default;

    virtual bool HasKey(std::string_view key) const = 0;
    /// The stored value, or `fallback` when the key is absent.
    virtual std::string GetString(std::string_view key, std::string_view fallback = {}) const = 0;
    virtual void SetString(std::string_view key, std::string_view value) = 0;
    virtual void DeleteKey(std::string_view key) = 0;
    virtual void DeleteAll() = 0;
    /// Writes the current content to storage. False when the write failed (the old file stays).
    virtual bool Save() = 0;
};

/// The current host's preference store.
inline IPreferenceStore& Preferences()
{
    return Service<IPreferenceStore>();
}

} // namespace Keldra::Platform

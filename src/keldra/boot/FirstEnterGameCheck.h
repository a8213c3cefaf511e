#pragma once
/// @file FirstEnterGameCheck.h
/// @brief Answers "first start of this application version?" per key, once per run.
///
/// Threads: main thread.

#include <functional>
#include <string>
#include <string_view>

namespace Keldra::Core
{

class FirstEnterGameCheck
{
public:
    static constexpr std::string_view k_PreferencePrefix = "bundleVersion_";

    /// True on the first start of this application version for `key`. The first answer of a run
    /// is kept for the rest of the run; the version is stored when the answer is true.
    static bool IsFirstTimeEnterGame(const std::string& key);
    /// Forgets the stored version of `key`, so that the next run answers true again.
    static void ClearStoredVersion(const std::string& key);
    /// Stored for browser builds; not used by the check.
    static void SetWebGLLastUpdateTime(std::function<std::string()> provider);

    static std::string PreferenceName(std::string_view key)
    {
        return std::string(k_PreferencePrefix) + std::string(key);
    }
};

} // namespace Keldra::Core

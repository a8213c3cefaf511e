#pragma once
// The player's first screen: the loading view opens at boot, shows its progress notices while the
// game module loads, and closes once the game has started and the split-version file (/sc.txt of
// the first base server) has been fetched. Prints its steps and the split-version result.

#include "keldra/boot/CallbackList.h"
#include "keldra/boot/GameSplitVersionData.h"
#include "keldra/platform/engine/FrameLoop.h"
#include "keldra/platform/scene/Scene.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Keldra::Player
{

class LoadingViewStep
{
public:
    /// `fetchSplitVersion`: the first base server is the local collector (otherwise the fetch is
    /// skipped: the example configuration's servers do not exist). `version` goes into the view.
    LoadingViewStep(bool fetchSplitVersion, std::string version);
    ~LoadingViewStep();
    LoadingViewStep(const LoadingViewStep&) = delete;
    LoadingViewStep& operator=(const LoadingViewStep&) = delete;

    /// The template the boot component instantiates.
    std::shared_ptr<const Platform::SceneTemplate> ViewTemplate() const;

    /// The entry method has run: fetch the split-version file, then close the view.
    void GameStarted();
    /// Waiting for the split-version answer.
    bool Busy() const { return m_Fetching; }

    /// Prints the steps; true when the view opened and closed.
    bool Print(std::FILE* out) const;

private:
    void Step(std::string text);
    void Progress(float percent);
    void Close();

    struct Entry
    {
        std::uint64_t frame;
        std::string text;
    };

    bool m_FetchSplitVersion;
    std::string m_Version;
    std::vector<Entry> m_Steps;
    bool m_Opened = false;
    bool m_Closed = false;
    bool m_Fetching = false;
    bool m_Fetched = false;
    std::optional<Core::GameSplitVersionData> m_SplitVersion;
    Platform::RoutineId m_Routine = 0;
    Core::CallbackList::Handle m_EntryLoadStarted = 0;
    Core::CallbackList::Handle m_EntryLoaded = 0;
};

} // namespace Keldra::Player

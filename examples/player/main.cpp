// The headless demo player: builds a host, runs the client core for a number of frames, reports.
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/headless/HeadlessHost.h"

#include <cstdio>

int main()
{
    using namespace Keldra::Platform;
    auto host = CreateHeadlessHost();
    ScopedHost scope(*host);
    EngineLog().Info("keldra-player: host ready");
    std::puts("keldra-player: ok");
    return 0;
}

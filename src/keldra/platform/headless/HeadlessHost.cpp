#include "keldra/platform/headless/HeadlessHost.h"

#include "keldra/platform/engine/headless/HeadlessLog.h"

namespace Keldra::Platform
{

std::unique_ptr<Host> CreateHeadlessHost(const HeadlessHostOptions& options)
{
    auto host = std::make_unique<Host>();

    auto log = std::make_shared<HeadlessLog>();
    log->SetMainThread(std::this_thread::get_id());
    if (options.console)
    {
        log->AddSink(MakeConsoleSink(options.consoleLeast));
    }
    host->Set<ILog>(log);

    return host;
}

} // namespace Keldra::Platform

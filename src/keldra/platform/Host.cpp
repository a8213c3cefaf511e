#include "keldra/platform/Host.h"

#include <cstdio>
#include <cstdlib>

namespace Keldra::Platform
{

std::atomic<Host*> Host::s_Current{nullptr};

Host::~Host()
{
    Shutdown();
    Host* self = this;
    s_Current.compare_exchange_strong(self, nullptr);
}

void Host::Shutdown()
{
    // Game code first: scene components may use any other facility while they are destroyed.
    std::shared_ptr<void> scene = std::move(m_Services[Index(Facility::Scene)]);
    scene.reset();
    // Then in reverse facility order: later facilities may use earlier ones.
    for (auto it = m_Services.rbegin(); it != m_Services.rend(); ++it)
    {
        std::shared_ptr<void> service = std::move(*it);
        service.reset();
    }
}

Host& Host::Current()
{
    Host* host = TryCurrent();
    if (host == nullptr)
    {
        std::fputs("Keldra: no platform host is installed (Host::Install)\n", stderr);
        std::abort();
    }
    return *host;
}

void Host::Missing(Facility f)
{
    std::fprintf(stderr, "Keldra: the platform host has no '%.*s' facility installed\n",
                 static_cast<int>(k_FacilityNames[static_cast<std::size_t>(f)].size()),
                 k_FacilityNames[static_cast<std::size_t>(f)].data());
    std::abort();
}

} // namespace Keldra::Platform

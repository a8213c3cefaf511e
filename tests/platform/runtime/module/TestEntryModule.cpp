// A hot-update module for the tests. Variants (compile definitions):
//   KELDRA_TEST_MODULE_NO_MANIFEST   exports no manifest
//   KELDRA_TEST_MODULE_NO_ENTRY_TYPE the entry type is absent
//   KELDRA_TEST_MODULE_NO_START      the entry type has no "Start"
//   KELDRA_TEST_MODULE_TAG="text"   "Start" logs "[GameLoaderEntry] Start text"
//   KELDRA_TEST_MODULE_PAD_BYTES=n   carries n bytes of read-only data (module size benchmarks)
// "Start" writes "[GameLoaderEntry] Start" to the engine log of the current host; "Throw" throws.
#include "keldra/platform/engine/Log.h"
#include "keldra/platform/runtime/ModuleManifest.h"

#include <stdexcept>

namespace
{

#if defined(KELDRA_TEST_MODULE_TAG)
void Start()
{
    Keldra::Platform::EngineLog().Info("[GameLoaderEntry] Start " KELDRA_TEST_MODULE_TAG);
}
#else
void Start()
{
    Keldra::Platform::EngineLog().Info("[GameLoaderEntry] Start");
}
#endif
void Throw()
{
    throw std::runtime_error("entry failed on purpose");
}
void Other()
{
    Keldra::Platform::EngineLog().Info("[Other] Run");
}

} // namespace

#if defined(KELDRA_TEST_MODULE_PAD_BYTES)
extern "C" __attribute__((visibility("default"), used))
const unsigned char keldra_test_module_padding[KELDRA_TEST_MODULE_PAD_BYTES] = {1};
#endif

#if !defined(KELDRA_TEST_MODULE_NO_MANIFEST)

#if defined(KELDRA_TEST_MODULE_NO_START)
KELDRA_MODULE_METHODS(Entry, {"Begin", &Start}, {"Throw", &Throw})
#else
KELDRA_MODULE_METHODS(Entry, {"Start", &Start}, {"Throw", &Throw})
#endif
KELDRA_MODULE_METHODS(Other, {"Run", &Other})

#if defined(KELDRA_TEST_MODULE_NO_ENTRY_TYPE)
KELDRA_MODULE_TYPES(KELDRA_MODULE_TYPE_ENTRY("Keldra.Core.OtherEntry", Entry),
                    KELDRA_MODULE_TYPE_ENTRY("Keldra.Test.Other", Other))
#else
KELDRA_MODULE_TYPES(KELDRA_MODULE_TYPE_ENTRY("Keldra.Core.GameLoaderEntry", Entry),
                    KELDRA_MODULE_TYPE_ENTRY("Keldra.Test.Other", Other))
#endif
KELDRA_MODULE_MANIFEST("Keldra.HybridCLRCustom.Runtime")

#else

extern "C" __attribute__((visibility("default"))) void keldra_test_module_without_manifest()
{
    Start();
    Throw();
    Other();
}

#endif

// libtbb is not instrumented: it hands its own allocations between its threads through
// synchronisation ThreadSanitizer cannot see. Calls it makes into the runtime (allocation,
// memcmp) are not ours to check; accesses made by job bodies still are.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libtbb.so.12\n";
}
#endif

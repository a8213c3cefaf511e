// oneTBB is not built with ThreadSanitizer: its internal synchronisation is invisible to the
// sanitizer, so reports from inside the library are suppressed. Accesses made by job bodies
// (our code, run on TBB workers) are still checked.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libtbb.so.12\n";
}
#endif

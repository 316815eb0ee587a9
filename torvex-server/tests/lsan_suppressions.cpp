// Leak checks (TORVEX_SANITIZE=address) of this test program: GLib allocates
// tables of its own from its library constructor and keeps them for the
// process's life; only those are exempt. GLib has no frame pointers, so the
// allocation stacks are taken the slow way to reach the constructor frame.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

// LeakSanitizer (asan preset): the interpreter's shut-down keeps what PyType_Ready made for the
// static types of modules such as _thread; that memory is Python's own, not ours. libpython has no
// frame pointers, so only the slow unwinder sees PyType_Ready in those stacks. Linked into every
// test program that starts an interpreter.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:PyType_Ready\n"; }
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

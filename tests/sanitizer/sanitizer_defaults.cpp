// Built into every executable of a sanitizer build, so that the program and the tests carry
// these settings however they are started (some tests start the program with an empty
// environment). Options set in the environment still come after these and win.
extern "C" {

// umockdev's preload comes before the sanitizer runtime in the tests that use it; use after
// return is left to the default (off), it would make every stack frame a heap allocation.
const char* __asan_default_options()
{
    return "verify_asan_link_order=0";
}

const char* __ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

// The program's standard error is read by tests: a suppressed leak says nothing there.
const char* __lsan_default_options()
{
    return "print_suppressions=0";
}

// Leaks inside third-party libraries that the program has no way to free; every other leak
// fails the run.
const char* __lsan_default_suppressions()
{
    // D-Bus keeps buffers of the session connection that Qt's platform support opens for the
    // life of the process.
    return "leak:libdbus-1.so\n";
}

}

// Leaks that are not ours, left out of the leak checker's report when the tests run under
// the sanitizers: fontconfig keeps parts of its configuration, read once per process, to the
// end (its own cache, reached through Xft by the privacy screen's notice).

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

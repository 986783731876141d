// Reports that are not ours, left out under the sanitizers. Linked into the programs that run GTK
// (the desktop program, the message box) and into every test program (reached through Xft by the
// privacy screen's notice and through the Viewer's webview).

// Leaks: fontconfig, Pango, GTK's WebKit, its accessibility bridge and D-Bus keep caches, read
// once per process, to the end.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
           "leak:libatk-bridge-2.0.so\n"
           "leak:libdbus-1.so\n";
}

#ifdef VELMORA_FULL_MALLOC_STACKS
// GLib is built without frame pointers, so the fast unwinder stops at g_malloc and a cache's
// block (the accessibility bridge's, for one) shows no library above it to match. The programs
// take the slower, whole stacks; the test programs keep the fast ones.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

#ifdef VELMORA_UBSAN_SUPPRESSIONS
// WebKit is built without run-time type information, and the desktop program exports its symbols
// (for the crash hook's frame names), so WebKit's own calls into the standard library's shared
// pointer templates can bind to the program's checked copies, whose type check then cannot read a
// WebKit object's type; the test programs' copies are bound the same way (seen as JavaScriptCore
// released a VM). Whole stacks also when the program was started with a cleared environment.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:suppressions=" VELMORA_UBSAN_SUPPRESSIONS;
}
#endif

// Leaks that are not ours, left out of the leak checker's report under the sanitizers:
// fontconfig, Pango, GTK's WebKit, its accessibility bridge and D-Bus keep caches, read once per
// process, to the end. Linked into the programs that run GTK (the desktop program, the message
// box) and into every test program (reached through Xft by the privacy screen's notice and
// through the Viewer's webview).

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

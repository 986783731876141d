// Leaks that are not ours, left out of the leak checker's report when the tests run under the
// sanitizers: fontconfig, Pango, GTK's WebKit and D-Bus keep caches, read once per process, to the
// end (reached through Xft by the privacy screen's notice and through the Viewer's webview).

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
           "leak:libjavascriptcoregtk-4.1.so\nleak:libwebkit2gtk-4.1.so\n"
           "leak:libdbus-1.so\n";
}

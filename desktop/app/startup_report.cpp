/*
 * Turns the error text of a failed start into a title and a message with a remedy, then reports
 * both and ends the process. startup_failure only sorts the text into cases and builds strings, so
 * it needs no display. report_startup_failure calls it, writes the result to standard error and
 * tries a dialog after that. Cases are matched on a lower-cased copy, while the messages quote the
 * error as it came.
 */
#include "desktop/app/startup_report.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace velmora::desktop {
namespace {

// The webview runtime of this platform: WebKitGTK, from this Debian package.
constexpr std::string_view kWebViewPackage = "libwebkit2gtk-4.1-0";

// Changes only A to Z and keeps the length, so a position found in the lowered copy is the same
// position in the original text.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

StartupFailure startup_failure(runtime::LaunchMode mode, std::string_view error) {
    std::string product = "Velmora Viewer";
    if (mode == runtime::LaunchMode::host || mode == runtime::LaunchMode::installed_host) product = "Velmora Host";
    if (mode == runtime::LaunchMode::pellwin) product = "Velmora Pellwin";
    StartupFailure out;
    out.title = product + " couldn't start";
    // The phrases searched for below must be in lower case, or they never match. The first case
    // that matches wins.
    const std::string text = lower_ascii(error);
    const std::string package(kWebViewPackage);
    // Without a display WebKitGTK is not at fault: the cause comes first, not under Details.
    if (const auto at = text.find("cannot open display"); at != std::string::npos) {
        if (text.contains("display is not set")) {
            out.message = product + " needs a display to show its window on, and there is none: DISPLAY is not set.\n\n"
                                    "Start " + product + " in a desktop session, or name an X display with DISPLAY=:N.\n\n"
                                    "Details: " + std::string(error);
        } else {
            // The display's name follows the phrase ("cannot open display :9").
            std::string_view display = error.substr(at + std::string_view("cannot open display").size());
            while (!display.empty() && display.front() == ' ') display.remove_prefix(1);
            // With "cannot open display :9" the cut starts at 19, the blank is dropped and ":9"
            // remains, in its original letter case. With nothing after the phrase the text reads
            // "on the display it was given".
            out.message = product + " couldn't open its window on the display " +
                          (display.empty() ? std::string("it was given") : std::string(display)) +
                          ".\n\nCheck that the X server of that display runs and lets you in, or name another display "
                          "with DISPLAY=:N.\n\nDetails: " + std::string(error);
        }
    } else if (text.contains("could not find the webview runtime") || text.contains("webview2error(webview2notinstalled)")) {
        // This case stands before the next one because "webview2error(webview2notinstalled)" also
        // contains the plain "webview2" searched for there; in the other order a missing package
        // would be reported as one that couldn't start.
        out.message = product + " needs WebKitGTK (the Debian package " + package +
                      "), which is not installed on this PC.\n\nInstall it with \"sudo apt-get install " + package +
                      "\" and then open " + product + " again.";
    } else if (text.contains("failed to create webview") || text.contains("webview2") ||
               text.contains("failed to create window")) {
        out.message = product +
                      " couldn't open its window because WebKitGTK couldn't start.\n\nClose any other "
                      "Velmora window that is open (the Viewer, the Host or Pellwin), then try again. If it still "
                      "doesn't open, restart the PC. If that doesn't help, reinstall WebKitGTK with \"sudo apt-get "
                      "install --reinstall " +
                      package + "\"\n\nDetails: " + std::string(error);
    } else {
        out.message = product + " couldn't start.\n\nDetails: " + std::string(error);
    }
    return out;
}

void report_startup_failure(runtime::LaunchMode mode, std::string_view error) {
    const StartupFailure f = startup_failure(mode, error);
    std::fprintf(stderr, "%s\n%s\n", f.title.c_str(), f.message.c_str());
    // The dialog waits for the user, so the text goes out before it. gtk_init_check returns false
    // when no display opens, where gtk_init would end the process.
    std::fflush(stderr);
    // A dialog only where a display could be opened; the lines above are written either way.
    if (gdk_display_get_default() != nullptr || gtk_init_check(nullptr, nullptr)) {
        // The "%s" keeps a percent sign in the message from being read as a format.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                                   f.message.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), f.title.c_str());
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    std::exit(1);
}

}  // namespace velmora::desktop

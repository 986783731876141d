/*
 * Answers which desktop has the input and which one a program's threads draw on, from three
 * sources. LogindDesktopSwitch asks what seat0 shows, OwnSessionDesktopSwitch whether the caller's
 * own session is shown, and FileDesktopSwitch reads a file that its static write replaces. Each
 * input_desktop call asks its source afresh and nothing is cached, so callers see a switch at
 * their next call.
 */
#include "platform/desktops/desktop_switch.hpp"

#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::platform {
namespace {

// A text that sd-login hands out, freed here.
Result<std::string> login_text(int (*get)(const char*, char**), const char* of, const char* what) {
    char* text = nullptr;
    const int r = get(of, &text);
    // sd-login calls return a negative errno value instead of setting errno, hence the sign change
    // for strerror.
    if (r < 0) return fail(Error::platform(std::string("logind did not say ") + what + ": " + std::strerror(-r), -r));
    std::string out = text != nullptr ? text : "";
    std::free(text);
    return out;
}

}  // namespace

LogindDesktopSwitch::LogindDesktopSwitch(std::string own_display) : own_display_(std::move(own_display)) {
    // An explicit display wins; with neither it nor DISPLAY set, the name stays empty.
    if (own_display_.empty())
        if (const char* env = std::getenv("DISPLAY")) own_display_ = env;
}

Result<desktop::InputDesktop> LogindDesktopSwitch::thread_desktop() {
    return desktop::InputDesktop{"Default", own_display_};
}

Result<desktop::InputDesktop> LogindDesktopSwitch::input_desktop() {
    char* session = nullptr;
    if (const int r = sd_seat_get_active("seat0", &session, nullptr); r < 0)
        return fail(Error::platform(std::string("No session is shown on seat0: ") + std::strerror(-r), -r));
    // Copied and freed at once, so the early returns below have nothing to release.
    const std::string id = session;
    std::free(session);
    auto session_class = login_text(sd_session_get_class, id.c_str(), "the session's class");
    if (!session_class) return fail(session_class.error());
    auto display = login_text(sd_session_get_display, id.c_str(), "the session's display");
    if (!display) return fail(display.error());
    // Both classes mean that a user's desktop is not the one on show. Any other class counts as
    // the user's desktop.
    const bool sign_in = *session_class == "greeter" || *session_class == "lock-screen";
    return desktop::InputDesktop{sign_in ? "Winlogon" : "Default", *display};
}

OwnSessionDesktopSwitch::OwnSessionDesktopSwitch(std::string own_display) : own_display_(std::move(own_display)) {
    if (own_display_.empty())
        if (const char* env = std::getenv("DISPLAY")) own_display_ = env;
}

Result<desktop::InputDesktop> OwnSessionDesktopSwitch::thread_desktop() {
    return desktop::InputDesktop{"Default", own_display_};
}

Result<desktop::InputDesktop> OwnSessionDesktopSwitch::input_desktop() {
    char* session = nullptr;
    // A failure here is taken as "no logind session" and is no error: the own display is then the
    // answer.
    if (sd_pid_get_session(0, &session) < 0) return desktop::InputDesktop{"Default", own_display_};
    // Three outcomes: negative is an error, 0 means another session is shown, above 0 means this
    // one is. The name is freed before the test, so the error path does not leak it.
    const int active = sd_session_is_active(session);
    std::free(session);
    if (active < 0)
        return fail(Error::platform(std::string("logind did not say whether this session is shown: ") + std::strerror(-active),
                                    -active));
    // The display stays the program's own even for "Winlogon"; only the name tells that the input
    // is elsewhere.
    return desktop::InputDesktop{active > 0 ? "Default" : "Winlogon", own_display_};
}

Result<desktop::InputDesktop> FileDesktopSwitch::input_desktop() {
    std::ifstream in(file_);
    std::string line;
    if (!in || !std::getline(in, line))
        return fail(Error::platform("The input desktop file " + file_.string() + " cannot be read", errno));
    std::istringstream words(line);
    desktop::InputDesktop d;
    // Splits at white space: "Default :0" gives the name Default and the display :0. A line with
    // one word fails, and words after the second are ignored.
    if (!(words >> d.name >> d.display)) return fail("The input desktop file " + file_.string() + " names no desktop");
    return d;
}

Status FileDesktopSwitch::write(const std::filesystem::path& file, const desktop::InputDesktop& desktop) {
    // The temporary file lies beside the target, so the rename stays within one file system and
    // replaces the old file in one step; a reader gets the old line or the new one.
    const auto next = file.string() + ".next";
    {
        // The inner block closes the stream, which flushes its buffer, before the file is renamed.
        std::ofstream out(next, std::ios::trunc);
        out << desktop.name << ' ' << desktop.display << '\n';
        if (!out) return fail("Cannot write " + next);
    }
    std::error_code ec;
    std::filesystem::rename(next, file, ec);
    if (ec) return fail("Cannot write " + file.string() + ": " + ec.message());
    return {};
}

}  // namespace velmora::platform

#pragma once
// Which desktop takes the PC's input. In production logind says it: the
// session that seat0 shows is the sign-in desktop ("Winlogon") when it is a
// greeter or the lock screen, else the user's desktop ("Default"), drawn by
// the X display that logind names for it. Where no logind seat exists (tests,
// containers) a file names the current desktop and its display on one line,
// "<name> <display>", and whoever switches desktops rewrites it.

#include <filesystem>
#include <string>

#include "engine/desktop/reach.hpp"

namespace velmora::platform {

// The input desktop of seat0, from logind.
class LogindDesktopSwitch final : public desktop::DesktopSwitch {
public:
    // Threads start on the user's desktop drawn by `own_display` (":0"; DISPLAY when empty).
    explicit LogindDesktopSwitch(std::string own_display = {});
    Result<desktop::InputDesktop> thread_desktop() override;
    Result<desktop::InputDesktop> input_desktop() override;

private:
    std::string own_display_;
};

// The desktop of a program inside the person's own session (the desktop program's Host): its
// threads draw on the program's own display, which takes the input while logind shows that
// session; while it shows another one (the greeter, the lock screen, another account) the input
// is on the sign-in desktop, out of reach of a user's program. A process of no logind session
// (a nested or virtual X server) has only its own display.
class OwnSessionDesktopSwitch final : public desktop::DesktopSwitch {
public:
    // `own_display` ":0"; DISPLAY when empty.
    explicit OwnSessionDesktopSwitch(std::string own_display = {});
    Result<desktop::InputDesktop> thread_desktop() override;
    Result<desktop::InputDesktop> input_desktop() override;

private:
    std::string own_display_;
};

// The input desktop named by a file.
class FileDesktopSwitch final : public desktop::DesktopSwitch {
public:
    FileDesktopSwitch(std::filesystem::path file, desktop::InputDesktop start)
        : file_(std::move(file)), start_(std::move(start)) {}
    Result<desktop::InputDesktop> thread_desktop() override { return start_; }
    Result<desktop::InputDesktop> input_desktop() override;

    // Writes the file that names `desktop` as the input desktop (whole, then renamed into place).
    static Status write(const std::filesystem::path& file, const desktop::InputDesktop& desktop);

private:
    std::filesystem::path file_;
    desktop::InputDesktop start_;
};

}  // namespace velmora::platform

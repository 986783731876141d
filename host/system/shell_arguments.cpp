/*
 * Turns an already split argument list into a ShellRun: a text for /bin/sh, an interactive run, a
 * request for help or a refusal with its reason. Each reader walks the arguments from the left and
 * returns at the first one that decides the outcome, so what follows a command switch is text and
 * is not checked as a switch. The cmd.exe reader also translates carets in its text, while the
 * PowerShell reader passes its text on as joined. Nothing runs here and no state is kept between
 * calls.
 */
#include "host/system/shell_arguments.hpp"

#include <array>

#include "platform/os/known_folders.hpp"

namespace velmora::system_folder {
namespace {

using os::equal_ascii_case;

bool is_help(std::string_view arg) { return arg == "--help" || arg == "/?" || arg == "-?"; }

ShellRun refused(std::string why) { return {ShellRun::Kind::refused, std::move(why)}; }

// The arguments from `from` on joined by blanks, after `first`. `requote`: one that holds a blank
// or a tab goes in double quotes, as it stood on the command line before the split.
std::string joined(const std::vector<std::string>& args, std::size_t from, std::string first, bool requote) {
    std::string text = std::move(first);
    for (std::size_t i = from; i < args.size(); ++i) {
        // The blank goes in only once there is text, so an empty `first` gives no leading blank:
        // "/c" with "echo", "hi" and "/cecho" with "hi" both give "echo hi".
        if (!text.empty()) text += ' ';
        const std::string& a = args[i];
        if (requote && a.find_first_of(" \t") != std::string::npos) text += '"' + a + '"';
        else text += a;
    }
    return text;
}

constexpr std::array<std::string_view, 13> kCmdSwitches{"/d",    "/s",    "/q",     "/a",    "/u",
                                                        "/x",    "/y",    "/e:on",  "/e:off", "/f:on",
                                                        "/f:off", "/v:on", "/v:off"};

// "/t:" with nothing after it matches neither the prefix test nor the table, so the reader refuses
// it as unknown.
bool is_cmd_switch(std::string_view arg) {
    // "/t:fg" sets the console's colours.
    if (arg.size() > 3 && equal_ascii_case(arg.substr(0, 3), "/t:")) return true;
    for (const auto s : kCmdSwitches)
        if (equal_ascii_case(arg, s)) return true;
    return false;
}

}  // namespace

ShellRun read_cmd_arguments(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (is_help(a)) return {ShellRun::Kind::help, {}};
        if (is_cmd_switch(a)) continue;
        if (a.size() >= 2 && a[0] == '/' && (a[1] == 'c' || a[1] == 'C')) {
            // "/c" alone, or the text's first word written against it ("/cecho").
            if (a.size() == 2 && i + 1 >= args.size()) return refused("/c needs a command");
            // A single argument after a bare "/c" is already the whole text: quoting "echo a"
            // would make sh look for one program of that name. Several are rebuilt, so "echo", "a
            // b" becomes echo "a b".
            const std::string text =
                args.size() == i + 2 && a.size() == 2 ? args[i + 1] : joined(args, i + 1, a.substr(2), true);
            return {ShellRun::Kind::command, cmd_text_for_sh(text)};
        }
        if (equal_ascii_case(a, "/k")) return refused("/k is not supported: use /c, or no switch for a console");
        return refused("unknown switch " + a);
    }
    return {ShellRun::Kind::interactive, {}};
}

ShellRun read_powershell_arguments(const std::vector<std::string>& args) {
    static constexpr std::array<std::string_view, 6> kFlags{"NoLogo", "NoProfile", "NonInteractive",
                                                            "Sta",    "Mta",       "NoExit"};
    static constexpr std::array<std::string_view, 5> kValued{"InputFormat", "OutputFormat", "ExecutionPolicy",
                                                             "WindowStyle", "Version"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (is_help(a) || equal_ascii_case(a, "-Help")) return {ShellRun::Kind::help, {}};
        if (a.empty() || (a[0] != '-' && a[0] != '/')) {
            // The first argument that is no switch begins the command.
            return {ShellRun::Kind::command, joined(args, i, {}, false)};
        }
        // One leading character is dropped, so "-NoLogo" and "/NoLogo" name the same parameter.
        const std::string_view name = std::string_view(a).substr(1);
        bool known = false;
        for (const auto f : kFlags) known = known || equal_ascii_case(name, f);
        if (known) continue;
        for (const auto v : kValued) known = known || equal_ascii_case(name, v);
        if (known) {
            // The value is stepped over unread: in "-ExecutionPolicy P -Command ls" `i` moves onto
            // P here and the loop goes on to -Command.
            if (++i >= args.size()) return refused(a + " needs a value");
            continue;
        }
        if (equal_ascii_case(name, "Command") || equal_ascii_case(name, "c")) {
            if (i + 1 >= args.size()) return refused(a + " needs a command");
            // Only a lone "-" is refused; with more arguments after it, it is part of the text.
            if (args.size() == i + 2 && args[i + 1] == "-") return refused("commands from standard input are not supported");
            return {ShellRun::Kind::command, joined(args, i + 1, {}, false)};
        }
        return refused("unknown parameter " + a + " (only -Command runs here)");
    }
    return {ShellRun::Kind::interactive, {}};
}

std::string cmd_text_for_sh(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        if (c != '^' || quoted) {
            out += c;
            continue;
        }
        // `++i` consumes the escaped character too, so ^" does not open a quoted stretch and ^^
        // gives \^. For example a^&b "x^y" becomes a\&b "x^y".
        if (i + 1 < text.size()) {
            out += '\\';
            out += text[++i];
        }
    }
    return out;
}

}  // namespace velmora::system_folder

#pragma once
// A launcher (`.desktop` file, what a shortcut is on Windows) read strictly, for pointing it
// at another program: the file's lines are kept as written and only the program of Exec=,
// Path= and Icon= of the [Desktop Entry] group are replaced (Path= and Icon= added when the
// caller asks). Anything this reader does not fully understand is refused, so that a rewrite
// never changes what it could not read.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform::shortcuts {

// The largest launcher read; larger files are left alone unread.
inline constexpr std::size_t kMaxShortcutBytes = 262144;

// A program as the first word of an Exec= value, as written in the file: between double
// quotes, with `"`, "`", "$" and "\" escaped for the quoting, "%" doubled for the field codes,
// then every "\" doubled again for the string escapes.
std::string exec_quoted(std::string_view program);

// The text of a regular file of at most kMaxShortcutBytes, read through no link, with its
// permission bits; none otherwise (also for a file that grew past the limit while read).
std::optional<std::string> read_launcher(const std::filesystem::path& path, mode_t& mode);

// Whether setting a key the entry does not have adds it (at the end of its group) or fails.
enum class WhenMissing { fail, add };

class DesktopEntry {
public:
    // None when the text is longer than kMaxShortcutBytes, is not UTF-8, holds a control
    // character other than a tab, has a line that is neither blank, a comment, a group header
    // nor a key, does not start (after comments) with the [Desktop Entry] group, repeats that
    // group or its Exec=, Path= or Icon=, or when one of these three cannot be decoded.
    static std::optional<DesktopEntry> read(std::string_view text);

    // The program Exec= starts (its first word, unquoted); empty without Exec=.
    const std::string& program() const { return program_; }
    // Path= and Icon= decoded; empty when the key is missing.
    const std::string& working_folder() const { return path_.value; }
    const std::string& icon() const { return icon_.value; }

    // Replace the value, keeping the rest of its line (Exec='s arguments as written). False,
    // with nothing changed, for a value that holds a control character, or for a key the entry
    // does not have unless the caller asks for it to be added. Exec= is never added: its
    // arguments would be made up.
    bool set_program(std::string_view program);
    bool set_working_folder(std::string_view folder, WhenMissing missing = WhenMissing::fail);
    bool set_icon(std::string_view icon, WhenMissing missing = WhenMissing::fail);

    // The file's text: every line as read but the replaced ones.
    std::string text() const;

private:
    struct Key {
        std::size_t begin = kMissing;  // the line's place in text_, without its line feed
        std::size_t end = kMissing;
        std::string prefix;            // "Exec=" as written, blanks around "=" included
        std::string value;             // decoded
        std::optional<std::string> replaced;  // the line written in its place
    };
    static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

    bool set_string(Key& key, std::string_view name, std::string_view value, WhenMissing missing);

    // The text as read; the keys point into it, so that the lines in between cost nothing more.
    std::string text_;
    Key exec_;
    std::string program_;
    std::string arguments_;  // what follows the program in Exec=, as written
    Key path_;
    Key icon_;
    // Where an added key goes: the end of the main group's last line.
    std::size_t main_end_ = 0;
};

}  // namespace velmora::platform::shortcuts

// The message box of the Host service in a user's session: the service starts
// it in the session with the title and text on descriptor 3 (title, a 0 byte,
// text) and reads the answer from descriptor 4 as the Windows response code in
// decimal: 1 OK, 6 Yes, 7 No, 32000 when the time limit passed.
//
//   velmora-message-box <style> <timeout seconds, 0: none>
//
// Style 0x10124 asks Yes or No with No as the default button; any other style
// is a notice with an OK button.

#include <grp.h>
#include <gtk/gtk.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned kQuestionStyle = 0x10124;
constexpr int kIdOk = 1, kIdYes = 6, kIdNo = 7, kIdTimeout = 32000;

struct Box {
    GtkWidget* dialog = nullptr;
    int answer = kIdNo;
    bool question = false;
};

gboolean timed_out(gpointer data) {
    auto* box = static_cast<Box*>(data);
    box->answer = kIdTimeout;
    gtk_dialog_response(GTK_DIALOG(box->dialog), GTK_RESPONSE_DELETE_EVENT);
    return G_SOURCE_REMOVE;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > 65536) break;
    }
    return out;
}

// A root box never opens a display that another account controls: GTK loads every module the
// display's settings manager names, and any client of the display can be that manager. Started
// as root with the authority file of another account, the box becomes that account before it
// touches the display (it shows the same box and gains nothing the account lacks); with root's
// own the display is root's. Without an authority file whose owner tells whose display it is,
// a root box shows nothing. False when the box must not, or cannot, go on.
bool become_the_displays_account() {
    if (::geteuid() != 0 && ::getuid() != 0) return true;
    const char* authority = std::getenv("XAUTHORITY");
    if (authority == nullptr || authority[0] == '\0') return false;
    struct stat st {};
    if (::lstat(authority, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid == 0) return true;
    const passwd* pw = ::getpwuid(st.st_uid);
    if (pw == nullptr || pw->pw_name == nullptr) return false;
    const std::string name = pw->pw_name;
    const std::string home = pw->pw_dir != nullptr ? pw->pw_dir : "/";
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) < 0) return false;
    }
    groups.resize(static_cast<std::size_t>(count));
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        return false;
    if (::setuid(0) == 0) return false;  // root would still be within reach
    g_setenv("HOME", home.c_str(), TRUE);
    g_setenv("USER", name.c_str(), TRUE);
    g_setenv("LOGNAME", name.c_str(), TRUE);
    return true;
}

constexpr const char* kUsage =
    "usage: velmora-message-box STYLE SECONDS   (the title, a 0 byte and the text on descriptor 3)\n"
    "The Host service's message box in a user's session, started by the service: it shows the text\n"
    "under the title and writes the answer to descriptor 4 as Windows' response code (1 OK, 6 Yes,\n"
    "7 No, 32000 when SECONDS passed; 0 waits without a limit). STYLE 0x10124 asks Yes or No with No\n"
    "as the default; any other style is a notice with OK.\n";

// A whole number: decimal, or hexadecimal after "0x" where `hex` allows it.
std::optional<unsigned> whole_number(const char* text, bool hex) {
    if (text[0] < '0' || text[0] > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, hex ? 0 : 10);
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFul) return std::nullopt;
    return static_cast<unsigned>(value);
}

int refuse(const std::string& why) {
    std::fprintf(stderr, "velmora-message-box: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) return refuse(argc > 1 && argv[1][0] == '-' ? "unknown option " + std::string(argv[1]) : "a style and a time limit are needed");
    const auto style_given = whole_number(argv[1], true);
    if (!style_given) return refuse(argv[1][0] == '-' ? "unknown option " + std::string(argv[1]) : "the style is a number, not " + std::string(argv[1]));
    const auto timeout_given = whole_number(argv[2], false);
    if (!timeout_given) return refuse("the time limit is a whole number of seconds, not " + std::string(argv[2]));
    const unsigned style = *style_given;
    const unsigned timeout = *timeout_given;
    const std::string input = read_all(3);
    ::close(3);
    const std::size_t zero = input.find('\0');
    const std::string title = input.substr(0, zero);
    const std::string text = zero == std::string::npos ? std::string() : input.substr(zero + 1);

    if (!become_the_displays_account()) return 5;
    // No accessibility bus in a session started for one box.
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    if (!gtk_init_check(&argc, &argv)) return 3;
    Box box;
    box.question = style == kQuestionStyle;
    box.dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                        box.question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_WARNING,
                                        box.question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box.dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box.dialog), TRUE);
    if (box.question) {
        gtk_dialog_set_default_response(GTK_DIALOG(box.dialog), GTK_RESPONSE_NO);
        gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(box.dialog), GTK_RESPONSE_NO));
    }
    if (timeout > 0) g_timeout_add_seconds(timeout, timed_out, &box);
    const int response = gtk_dialog_run(GTK_DIALOG(box.dialog));
    if (box.answer != kIdTimeout) {
        if (!box.question)
            box.answer = kIdOk;
        else
            box.answer = response == GTK_RESPONSE_YES ? kIdYes : kIdNo;
    }
    gtk_widget_destroy(box.dialog);
    const std::string answer = std::to_string(box.answer) + "\n";
    return ::write(4, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size()) ? 0 : 4;
}

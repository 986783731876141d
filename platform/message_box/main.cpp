// The message box of the Host service in a user's session: the service starts
// it in the session with the title and text on descriptor 3 (title, a 0 byte,
// text) and reads the answer from descriptor 4 as the Windows response code in
// decimal: 1 OK, 6 Yes, 7 No, 32000 when the time limit passed.
//
//   velmora-message-box <style> <timeout seconds, 0: none>
//
// Style 0x10124 asks Yes or No with No as the default button; any other style
// is a notice with an OK button.

#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const unsigned style = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 0));
    const unsigned timeout = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    const std::string input = read_all(3);
    ::close(3);
    const std::size_t zero = input.find('\0');
    const std::string title = input.substr(0, zero);
    const std::string text = zero == std::string::npos ? std::string() : input.substr(zero + 1);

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

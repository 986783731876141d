// The real GTK file dialogs on an Xvfb of their own: each opens as a window with the asked title
// (and, for saving, the proposed name, in the user's Downloads folder or home), cancelling it
// answers nothing, and accepting it answers the file chosen in it. Under openbox, as a new user
// with no session bus, with an address whose bus is gone and with a bus, each draws and answers
// the path a user types into it.

#include <gtk/gtk.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "platform/dialogs/file_dialogs.hpp"
#include "support/scoped_env.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Xlib last: its macros clash with names above.
#include "tests/desktop/app/openbox.hpp"
#include <gdk/gdkx.h>

namespace velmora::platform {
namespace {

class GtkFileDialogs : public XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        ::setenv("DISPLAY", display_.c_str(), 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << display_;
    }

    // The dialog window with `title`, pumping GTK's loop until it shows (at most about 10 s).
    static GtkWindow* shown(const std::string& title) {
        for (int i = 0; i < 1000; ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            GList* windows = gtk_window_list_toplevels();
            GtkWindow* found = nullptr;
            for (GList* w = windows; w != nullptr; w = w->next) {
                const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data));
                if (t != nullptr && title == t && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_WINDOW(w->data);
            }
            g_list_free(windows);
            if (found != nullptr) return found;
            g_usleep(10000);
        }
        return nullptr;
    }
};

gboolean run_once(gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    (*f)();
    delete f;
    return G_SOURCE_REMOVE;
}

TEST_F(GtkFileDialogs, EachOpensWithItsTitleAndACancelAnswersNothing) {
    auto dialogs = dialogs::gtk_file_dialogs(
        [](std::function<void()> f) { g_idle_add(run_once, new std::function<void()>(std::move(f))); });
    struct Row {
        dialogs::DialogRequest request;
    };
    const Row rows[] = {
        {{dialogs::DialogRequest::Kind::open_file, "Send a file to the remote computer"}},
        {{dialogs::DialogRequest::Kind::save_file, "Save remote file", "report.pdf"}},
    };
    for (const Row& row : rows) {
        int answers = 0;
        std::optional<std::string> chosen = "unset";
        dialogs->show(row.request, [&](std::optional<std::string> got) {
            ++answers;
            chosen = std::move(got);
        });
        GtkWindow* window = shown(row.request.title);
        ASSERT_NE(window, nullptr) << row.request.title;
        ASSERT_TRUE(GTK_IS_FILE_CHOOSER(window));
        if (row.request.proposed_name) {
            gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(window));
            ASSERT_NE(name, nullptr);
            EXPECT_EQ(std::string(name), *row.request.proposed_name);
            g_free(name);
        }
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
        for (int i = 0; i < 100 && answers == 0; ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            g_usleep(10000);
        }
        EXPECT_EQ(answers, 1) << row.request.title;
        EXPECT_EQ(chosen, std::nullopt) << row.request.title;
    }
}

TEST_F(GtkFileDialogs, EachAnswersTheFileChosenInIt) {
    auto dialogs = dialogs::gtk_file_dialogs(
        [](std::function<void()> f) { g_idle_add(run_once, new std::function<void()>(std::move(f))); });
    const std::string existing = (dir_->path() / "to send.bin").string();
    std::ofstream(existing) << "payload";
    struct Row {
        dialogs::DialogRequest request;
        std::string chosen;
    };
    const Row rows[] = {
        {{dialogs::DialogRequest::Kind::open_file, "Send a file to the remote computer"}, existing},
        {{dialogs::DialogRequest::Kind::save_file, "Save remote file", "report.pdf"}, (dir_->path() / "report.pdf").string()},
    };
    for (const Row& row : rows) {
        int answers = 0;
        std::optional<std::string> chosen;
        dialogs->show(row.request, [&](std::optional<std::string> got) {
            ++answers;
            chosen = std::move(got);
        });
        GtkWindow* window = shown(row.request.title);
        ASSERT_NE(window, nullptr) << row.request.title;
        if (row.request.kind == dialogs::DialogRequest::Kind::open_file) {
            ASSERT_TRUE(gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(window), row.chosen.c_str()));
        } else {
            ASSERT_TRUE(gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(window), dir_->path().c_str()));
        }
        // The selection of an open dialog lands once its folder is read.
        for (int i = 0; i < 1000; ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            gchar* now = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(window));
            const bool there = now != nullptr && row.chosen == now;
            g_free(now);
            if (there) break;
            g_usleep(10000);
        }
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_ACCEPT);
        for (int i = 0; i < 100 && answers == 0; ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            g_usleep(10000);
        }
        EXPECT_EQ(answers, 1) << row.request.title;
        EXPECT_EQ(chosen, row.chosen) << row.request.title;
    }
}

TEST_F(GtkFileDialogs, ASaveDialogOpensInDownloadsElseInTheHome) {
    auto dialogs = dialogs::gtk_file_dialogs(
        [](std::function<void()> f) { g_idle_add(run_once, new std::function<void()>(std::move(f))); });
    const std::filesystem::path home = dir_->path() / "home";
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / "Fetched");
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
    const test::ScopedEnv own_home("HOME", home.string());
    const test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    // A program started from anywhere: the folder it was started in is no place to save into.
    const std::filesystem::path started_in = std::filesystem::current_path();
    std::filesystem::current_path(dir_->path());
    struct Row {
        bool downloads_made;
        std::filesystem::path folder;
    };
    for (const Row& row : {Row{true, home / "Fetched"}, Row{false, home}}) {
        if (!row.downloads_made) std::filesystem::remove(home / "Fetched");
        int answers = 0;
        dialogs->show({dialogs::DialogRequest::Kind::save_file, "Save remote file", "report.pdf"},
                      [&](std::optional<std::string>) { ++answers; });
        GtkWindow* window = shown("Save remote file");
        ASSERT_NE(window, nullptr);
        gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(window));
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(std::filesystem::path(folder), row.folder);
        g_free(folder);
        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
        for (int i = 0; i < 100 && answers == 0; ++i) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
            g_usleep(10000);
        }
        EXPECT_EQ(answers, 1);
    }
    std::filesystem::current_path(started_in);
}


// ---- driven as a user drives them, whatever the session bus

struct DialogScreen {
    static std::vector<std::string> options() { return {}; }
    static std::string screen() { return "1280x800x24"; }
};

class GtkFileDialogsAnyBus : public testing::OnOpenbox<XvfbSuiteOf<DialogScreen>> {};

// Whether `pending` came true while GTK's loop ran, within about `seconds`.
bool pump_until(const std::function<bool()>& pending, int seconds) {
    const gint64 end = g_get_monotonic_time() + gint64{seconds} * G_USEC_PER_SEC;
    // Wakes the loop now and then, so that a condition nothing signals is still looked at.
    const guint tick = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool met = pending();
    while (!met && g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, TRUE);
        met = pending();
    }
    g_source_remove(tick);
    return met;
}

int commit_failures = 0;

GLogWriterOutput count_commit_failures(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    for (gsize i = 0; i < n; ++i)
        if (std::string_view(fields[i].key) == "MESSAGE" && fields[i].length < 0 &&
            std::string_view(static_cast<const char*>(fields[i].value)).find("failed to commit") != std::string_view::npos)
            ++commit_failures;
    return g_log_writer_default(level, fields, n, nullptr);
}

gboolean draw_seen(GtkWidget*, cairo_t*, gpointer data) {
    ++*static_cast<int*>(data);
    return FALSE;
}

// In a process of its own (GTK and the bus are set up once a process): shows the dialog, waits for
// it to be drawn, puts `path` in as a user does (a save dialog's name field, an open dialog's
// location field after Ctrl+L: pasted, since completion mangles fast typing) with Enter, and
// answers 0 when the dialog answered that path without a failed settings write.
int answer_typed_path(const std::string& display, dialogs::DialogRequest request, const std::string& path) {
    g_log_set_writer_func(count_commit_failures, nullptr, nullptr);
    const auto failed = [](const std::string& why) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    };
    if (!gtk_init_check(nullptr, nullptr)) return failed("GTK cannot open " + display);
    auto dialogs = dialogs::gtk_file_dialogs(
        [](std::function<void()> f) { g_idle_add(run_once, new std::function<void()>(std::move(f))); });
    std::optional<std::optional<std::string>> answer;
    const bool opening = request.kind == dialogs::DialogRequest::Kind::open_file;
    const std::string title = request.title;
    dialogs->show(std::move(request), [&](std::optional<std::string> got) { answer = std::move(got); });
    GtkWindow* window = nullptr;
    if (!pump_until(
            [&] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w != nullptr; w = w->next)
                    if (const gchar* t = gtk_window_get_title(GTK_WINDOW(w->data)); t != nullptr && title == t)
                        window = GTK_WINDOW(w->data);
                g_list_free(windows);
                return window != nullptr;
            },
            30))
        return failed("no dialog \"" + title + "\" opened");
    int draws = 0;
    g_signal_connect_after(window, "draw", G_CALLBACK(draw_seen), &draws);
    if (!pump_until([&] { return draws > 0 && gtk_widget_get_mapped(GTK_WIDGET(window)); }, 30))
        return failed("the dialog \"" + title + "\" was never drawn");
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), path.c_str(), -1);
    const std::string xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(window))));
    std::vector<std::string> keys = {"xdotool", "windowfocus", "--sync", xid, "key", "--clearmodifiers", "--delay", "200"};
    if (opening) keys.push_back("ctrl+l");
    for (const char* k : {"ctrl+a", "ctrl+v", "Return"}) keys.emplace_back(k);
    std::vector<char*> argv;
    for (auto& k : keys) argv.push_back(k.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error))
        return failed(std::string("xdotool did not start: ") + error->message);
    if (!pump_until([&] { return answer.has_value(); }, 30))
        return failed("the dialog \"" + title + "\" answered nothing");
    if (*answer != path) return failed("the dialog answered " + answer->value_or("nothing") + ", not " + path);
    if (commit_failures != 0) return failed(std::to_string(commit_failures) + " settings writes failed");
    return 0;
}

TEST_F(GtkFileDialogsAnyBus, EachDrawsAndAnswersThePathTypedIntoIt) {
    if (IsSkipped() || HasFatalFailure()) return;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::filesystem::path home = home_.path() / "user";
    std::filesystem::create_directories(home / "Downloads");
    const std::string existing = (home / "to send.bin").string();
    std::ofstream(existing) << "payload";
    // An address whose bus is gone: its socket is there, nobody listens on it.
    const std::filesystem::path gone = home_.path() / "gone-bus";
    {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", gone.c_str());
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(s);
    }
    // A session bus of the test's own.
    const std::filesystem::path live = home_.path() / "live-bus";
    auto started = testing::Daemon::start(
        {"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=unix:path=" + live.string()},
        {"HOME=" + home.string(), "PATH=/usr/bin:/bin"}, home_.path() / "dbus.log");
    ASSERT_TRUE(started) << started.error().chain();
    std::optional<testing::Daemon> bus(std::move(*started));
    ASSERT_TRUE(bus->wait_for_listener(live));

    const test::ScopedEnv own_display("DISPLAY", display_);
    const test::ScopedEnv own_home("HOME", home.string());
    const test::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
    const test::ScopedEnv no_data("XDG_DATA_HOME", std::nullopt);
    const test::ScopedEnv no_cache("XDG_CACHE_HOME", std::nullopt);
    const test::ScopedEnv usual_settings("GSETTINGS_BACKEND", std::nullopt);
    const test::ScopedEnv no_portal("GTK_USE_PORTAL", std::nullopt);
    // No user bus in the runtime folder either, where GLib looks when no address is given.
    const std::filesystem::path runtime = home_.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const test::ScopedEnv own_runtime("XDG_RUNTIME_DIR", runtime.string());
    struct Bus {
        const char* what;
        std::optional<std::string> address;
    };
    const Bus buses[] = {{"no session bus", std::nullopt},
                         {"a bus that is gone", "unix:path=" + gone.string()},
                         {"a session bus", "unix:path=" + live.string()}};
    // The process that shows a dialog is this test run again up to it, with an X server, openbox
    // and bus of its own, which it ends before it does.
    const auto leave = [&](int code) {
        // GLib ends a process whose session bus closes under it (with SIGTERM), as this one's does.
        std::signal(SIGTERM, SIG_IGN);
        bus.reset();
        wm_.reset();
        delete server_;
        server_ = nullptr;
        std::_Exit(code);
    };
    for (const Bus& b : buses) {
        const test::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", b.address);
        EXPECT_EXIT(leave(answer_typed_path(
                        display_, {dialogs::DialogRequest::Kind::open_file, "Send a file to the remote computer"}, existing)),
                    ::testing::ExitedWithCode(0), "")
            << "the open dialog with " << b.what;
        EXPECT_EXIT(leave(answer_typed_path(display_,
                                            {dialogs::DialogRequest::Kind::save_file, "Save remote file", "report.pdf"},
                                            (home / "Downloads" / "typed here.pdf").string())),
                    ::testing::ExitedWithCode(0), "")
            << "the save dialog with " << b.what;
    }
}

}  // namespace
}  // namespace velmora::platform

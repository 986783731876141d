// The real GTK file dialogs on an Xvfb of their own: each opens as a window with the asked title
// (and, for saving, the proposed name, in the user's Downloads folder or home), cancelling it
// answers nothing, and accepting it answers the file chosen in it.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/dialogs/file_dialogs.hpp"
#include "support/scoped_env.hpp"
#include "tests/platform/support/xvfb_suite.hpp"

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

}  // namespace
}  // namespace velmora::platform

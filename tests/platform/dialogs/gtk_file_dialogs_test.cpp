// The real GTK file dialogs on an Xvfb of their own: each opens as a window with the asked title
// (and, for saving, the proposed name), and cancelling it answers nothing.

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/dialogs/file_dialogs.hpp"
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

}  // namespace
}  // namespace velmora::platform

// A page's <select> in a real WebKitGTK window, on Xvfb with openbox, while the keyboard helper
// program holds the window's claim as it does while a session holds the keyboard: the select
// opens as a person clicks it or types, and an option is picked with the pointer, the arrows or
// its first letter; Escape leaves the value as it was. All the while the helper keeps the
// keyboard: the session's keys still go to it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/app/webview_fixture.hpp"
#include "tests/desktop/keyboard/helper_process.hpp"
#include "tests/desktop/app/openbox.hpp"
// Xlib last: its macros (None, Status) clash with names above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace velmora::desktop {
namespace {

constexpr const char* kSelect = R"(
document.body.insertAdjacentHTML("beforeend", `<select id="pick" style="position: fixed; left: 40px; top: 80px; width: 220px">
  <option value="a">Alpha</option>
  <optgroup label="Later"><option value="b">Beta</option><option value="c" disabled>Gamma</option><option value="d">Delta</option></optgroup>
</select>`);
window.changes = [];
document.getElementById("pick").addEventListener("change", (e) => window.changes.push(e.target.value));
return true;)";

struct Row {
    std::string label;
    bool sensitive = false;
    GtkWidget* widget = nullptr;
};

void collect_rows(GtkWidget* widget, std::vector<Row>& out) {
    if (GTK_IS_LIST_BOX_ROW(widget)) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget));
        out.push_back({GTK_IS_LABEL(label) ? gtk_label_get_text(GTK_LABEL(label)) : "", gtk_widget_is_sensitive(widget) != FALSE,
                       widget});
        return;
    }
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c != nullptr; c = c->next) collect_rows(GTK_WIDGET(c->data), out);
    g_list_free(children);
}

// A popover shown in the window: GTK puts each in a window of its own below the top-level one.
GtkWidget* mapped_popover(GdkWindow* window) {
    GtkWidget* found = nullptr;
    GList* children = gdk_window_get_children(window);
    for (GList* c = children; c != nullptr && found == nullptr; c = c->next) {
        gpointer widget = nullptr;
        gdk_window_get_user_data(GDK_WINDOW(c->data), &widget);
        if (widget != nullptr && GTK_IS_POPOVER(widget) && gtk_widget_get_mapped(GTK_WIDGET(widget)))
            found = GTK_WIDGET(widget);
        else
            found = mapped_popover(GDK_WINDOW(c->data));
    }
    g_list_free(children);
    return found;
}

class SelectMenusOnOpenbox : public testing::OnOpenbox<WebviewShell> {
protected:
    void SetUp() override {
        OnOpenbox::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(eventually([&] { return testing::window_property(x_, root_, XInternAtom(x_, "_NET_ACTIVE_WINDOW", False)) == main_xid(); }))
            << "openbox did not put the window in front";
        ASSERT_TRUE(page("main", kSelect));
        // The session's claim on this window, as the Viewer sends it.
        helper_.emplace(display_, static_cast<std::uint32_t>(::getpid()));
        ASSERT_TRUE(helper_->started());
        ASSERT_TRUE(helper_->send("claim\ts1\t" + std::to_string(main_xid()) + "\tmain\t0"));
        ASSERT_TRUE(eventually([&] { return !other_client_can_grab(); })) << "the helper did not take the keyboard";
    }
    void TearDown() override {
        helper_.reset();
        OnOpenbox::TearDown();
    }

    bool eventually(const std::function<bool()>& condition) { return shell->run_until(condition, 20); }
    Window main_xid() { return static_cast<Window>(*shell->native_window("main")); }
    // What a pop-up of another program does as it opens: it takes the keyboard for itself.
    bool other_client_can_grab() {
        const bool grabbed = XGrabKeyboard(x_, root_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        if (grabbed) XUngrabKeyboard(x_, CurrentTime);
        XSync(x_, False);
        return grabbed;
    }
    GtkWidget* toplevel() {
        GtkWidget* found = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w != nullptr; w = w->next) {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->data));
            if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk) && gdk_x11_window_get_xid(gdk) == main_xid()) found = GTK_WIDGET(w->data);
        }
        g_list_free(all);
        return found;
    }
    // The select's drop-down as it shows inside the window, or nothing.
    GtkWidget* drop_down() {
        GtkWidget* window = toplevel();
        return window != nullptr ? mapped_popover(gtk_widget_get_window(window)) : nullptr;
    }
    std::vector<Row> rows() {
        std::vector<Row> out;
        if (GtkWidget* d = drop_down()) collect_rows(d, out);
        return out;
    }
    // Open and laid out, each option in its place.
    bool laid_out() {
        const std::vector<Row> shown = rows();
        return !shown.empty() && std::ranges::all_of(shown, [](const Row& r) { return gtk_widget_get_allocated_height(r.widget) > 1; });
    }
    std::string focused_row() {
        GtkWidget* window = toplevel();
        GtkWidget* focus = window != nullptr ? gtk_window_get_focus(GTK_WINDOW(window)) : nullptr;
        for (const Row& r : rows()) {
            if (r.widget == focus) return r.label;
        }
        return "";
    }
    void click_at(int x, int y) {
        XTestFakeMotionEvent(x_, -1, x, y, 0);
        XTestFakeButtonEvent(x_, 1, True, 0);
        XTestFakeButtonEvent(x_, 1, False, 0);
        XSync(x_, False);
    }
    // A person's click on the select, in the middle of it.
    void click_select() {
        auto r = page("main", "const r = document.getElementById('pick').getBoundingClientRect();"
                              "return Math.round(r.x + r.width / 2) * 10000 + Math.round(r.y + r.height / 2);");
        ASSERT_TRUE(r);
        const int at = std::stoi(*r);
        Window child = 0;
        int x = 0, y = 0;
        XTranslateCoordinates(x_, main_xid(), root_, at / 10000, at % 10000, &x, &y, &child);
        click_at(x, y);
        ASSERT_TRUE(eventually([&] { return laid_out() && !focused_row().empty(); })) << "the select did not open";
    }
    void click_row(const std::string& label) {
        for (const Row& r : rows()) {
            if (r.label != label) continue;
            // A row's place is kept in the window that scrolls the list.
            GtkAllocation a;
            gtk_widget_get_allocation(r.widget, &a);
            int x = 0, y = 0;
            gdk_window_get_origin(gtk_widget_get_window(r.widget), &x, &y);
            click_at(x + a.x + a.width / 2, y + a.y + a.height / 2);
            return;
        }
        FAIL() << "no option " << label << " in the drop-down";
    }
    // A key pressed and let go on this PC's keyboard, as a person types it.
    void type(KeySym key) {
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), True, 0);
        XSync(x_, False);
        shell->run_until([] { return false; }, 0.05);
        XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, key), False, 0);
        XSync(x_, False);
        shell->run_until([] { return false; }, 0.05);
    }
    std::string value() {
        auto r = page("main", "return document.getElementById('pick').value + ' ' + window.changes.join(',');");
        return r ? *r : "page failed: " + r.error().message();
    }
    bool value_is(const std::string& expected) {
        return eventually([&] { return value() == json::to_text(json::Value(expected)); });
    }
    // The helper's output so far, up to `lines` lines.
    std::string helper_lines(std::size_t lines) {
        std::string out;
        eventually([&] {
            pollfd p{helper_->output(), POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                char buffer[256];
                const ssize_t n = ::read(helper_->output(), buffer, sizeof buffer);
                if (n <= 0) return true;
                out.append(buffer, static_cast<std::size_t>(n));
            }
            return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= lines;
        });
        return out;
    }

    std::optional<test::KeyboardHelperProcess> helper_;
};

TEST_F(SelectMenusOnOpenbox, OpensWhileTheSessionHoldsTheKeyboardAndPicksWithThePointerTheArrowsAndTheFirstLetter) {
    click_select();
    std::vector<std::pair<std::string, bool>> shown;
    for (const Row& r : rows()) shown.emplace_back(r.label, r.sensitive);
    // The group's heading and the disabled option are there, and cannot be chosen.
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, bool>>{
                         {"Alpha", true}, {"Later", false}, {"Beta", true}, {"Gamma", false}, {"Delta", true}}));
    EXPECT_EQ(focused_row(), "Alpha");
    click_row("Beta");
    EXPECT_TRUE(value_is("b b")) << value();
    EXPECT_TRUE(eventually([&] { return drop_down() == nullptr; }));

    // Open, the session's keys still go to the helper; the arrows step over what cannot be chosen.
    click_select();
    EXPECT_EQ(focused_row(), "Beta");
    type(XK_Print);
    EXPECT_EQ(helper_lines(2), "key\ts1\t44\t55\t1\t1\nkey\ts1\t44\t55\t1\t0\n");
    type(XK_Down);
    EXPECT_TRUE(eventually([&] { return focused_row() == "Delta"; })) << focused_row();
    type(XK_Return);
    EXPECT_TRUE(value_is("d b,d")) << value();

    // Escape, or a press beside it, closes it and leaves the value.
    click_select();
    type(XK_Up);
    type(XK_Escape);
    EXPECT_TRUE(eventually([&] { return drop_down() == nullptr; }));
    click_select();
    click_at(600, 400);
    EXPECT_TRUE(eventually([&] { return drop_down() == nullptr; }));
    EXPECT_TRUE(value_is("d b,d")) << value();

    // The first letter finds the option; the same letter again the next that starts with it.
    click_select();
    type(XK_a);
    EXPECT_TRUE(eventually([&] { return focused_row() == "Alpha"; })) << focused_row();
    type(XK_Return);
    EXPECT_TRUE(value_is("a b,d,a")) << value();

    EXPECT_FALSE(other_client_can_grab()) << "the helper let the keyboard go";

    // The window may go with its drop-down open.
    click_select();
}

}  // namespace
}  // namespace velmora::desktop

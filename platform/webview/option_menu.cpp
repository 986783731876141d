#include "platform/webview/option_menu.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <utility>

namespace velmora::platform::webview {
namespace {

// Characters typed further apart than this start a new search, as in WebKit's own drop-down.
constexpr guint32 kTypeAheadMs = 1000;

std::string folded(const char* text) {
    if (text == nullptr) return {};
    char* normal = g_utf8_normalize(text, -1, G_NORMALIZE_ALL);
    if (normal == nullptr) return {};
    char* fold = g_utf8_casefold(normal, -1);
    std::string out = fold != nullptr ? fold : "";
    g_free(fold);
    g_free(normal);
    return out;
}

// One open drop-down; it lives as long as its popover.
struct OpenMenu {
    WebKitOptionMenu* menu = nullptr;  // our reference, until the menu is answered
    GtkWidget* popover = nullptr;
    GtkWidget* list = nullptr;
    std::vector<GtkWidget*> rows;  // by option index
    std::vector<std::string> labels;
    std::vector<bool> choosable;
    std::optional<guint> chosen;
    gulong close_handler = 0;
    std::string typed;
    guint32 typed_at = 0;

    // Tells WebKit the menu is done with, the chosen option first; once only.
    void answer(bool tell_webkit) {
        if (menu == nullptr) return;
        WebKitOptionMenu* m = std::exchange(menu, nullptr);
        g_signal_handler_disconnect(m, close_handler);
        if (tell_webkit) {
            if (chosen) webkit_option_menu_activate_item(m, *chosen);
            webkit_option_menu_close(m);
        }
        g_object_unref(m);
    }
    ~OpenMenu() { answer(true); }

    std::optional<std::size_t> focused() const {
        GtkListBoxRow* row = gtk_list_box_get_selected_row(GTK_LIST_BOX(list));
        if (row == nullptr) return std::nullopt;
        const auto at = std::find(rows.begin(), rows.end(), GTK_WIDGET(row));
        if (at == rows.end()) return std::nullopt;
        return static_cast<std::size_t>(at - rows.begin());
    }
    void focus(std::size_t index) {
        gtk_list_box_select_row(GTK_LIST_BOX(list), GTK_LIST_BOX_ROW(rows[index]));
        gtk_widget_grab_focus(rows[index]);
    }
};

void on_row_activated(GtkListBox*, GtkListBoxRow* row, gpointer data) {
    auto* open = static_cast<OpenMenu*>(data);
    const auto at = std::find(open->rows.begin(), open->rows.end(), GTK_WIDGET(row));
    if (at == open->rows.end() || !open->choosable[static_cast<std::size_t>(at - open->rows.begin())]) return;
    open->chosen = static_cast<guint>(at - open->rows.begin());
    gtk_popover_popdown(GTK_POPOVER(open->popover));
}

gboolean destroy_later(gpointer popover) {
    gtk_widget_destroy(GTK_WIDGET(popover));
    g_object_unref(popover);
    return G_SOURCE_REMOVE;
}

// Closed by a choice, Escape or a press outside: WebKit hears of it, and the popover goes once
// it has finished closing.
void on_popover_closed(GtkPopover* popover, gpointer data) {
    static_cast<OpenMenu*>(data)->answer(true);
    g_idle_add(destroy_later, g_object_ref(popover));
}

// WebKit closes the menu itself when its select goes away or the page moves on.
void on_menu_closed(WebKitOptionMenu*, gpointer data) {
    auto* open = static_cast<OpenMenu*>(data);
    open->answer(false);
    gtk_popover_popdown(GTK_POPOVER(open->popover));
}

// The next option that can be chosen from `from` on, `step` at a time, or none.
std::optional<std::size_t> choosable_from(const OpenMenu& open, std::ptrdiff_t from, std::ptrdiff_t step) {
    for (std::ptrdiff_t i = from; i >= 0 && i < static_cast<std::ptrdiff_t>(open.rows.size()); i += step) {
        if (open.choosable[static_cast<std::size_t>(i)]) return static_cast<std::size_t>(i);
    }
    return std::nullopt;
}

// The list box's own arrows would stop on a heading or a disabled option, which cannot take
// the focus, so that the focus stays where it was: they step over them here.
std::optional<std::size_t> moved(const OpenMenu& open, guint keyval) {
    const auto at = open.focused();
    const std::ptrdiff_t here = at ? static_cast<std::ptrdiff_t>(*at) : -1;
    switch (keyval) {
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down: return choosable_from(open, here + 1, 1);
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up: return choosable_from(open, at ? here - 1 : static_cast<std::ptrdiff_t>(open.rows.size()) - 1, -1);
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home: return choosable_from(open, 0, 1);
        case GDK_KEY_End:
        case GDK_KEY_KP_End: return choosable_from(open, static_cast<std::ptrdiff_t>(open.rows.size()) - 1, -1);
        default: return std::nullopt;
    }
}

gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* open = static_cast<OpenMenu*>(data);
    constexpr guint kSteps[] = {GDK_KEY_Down, GDK_KEY_KP_Down, GDK_KEY_Up,  GDK_KEY_KP_Up,
                                GDK_KEY_Home, GDK_KEY_KP_Home, GDK_KEY_End, GDK_KEY_KP_End};
    if (std::ranges::find(kSteps, event->keyval) != std::end(kSteps)) {
        if (auto to = moved(*open, event->keyval)) open->focus(*to);
        return TRUE;
    }
    const gunichar c = gdk_keyval_to_unicode(event->keyval);
    if (c == 0 || !g_unichar_isprint(c) || (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) != 0) return FALSE;
    // Space chooses, as in a list; only within a word does it search.
    if (c == ' ' && open->typed.empty()) return FALSE;
    if (event->time - open->typed_at > kTypeAheadMs) open->typed.clear();
    open->typed_at = event->time;
    char utf8[6];
    open->typed.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(c, utf8)));
    const std::string typed = folded(open->typed.c_str());
    if (auto found = typed_option(open->labels, open->choosable, open->focused(), typed)) open->focus(*found);
    return TRUE;
}

}  // namespace

std::optional<std::size_t> typed_option(const std::vector<std::string>& labels, const std::vector<bool>& choosable,
                                        std::optional<std::size_t> current, const std::string& typed) {
    if (typed.empty() || labels.empty() || !g_utf8_validate(typed.c_str(), static_cast<gssize>(typed.size()), nullptr))
        return std::nullopt;
    // "aaa" steps through the options that start with "a".
    auto length = [&](std::size_t at) {
        return static_cast<std::size_t>(g_utf8_next_char(typed.c_str() + at) - (typed.c_str() + at));
    };
    const std::string first = typed.substr(0, length(0));
    bool repeating = true;
    for (std::size_t at = 0; at < typed.size(); at += length(at)) {
        if (typed.compare(at, length(at), first) != 0) repeating = false;
    }
    const std::string& prefix = repeating ? first : typed;
    const std::size_t n = labels.size();
    std::size_t start = current.value_or(0) % n;
    if (repeating && current) start = (start + 1) % n;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (start + k) % n;
        if (i < choosable.size() && choosable[i] && labels[i].starts_with(prefix)) return i;
    }
    return std::nullopt;
}

gboolean show_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent*, GdkRectangle* rectangle, gpointer) {
    auto open = std::make_unique<OpenMenu>();
    OpenMenu* o = open.get();
    o->menu = WEBKIT_OPTION_MENU(g_object_ref(menu));
    o->popover = gtk_popover_new(GTK_WIDGET(view));
    gtk_popover_set_pointing_to(GTK_POPOVER(o->popover), rectangle);
    gtk_popover_set_position(GTK_POPOVER(o->popover), GTK_POS_BOTTOM);
    gtk_popover_set_constrain_to(GTK_POPOVER(o->popover), GTK_POPOVER_CONSTRAINT_WINDOW);

    o->list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(o->list), GTK_SELECTION_BROWSE);
    gtk_list_box_set_activate_on_single_click(GTK_LIST_BOX(o->list), TRUE);
    std::optional<std::size_t> selected;
    const guint count = webkit_option_menu_get_n_items(menu);
    for (guint i = 0; i < count; ++i) {
        WebKitOptionMenuItem* item = webkit_option_menu_get_item(menu, i);
        const bool heading = webkit_option_menu_item_is_group_label(item) != FALSE;
        const bool enabled = webkit_option_menu_item_is_enabled(item) != FALSE;
        const char* text = webkit_option_menu_item_get_label(item);
        GtkWidget* label = gtk_label_new(text);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_widget_set_margin_start(label, webkit_option_menu_item_is_group_child(item) ? 18 : 6);
        gtk_widget_set_margin_end(label, 6);
        gtk_widget_set_margin_top(label, 3);
        gtk_widget_set_margin_bottom(label, 3);
        if (heading) {
            PangoAttrList* bold = pango_attr_list_new();
            pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
            gtk_label_set_attributes(GTK_LABEL(label), bold);
            pango_attr_list_unref(bold);
        }
        GtkWidget* row = gtk_list_box_row_new();
        gtk_container_add(GTK_CONTAINER(row), label);
        if (const char* tip = webkit_option_menu_item_get_tooltip(item); tip != nullptr && *tip != '\0')
            gtk_widget_set_tooltip_text(row, tip);
        const bool choosable = enabled && !heading;
        gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), choosable ? TRUE : FALSE);
        gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), choosable ? TRUE : FALSE);
        // A group's heading is there to read, not to land on.
        gtk_widget_set_sensitive(row, choosable ? TRUE : FALSE);
        gtk_container_add(GTK_CONTAINER(o->list), row);
        o->rows.push_back(row);
        o->labels.push_back(folded(text));
        o->choosable.push_back(choosable);
        // The focus starts on the option chosen now, else on the first that can be.
        if (choosable && (!selected || webkit_option_menu_item_is_selected(item))) selected = i;
    }
    g_signal_connect(o->list, "row-activated", G_CALLBACK(on_row_activated), o);

    // As high as its options, within the window: a long list scrolls.
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_scrolled_window_set_propagate_natural_width(GTK_SCROLLED_WINDOW(scroll), TRUE);
    const int view_height = gtk_widget_get_allocated_height(GTK_WIDGET(view));
    const int room = std::max(rectangle->y, view_height - rectangle->y - rectangle->height) - 32;
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), std::max(room, 80));
    gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scroll), std::max(rectangle->width - 12, 0));
    gtk_container_add(GTK_CONTAINER(scroll), o->list);
    gtk_container_add(GTK_CONTAINER(o->popover), scroll);

    o->close_handler = g_signal_connect(menu, "close", G_CALLBACK(on_menu_closed), o);
    g_signal_connect(o->popover, "closed", G_CALLBACK(on_popover_closed), o);
    // On the list itself, ahead of its own key bindings.
    g_signal_connect(o->list, "key-press-event", G_CALLBACK(on_key), o);
    g_object_set_data_full(G_OBJECT(o->popover), "velmora-option-menu", open.release(),
                           [](gpointer p) { delete static_cast<OpenMenu*>(p); });
    gtk_widget_show_all(scroll);
    gtk_popover_popup(GTK_POPOVER(o->popover));
    if (selected) o->focus(*selected);
    return TRUE;
}

}  // namespace velmora::platform::webview

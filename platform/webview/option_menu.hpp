#pragma once
// The drop-down of a page's <select>, drawn by the shell in a popover of the select's own window.
//
// WebKitGTK's own drop-down is a pop-up window that must grab the keyboard and the pointer, and
// that grab fails while another program holds the keyboard: the Viewer's keyboard helper does
// while a session holds the keyboard, so no select of that window would open. A popover is part
// of its window, takes no grab, and gets its keys as the window does.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace velmora::platform::webview {

// Handler of WebKitWebView's "show-option-menu": shows the menu and answers TRUE.
gboolean show_option_menu(WebKitWebView* view, WebKitOptionMenu* menu, GdkEvent* event, GdkRectangle* rectangle,
                          gpointer);

// Type-ahead in an open drop-down, as in WebKit's own: the option that the characters typed so
// far (`typed`, case-folded) pick among the case-folded `labels`, looking on from `current`
// (the row that has the focus, or none) and wrapping round. Only options that `choosable` marks
// are found. The same character typed again steps on to the next option that starts with it;
// a longer prefix keeps the current option while it still matches.
std::optional<std::size_t> typed_option(const std::vector<std::string>& labels, const std::vector<bool>& choosable,
                                        std::optional<std::size_t> current, const std::string& typed);

}  // namespace velmora::platform::webview

#pragma once
// The shell's own operations that pages call by key ("window:set_title", "app:version",
// "webview:set_webview_zoom"), after the permission check let them through. Each acts on the
// calling window, never on a window the page names, and answers in the shapes the front-end's
// bridge expects: positions {x, y} and sizes {width, height} in physical pixels, monitors
// {name, position, size, workArea, scaleFactor}, states as booleans. They run on the window
// thread, where the shell delivers the pages' messages.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json/value.hpp"
#include "platform/webview/webview.hpp"

namespace velmora::desktop {

// The answer of an operation built here: its JSON result or its error text; nothing when `key`
// names no such operation (the caller answers it as an unknown command).
std::optional<std::expected<json::Value, std::string>> run_shell_operation(platform::webview::Shell& shell,
                                                                           std::string_view key,
                                                                           const std::string& window,
                                                                           const json::Value& args);

}  // namespace velmora::desktop

#pragma once
// Native open and save dialogs: the program asks with a title (and, for saving, a proposed file
// name) and hears back once, with the chosen path or with nothing when the user cancelled or
// closed the dialog. Asking never blocks the caller.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::platform::dialogs {

// One file type the dialog offers: its name and its extensions without the dot.
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;
    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct DialogRequest {
    enum class Kind { open_file, save_file };
    Kind kind = Kind::open_file;
    std::string title;
    std::optional<std::string> proposed_name{};  // save dialogs only
    std::vector<FileFilter> filters{};           // none: every file
};

// Called exactly once, on the dialog's thread.
using DialogDone = std::function<void(std::optional<std::string> chosen)>;

class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual void show(DialogRequest request, DialogDone done) = 0;
};

// GtkFileChooserNative (the desktop portal's dialog when a portal runs), not attached to any
// window, with the request's filters; a save dialog starts in the user's Downloads folder (or
// the home), an open dialog where GTK starts it. `post` reaches the GTK thread. Where the session
// bus does not answer (none, or an address nobody serves), the chooser keeps its own settings in
// memory rather than failing to store them through it.
std::shared_ptr<FileDialogs> gtk_file_dialogs(std::function<void(std::function<void()>)> post);

}  // namespace velmora::platform::dialogs

#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "engine/paths/paths.hpp"
#include "platform/dialogs/file_dialogs.hpp"

namespace velmora::platform::dialogs {
namespace {

// Where a save dialog opens: the user's Downloads folder, else the home. Without one GTK opens
// the program's working folder, which for a program started from a terminal is any folder.
std::optional<std::filesystem::path> save_folder() {
    std::error_code ec;
    if (auto downloads = paths::downloads_folder(); downloads && std::filesystem::is_directory(*downloads, ec))
        return *downloads;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/' && std::filesystem::is_directory(home, ec)) return std::filesystem::path(home);
    return std::nullopt;
}

struct Pending {
    GtkFileChooserNative* dialog = nullptr;
    DialogDone done;
};

void on_response(GtkNativeDialog* native, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
            chosen = path;
            g_free(path);
        }
    }
    DialogDone done = std::move(pending->done);
    g_object_unref(pending->dialog);
    delete pending;
    if (done) done(std::move(chosen));
}

class GtkFileDialogs final : public FileDialogs {
public:
    explicit GtkFileDialogs(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

    void show(DialogRequest request, DialogDone done) override {
        post_([request = std::move(request), done = std::move(done)]() mutable {
            const bool save = request.kind == DialogRequest::Kind::save_file;
            GtkFileChooserNative* dialog =
                gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
                                            nullptr, nullptr);
            GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
            gtk_file_chooser_set_select_multiple(chooser, FALSE);
            gtk_file_chooser_set_local_only(chooser, TRUE);
            // Existing files are refused later without overwriting; the dialog need not ask.
            if (save) {
                if (const auto folder = save_folder()) gtk_file_chooser_set_current_folder(chooser, folder->c_str());
                if (request.proposed_name) gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());
            }
            for (const FileFilter& type : request.filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, type.name.c_str());
                for (const std::string& extension : type.extensions)
                    gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
                // The chooser takes the floating reference.
                gtk_file_chooser_add_filter(chooser, filter);
            }
            auto* pending = new Pending{dialog, std::move(done)};
            g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
            gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
        });
    }

private:
    std::function<void(std::function<void()>)> post_;
};

}  // namespace

std::shared_ptr<FileDialogs> gtk_file_dialogs(std::function<void(std::function<void()>)> post) {
    return std::make_shared<GtkFileDialogs>(std::move(post));
}

}  // namespace velmora::platform::dialogs

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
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

// GTK keeps the file chooser's settings (its size and place, sort order, sidebar width) in a
// GSettings object on the screen's GtkSettings under this name, and makes one on the default
// backend when none is there. That backend is dconf, which writes through the session bus:
// without a bus that answers, every write fails and is taken back, and as the chooser saves its
// size and place again at each allocation it keeps failing while it lays itself out.
constexpr const char* kChooserSettings = "-gtk-file-chooser-settings";
constexpr const char* kChooserSchema = "org.gtk.Settings.FileChooser";
// How long a dialog waits to learn whether the session bus answers before it opens anyway.
constexpr guint kBusWaitMs = 2000;

// From now on the chooser's settings live in this process alone, starting from their defaults.
void keep_chooser_settings_in_memory() {
    GtkSettings* gtk = gtk_settings_get_default();
    if (gtk == nullptr) return;
    static const GQuark in_memory = g_quark_from_static_string("velmora-chooser-settings-in-memory");
    if (g_object_get_qdata(G_OBJECT(gtk), in_memory) != nullptr) return;
    GSettingsSchemaSource* schemas = g_settings_schema_source_get_default();
    GSettingsSchema* schema = schemas == nullptr ? nullptr : g_settings_schema_source_lookup(schemas, kChooserSchema, TRUE);
    if (schema == nullptr) return;
    GSettingsBackend* memory = g_memory_settings_backend_new();
    GSettings* settings = g_settings_new_full(schema, memory, nullptr);
    g_object_unref(memory);
    g_settings_schema_unref(schema);
    // As GTK's own: the chooser applies its changes when it saves them.
    g_settings_delay(settings);
    g_object_set_qdata_full(G_OBJECT(gtk), g_quark_from_static_string(kChooserSettings), settings, g_object_unref);
    g_object_set_qdata(G_OBJECT(gtk), in_memory, GINT_TO_POINTER(1));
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

void open_dialog(DialogRequest request, DialogDone done, bool bus_answers) {
    if (!bus_answers) keep_chooser_settings_in_memory();
    const bool save = request.kind == DialogRequest::Kind::save_file;
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(request.title.c_str(), nullptr,
                                    save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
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
}

// One dialog waiting to learn whether the session bus answers: the first of the answer and the
// time limit opens it, and the other only lets go. A bus that never answers (a socket nobody
// serves behind a listening address) then costs the dialog a short wait, never the GTK thread.
struct BusWait {
    DialogRequest request;
    DialogDone done;
    guint timer = 0;
    bool opened = false;
    int holders = 2;  // the timer and the bus request

    void open(bool bus_answers) {
        if (std::exchange(opened, true)) return;
        open_dialog(std::move(request), std::move(done), bus_answers);
    }
    static void let_go(BusWait* wait) {
        if (--wait->holders == 0) delete wait;
    }
};

gboolean on_bus_wait_over(gpointer data) {
    auto* wait = static_cast<BusWait*>(data);
    wait->timer = 0;
    wait->open(false);
    BusWait::let_go(wait);
    return G_SOURCE_REMOVE;
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* wait = static_cast<BusWait*>(data);
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    const bool answers = bus != nullptr && !g_dbus_connection_is_closed(bus);
    if (bus != nullptr) g_object_unref(bus);
    if (wait->timer != 0) {
        g_source_remove(wait->timer);
        wait->timer = 0;
        BusWait::let_go(wait);
    }
    wait->open(answers);
    BusWait::let_go(wait);
}

class GtkFileDialogs final : public FileDialogs {
public:
    explicit GtkFileDialogs(std::function<void(std::function<void()>)> post) : post_(std::move(post)) {}

    // On the GTK thread, as every GTK call here: the dialog is GTK's, never the caller's thread's.
    void show(DialogRequest request, DialogDone done) override {
        post_([request = std::move(request), done = std::move(done)]() mutable {
            auto* wait = new BusWait{std::move(request), std::move(done)};
            wait->timer = g_timeout_add(kBusWaitMs, on_bus_wait_over, wait);
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, wait);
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

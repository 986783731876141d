#include "desktop/commands/clipboard_commands.hpp"

#include <mutex>

#include "desktop/clipboard_transfer/services.hpp"
#include "engine/clipboard/clipboard.hpp"

namespace velmora::desktop {
namespace {

using clipboard_transfer::clipboard_turn;

Result<clipboard::ClipboardBackend*> backend(const ShellServices& s) {
    if (!s.clipboard) return fail(std::string(clipboard_transfer::kNoClipboard));
    return s.clipboard();
}

}  // namespace

void install_clipboard_commands(Dispatcher& d, ShellServices& s) {
    d.set_handler(Command::local_clipboard_text, [&s](Args&, const std::string&) {
        auto cb = backend(s);
        if (!cb) return Reply::fail(cb.error().message());
        std::lock_guard turn(clipboard_turn());
        auto text = clipboard::read_text(**cb);
        if (!text) return Reply::fail(text.error().message());
        return Reply::ok(std::move(*text));
    });

    d.set_handler(Command::set_local_clipboard_text, [&s](Args& a, const std::string&) {
        auto cb = backend(s);
        if (!cb) return Reply::fail(cb.error().message());
        std::lock_guard turn(clipboard_turn());
        if (auto written = clipboard::write_text(**cb, a.text("text")); !written) {
            return Reply::fail(written.error().message());
        }
        return Reply::ok(static_cast<std::uint64_t>((*cb)->sequence_number()));
    });

    d.set_handler(Command::local_clipboard_formats, [&s](Args&, const std::string&) {
        auto cb = backend(s);
        if (!cb) return Reply::fail(cb.error().message());
        std::lock_guard turn(clipboard_turn());
        // The number first: the contents read after it may be newer, never older.
        const std::uint32_t sequence = (*cb)->sequence_number();
        const bool hidden = clipboard::is_private_content(**cb);
        auto contents = clipboard::read_contents(**cb);
        if (!contents) return Reply::fail(contents.error().message());
        const bool rich = contents->html || contents->rtf || contents->spreadsheet || contents->picture;
        json::Value v = json::Object{};
        v["sequence"] = static_cast<std::uint64_t>(sequence);
        v["private"] = hidden;
        v["plain"] = !rich && (!contents->text || contents->text->size() <= clipboard::kMaxText);
        v["empty"] = !rich && !contents->text;
        v["kinds"] = clipboard::describe_contents(*contents);
        return Reply::ok(std::move(v));
    });
}

}  // namespace velmora::desktop

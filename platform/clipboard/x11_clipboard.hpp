#pragma once
// The X11 CLIPBOARD selection behind the clipboard backend. Formats keep the
// Windows encodings on our side and travel in the X forms other programs
// use: UTF8_STRING for text, text/html for "HTML Format", text/rtf, image/bmp
// for DIB pictures, text/uri-list for copied files; the "private content"
// marker is KDE's x-kde-passwordManagerHint. Any other registered name
// travels as a target of the same name.
//
// An X selection is served by its owner for as long as it owns it, so every
// clipboard keeps one thread with a connection of its own that answers other
// programs' requests (large data in INCR steps) until another program takes
// the selection or the clipboard ends. Reads use a second connection.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/clipboard/backend.hpp"
#include "engine/core/error.hpp"

namespace velmora::platform::clipboard {

// A path of a file list as a file URI: rooted paths as they are, drive paths after a slash,
// UNC paths with their server as the host.
std::string file_uri(std::string path);

class X11Clipboard final : public velmora::clipboard::ClipboardBackend {
public:
    // The clipboard of the X server `display` (DISPLAY when empty).
    static Result<std::unique_ptr<X11Clipboard>> open(const std::string& display);
    ~X11Clipboard() override;

    std::uint32_t register_format(std::string_view name) override;
    Status open(bool for_writing) override;
    void close() override;
    bool is_format_available(std::uint32_t format) override;
    Result<velmora::clipboard::Bytes> get_data(std::uint32_t format, std::size_t limit) override;
    Status empty() override;
    Status set_data(std::uint32_t format, velmora::clipboard::Bytes data) override;
    std::uint32_t sequence_number() override;

    // Takes the clipboard with one target whose data `render` makes on the serving thread at
    // the first request (and keeps); answers the ownership's number for `owns`.
    Result<std::uint64_t> offer_lazily(std::string_view target,
                                       std::function<std::optional<velmora::clipboard::Bytes>()> render);
    // Whether the clipboard is still ours since the take numbered `generation`.
    bool owns(std::uint64_t generation);
    // Empties the clipboard if it is ours (without waiting).
    void give_up();
    // How many INCR transfers to other programs are under way.
    std::size_t transfers() const;

    struct State;

private:
    explicit X11Clipboard(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace velmora::platform::clipboard

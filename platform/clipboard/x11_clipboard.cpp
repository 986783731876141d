#include "platform/clipboard/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#undef Status  // Xlib's macro; ours is the type of an outcome

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/clipboard/contents.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/core/little_endian.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::platform::clipboard {

using velmora::clipboard::Bytes;
namespace cb = velmora::clipboard;

namespace {

// How long a read waits for the owner of the selection, which may be any program.
constexpr auto kReadWait = std::chrono::seconds(3);
// Data above this goes in INCR steps of this size: well below every server's request limit.
constexpr std::size_t kIncrChunk = 64 * 1024;
// A transfer whose requestor asks for no next step for this long is dropped.
constexpr auto kTransferStall = std::chrono::seconds(5);
constexpr std::uint32_t kFirstRegistered = 0xC000;
// The most read of a target list or a marker: far more than any owner offers.
constexpr std::size_t kListLimit = 1 << 20;
constexpr std::string_view kPasswordHint = "x-kde-passwordManagerHint";
constexpr std::string_view kSecret = "secret";

struct Atoms {
    Atom clipboard, targets, timestamp, multiple, incr, utf8, plain_utf8, html, rtf, spreadsheet, bmp, uri_list,
        password_hint, property;
};

Atoms intern_atoms(Display* d) {
    const char* names[] = {"CLIPBOARD", "TARGETS", "TIMESTAMP", "MULTIPLE", "INCR", "UTF8_STRING",
                           "text/plain;charset=utf-8", "text/html", "text/rtf", "XML Spreadsheet", "image/bmp",
                           "text/uri-list", kPasswordHint.data(), "VELMORA_CLIPBOARD"};
    Atom a[14];
    XInternAtoms(d, const_cast<char**>(names), 14, False, a);
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11], a[12], a[13]};
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes without_trailing_nul(Bytes b) {
    if (auto nul = std::find(b.begin(), b.end(), std::uint8_t{0}); nul != b.end()) b.erase(nul, b.end());
    return b;
}

// ---- file lists as URIs

std::string percent_encoded(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("/-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::optional<std::string> percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2])))
            return std::nullopt;
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::vector<std::string> paths_of_uri_list(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        const std::size_t lf = list.find('\n');
        std::string_view line = list.substr(0, lf);
        list = lf == std::string_view::npos ? std::string_view{} : list.substr(lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#') || !line.starts_with("file://")) continue;
        line.remove_prefix(7);
        const std::size_t slash = line.find('/');
        if (slash == std::string_view::npos) continue;
        const std::string_view host = line.substr(0, slash);
        auto path = percent_decoded(line.substr(slash));
        if (!path || path->find('\0') != std::string::npos) continue;
        if (!host.empty() && host != "localhost") {
            std::string unc = "\\\\" + std::string(host) + *path;
            std::replace(unc.begin(), unc.end(), '/', '\\');
            paths.push_back(std::move(unc));
        } else if (path->size() >= 3 && std::isalpha(static_cast<unsigned char>((*path)[1])) && (*path)[2] == ':') {
            std::string drive = path->substr(1);
            std::replace(drive.begin(), drive.end(), '/', '\\');
            paths.push_back(std::move(drive));
        } else {
            paths.push_back(std::move(*path));
        }
    }
    return paths;
}

// ---- pictures: image/bmp is the DIB behind a file header, its bytes unchanged

Bytes bmp_of_dib(const Bytes& dib) {
    std::uint64_t offset = 40;
    if (dib.size() >= 40) {
        const auto header = get_le<std::uint32_t>(dib.data());
        const auto bits = get_le<std::uint16_t>(dib.data() + 14);
        const auto compression = get_le<std::uint32_t>(dib.data() + 16);
        const auto colours = get_le<std::uint32_t>(dib.data() + 32);
        const std::uint64_t entries = bits <= 8 ? (colours == 0 && bits > 0 ? (1u << std::min<unsigned>(bits, 8)) : colours) : colours;
        offset = header + (header == 40 && compression == 3 ? 12 : 0) + 4 * entries;
    }
    offset = std::min<std::uint64_t>(offset, dib.size());
    Bytes file(14 + dib.size());
    file[0] = 'B';
    file[1] = 'M';
    put_le<std::uint32_t>(file.data() + 2, static_cast<std::uint32_t>(file.size()));
    put_le<std::uint32_t>(file.data() + 10, static_cast<std::uint32_t>(14 + offset));
    std::copy(dib.begin(), dib.end(), file.begin() + 14);
    return file;
}

// The most bytes of a target's X form that can still give at most `limit` bytes in ours:
// UTF-8 text takes up to 3 bytes a UTF-16 unit, HTML may come as UTF-16 and lose its
// header, a BMP file loses its file header.
std::size_t x_form_limit(std::size_t limit, bool text, bool html, bool bmp) {
    constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max() / 4;
    limit = std::min(limit, kMost);
    if (text) return limit / 2 * 3;
    if (html) return 2 * limit + 2;
    if (bmp) return limit + 14;
    return limit;
}

enum class Read : std::uint8_t { ok, failed, too_large };

// Appends a property's whole value to `out`, deleted in the same request as its last part is
// read, so that an owner sending in steps never writes a new step in between; `type` receives
// its type (None when there is no such property). Format-32 items are Xlib longs. A value of
// more than `room` bytes (as the server holds it) is too large: found from the size the server
// announces, before it is sent, and then deleted unread. `room` keeps what is left of it.
Read read_property(Display* d, Window w, Atom property, Atom& type, int& format, Bytes& out, std::size_t& room) {
    long offset = 0;
    for (;;) {
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Asking for no more than the room left makes the server tell an oversized value by what
        // is left after this part.
        const auto longs = static_cast<long>(std::min<std::size_t>(0x1000000, room / 4 + 1));
        if (XGetWindowProperty(d, w, property, offset, longs, True, AnyPropertyType, &type, &format, &items, &after,
                               &data) != Success)
            return Read::failed;
        const std::size_t sent = items * static_cast<std::size_t>(format) / 8;
        if (sent > room || after > room - sent) {
            if (data != nullptr) XFree(data);
            XDeleteProperty(d, w, property);
            return Read::too_large;
        }
        room -= sent;
        const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
        if (data != nullptr) {
            out.insert(out.end(), data, data + items * unit);
            XFree(data);
        }
        if (after == 0) return Read::ok;
        offset += static_cast<long>(items * static_cast<unsigned long>(format) / 32);
    }
}

}  // namespace

std::string file_uri(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.starts_with("//")) return "file:" + percent_encoded(path);
    if (!path.starts_with('/')) path.insert(0, "/");
    return "file://" + percent_encoded(path);
}

struct X11Clipboard::State {
    // ---- the reading side, used by the caller's thread between open and close
    x11::Connection reader;
    Window reader_window = 0;
    std::vector<Window> left_behind;  // of reads given up in the middle of their steps
    Atoms atoms{};
    std::set<Atom> offered;  // the owner's targets at the last open for reading
    std::atomic<bool> in_use{false};  // from open to close: one operation at a time, as on Windows
    bool open = false;
    bool writing = false;

    // ---- the serving side, on its own thread and connection
    x11::Connection server;
    Window server_window = 0;
    int fixes_event = 0;
    bool fixes = false;
    int wake[2] = {-1, -1};
    std::thread thread;

    std::mutex mutex;  // guards what follows
    std::condition_variable changed;
    // What we serve while we own the selection: each request shares these bytes, never copies them.
    std::map<Atom, std::shared_ptr<const Bytes>> store;
    std::map<Atom, std::function<std::optional<Bytes>()>> lazy;  // rendered at the first request
    bool owning = false;
    std::uint64_t generation = 0;  // counts the times we took the selection
    bool release_requested = false;
    int take_requests = 0;  // asks of the caller to take the selection, answered by the server thread
    int takes_done = 0;
    bool take_ok = false;
    bool stopping = false;

    std::map<std::string, std::uint32_t, std::less<>> formats;
    std::map<std::uint32_t, std::string> format_names;
    std::atomic<std::uint32_t> sequence{1};

    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::shared_ptr<const Bytes> data;
        std::size_t sent = 0;
        std::chrono::steady_clock::time_point last;  // the last step
    };
    std::list<Transfer> transfers;  // used by the serving thread alone
    std::atomic<std::size_t> transfer_count{0};  // its size, for other threads

    State(x11::Connection r, x11::Connection s) : reader(std::move(r)), server(std::move(s)) {}

    void wake_server() { (void)!::write(wake[1], "w", 1); }
    // With the lock held: has the serving thread take the selection, with nothing on it yet.
    velmora::Status take(std::unique_lock<std::mutex>& lock) {
        store.clear();
        lazy.clear();
        const int request = ++take_requests;
        wake_server();
        if (!changed.wait_for(lock, kReadWait, [&] { return takes_done >= request || stopping; }) || !take_ok)
            return fail(Error::platform("The X server did not give this program the clipboard", EAGAIN));
        return {};
    }
    void serve();
    void answer(const XSelectionRequestEvent& request);
    void continue_transfer(Window window, Atom property);
    // Ends the transfers `drop` picks, and stops watching a requestor left with none.
    template <class Drop>
    void end_transfers(Drop drop);
    // Until the next transfer stalls; -1 (no end) when none runs.
    int stall_wait_ms() const;
    Result<Bytes> convert(Atom target, std::size_t limit);
    // `data` as read in the X form of `target`, in ours.
    Result<Bytes> our_form(Atom target, Bytes data);
    void abandon_transfer();
    Atom target_of(std::uint32_t format);
};

void X11Clipboard::State::answer(const XSelectionRequestEvent& request) {
    Display* d = server.get();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    const Atom property = request.property == None ? request.target : request.property;
    std::shared_ptr<const Bytes> data;
    bool known = false;
    // A target rendered at its first request: made without the lock, then kept like the others.
    std::function<std::optional<Bytes>()> render;
    std::uint64_t rendering_for = 0;
    {
        std::lock_guard lock(mutex);
        if (owning && request.selection == atoms.clipboard)
            if (auto it = lazy.find(request.target); it != lazy.end()) {
                render = it->second;
                rendering_for = generation;
            }
    }
    if (render) {
        auto rendered = render();
        std::lock_guard lock(mutex);
        if (owning && generation == rendering_for && lazy.erase(request.target) > 0 && rendered)
            store[request.target] = std::make_shared<const Bytes>(std::move(*rendered));
    }
    {
        std::lock_guard lock(mutex);
        if (owning && request.selection == atoms.clipboard) {
            if (request.target == atoms.targets) {
                std::vector<Atom> list = {atoms.targets, atoms.timestamp};
                for (const auto& [target, bytes] : store) list.push_back(target);
                for (const auto& [target, render] : lazy) list.push_back(target);
                XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = property;
            } else if (request.target == atoms.timestamp) {
                const long now = CurrentTime;
                XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&now), 1);
                reply.property = property;
            } else if (auto it = store.find(request.target); it != store.end()) {
                data = it->second;
                known = true;
            }
        }
    }
    if (known) {
        if (data->size() > kIncrChunk) {
            // Large data goes in steps: each time the requestor deletes the property, the next one.
            // A request on the window and property of an earlier transfer starts over with what
            // is on the clipboard now.
            end_transfers([&](const Transfer& t) { return t.requestor == request.requestor && t.property == property; });
            x11::Connection::Trap trap(server);
            XSelectInput(d, request.requestor, PropertyChangeMask | StructureNotifyMask);
            const long size = static_cast<long>(data->size());
            XChangeProperty(d, request.requestor, property, atoms.incr, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&size), 1);
            // A requestor whose window is already gone gets no transfer to leave behind.
            if (trap.sync() == 0) {
                transfers.push_back({request.requestor, property, request.target, std::move(data),
                                     0, std::chrono::steady_clock::now()});
                transfer_count = transfers.size();
                reply.property = property;
            }
        } else {
            XChangeProperty(d, request.requestor, property, request.target, 8, PropModeReplace, data->data(),
                            static_cast<int>(data->size()));
            reply.property = property;
        }
    }
    XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
}

template <class Drop>
void X11Clipboard::State::end_transfers(Drop drop) {
    std::set<Window> left;
    for (auto it = transfers.begin(); it != transfers.end();) {
        if (drop(*it)) {
            left.insert(it->requestor);
            it = transfers.erase(it);
        } else {
            ++it;
        }
    }
    transfer_count = transfers.size();
    for (const Transfer& t : transfers) left.erase(t.requestor);
    if (left.empty()) return;
    x11::Connection::Trap trap(server);  // a window that is gone has nothing to stop
    for (Window w : left) XSelectInput(server.get(), w, NoEventMask);
    trap.sync();
}

int X11Clipboard::State::stall_wait_ms() const {
    if (transfers.empty()) return -1;
    auto first = transfers.front().last;
    for (const Transfer& t : transfers) first = std::min(first, t.last);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first + kTransferStall - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max()));
}

void X11Clipboard::State::continue_transfer(Window window, Atom property) {
    Display* d = server.get();
    for (auto it = transfers.begin(); it != transfers.end(); ++it) {
        if (it->requestor != window || it->property != property) continue;
        const std::size_t n = std::min(kIncrChunk, it->data->size() - it->sent);
        XChangeProperty(d, window, property, it->type, 8, PropModeReplace, it->data->data() + it->sent,
                        static_cast<int>(n));
        it->sent += n;
        it->last = std::chrono::steady_clock::now();
        if (n == 0) {
            const Transfer* done = &*it;
            end_transfers([done](const Transfer& t) { return &t == done; });
        }
        XFlush(d);
        return;
    }
}

void X11Clipboard::State::serve() {
    Display* d = server.get();
    for (;;) {
        {
            std::unique_lock lock(mutex);
            if (stopping) return;
            if (takes_done < take_requests) {
                XSetSelectionOwner(d, atoms.clipboard, server_window, CurrentTime);
                take_ok = XGetSelectionOwner(d, atoms.clipboard) == server_window;
                owning = take_ok;
                if (owning) ++generation;
                takes_done = take_requests;
                changed.notify_all();
            }
            if (release_requested) {
                release_requested = false;
                if (owning && XGetSelectionOwner(d, atoms.clipboard) == server_window)
                    XSetSelectionOwner(d, atoms.clipboard, None, CurrentTime);
                owning = false;
                store.clear();
                lazy.clear();
                XFlush(d);
            }
        }
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == SelectionRequest) {
                answer(event.xselectionrequest);
            } else if (event.type == SelectionClear) {
                std::lock_guard lock(mutex);
                owning = false;
                store.clear();
                lazy.clear();
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyDelete) {
                continue_transfer(event.xproperty.window, event.xproperty.atom);
            } else if (event.type == DestroyNotify) {
                const Window gone = event.xdestroywindow.window;
                end_transfers([gone](const Transfer& t) { return t.requestor == gone; });
            } else if (fixes && event.type == fixes_event + XFixesSelectionNotify) {
                // Our own take is counted by the write that made it; counting its notice too
                // would move the number after the writer has reported it, so that our own
                // write would look like another program's copy.
                const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
                if (notice.owner != server_window) ++sequence;
            }
        }
        if (server.broken()) return;
        // A requestor that stopped asking for the next step gave up, or is gone unseen.
        const auto stalled = std::chrono::steady_clock::now() - kTransferStall;
        end_transfers([stalled](const Transfer& t) { return t.last <= stalled; });
        pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake[0], POLLIN, 0}};
        ::poll(fds, 2, stall_wait_ms());
        if (fds[1].revents & POLLIN) {
            char buffer[64];
            (void)!::read(wake[0], buffer, sizeof buffer);
        }
    }
}

// Asks the selection's owner for `target`, at most `limit` bytes of it in its X form: absent
// (ENOENT) when the owner refuses or does not answer in time, kFormatTooLarge as soon as the
// owner's announced size or the bytes received pass the limit.
Result<Bytes> X11Clipboard::State::convert(Atom target, std::size_t limit) {
    const auto absent = [] { return fail(Error::platform("The format is not on the clipboard", ENOENT)); };
    const auto too_large = [] {
        return fail(Error::platform("The clipboard format is too large", cb::kFormatTooLarge));
    };
    Display* d = reader.get();
    XDeleteProperty(d, reader_window, atoms.property);
    XConvertSelection(d, atoms.clipboard, target, atoms.property, reader_window, CurrentTime);
    XFlush(d);
    const auto deadline = std::chrono::steady_clock::now() + kReadWait;
    const auto wait_for = [&](int type, auto accept, XEvent& event) {
        for (;;) {
            while (XCheckTypedWindowEvent(d, reader_window, type, &event))
                if (accept(event)) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || reader.broken()) return false;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    };
    XEvent event;
    if (!wait_for(SelectionNotify, [&](const XEvent& e) { return e.xselection.target == target; }, event) ||
        event.xselection.property == None)
        return absent();
    Atom type = None;
    int format = 0;
    Bytes all;
    std::size_t room = limit;
    // The INCR announcement itself is one item, whatever the limit.
    std::size_t first_room = std::max<std::size_t>(room, sizeof(std::uint32_t));
    const Read first = read_property(d, reader_window, atoms.property, type, format, all, first_room);
    XFlush(d);
    if (first == Read::failed) return absent();
    if (first == Read::too_large) return too_large();
    if (type != atoms.incr) return all;
    // The owner's lower bound of the size.
    if (all.size() >= sizeof(long)) {
        long announced = 0;
        std::memcpy(&announced, all.data(), sizeof announced);
        if (announced > 0 && static_cast<unsigned long>(announced) > limit) {
            abandon_transfer();
            return too_large();
        }
    }
    all.clear();
    for (;;) {
        if (!wait_for(PropertyNotify,
                      [&](const XEvent& e) { return e.xproperty.atom == atoms.property && e.xproperty.state == PropertyNewValue; },
                      event)) {
            abandon_transfer();
            return absent();
        }
        const std::size_t before = all.size();
        const Read step = read_property(d, reader_window, atoms.property, type, format, all, room);
        XFlush(d);
        if (step == Read::failed) {
            abandon_transfer();
            return absent();
        }
        if (step == Read::too_large) {
            abandon_transfer();
            return too_large();
        }
        // A notice of a value already read and deleted leaves no property behind: wait on.
        if (type == None) continue;
        if (all.size() == before) return all;
    }
}

// An owner still sending steps of a read given up would write them into the next read's
// property, so later reads use a new window. The old one is kept with its last step unread, so
// that the owner waits for its own time-out rather than writing to a window that is gone (which
// many owners do not survive); only the oldest of a few such windows goes.
void X11Clipboard::State::abandon_transfer() {
    constexpr std::size_t kKept = 4;
    Display* d = reader.get();
    XSelectInput(d, reader_window, NoEventMask);
    left_behind.push_back(reader_window);
    if (left_behind.size() > kKept) {
        XDestroyWindow(d, left_behind.front());
        left_behind.erase(left_behind.begin());
    }
    reader_window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, reader_window, PropertyChangeMask);
    XFlush(d);
}

// The X target a clipboard format travels as; None for formats X cannot carry.
Atom X11Clipboard::State::target_of(std::uint32_t format) {
    switch (format) {
        case cb::kCfUnicodeText: return atoms.utf8;
        case cb::kCfDib: return atoms.bmp;
        case cb::kCfHdrop: return atoms.uri_list;
        default: break;
    }
    std::string name;
    {
        std::lock_guard lock(mutex);
        auto it = format_names.find(format);
        if (it == format_names.end()) return None;
        name = it->second;
    }
    if (name == cb::kHtmlFormat) return atoms.html;
    if (name == cb::kRtfFormat) return atoms.rtf;
    if (name == cb::kSpreadsheetFormat) return atoms.spreadsheet;
    if (name == cb::kExcludeFromMonitoring) return atoms.password_hint;
    return XInternAtom(reader.get(), name.c_str(), False);
}

Result<std::unique_ptr<X11Clipboard>> X11Clipboard::open(const std::string& display) {
    auto reader = x11::Connection::open(display);
    if (!reader) return fail(std::move(reader.error()));
    auto server = x11::Connection::open(display);
    if (!server) return fail(std::move(server.error()));
    auto state = std::make_unique<State>(std::move(*reader), std::move(*server));
    Display* r = state->reader.get();
    Display* s = state->server.get();
    state->atoms = intern_atoms(r);
    state->reader_window = XCreateSimpleWindow(r, DefaultRootWindow(r), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(r, state->reader_window, PropertyChangeMask);
    state->server_window = XCreateSimpleWindow(s, DefaultRootWindow(s), 0, 0, 1, 1, 0, 0, 0);
    int fixes_error = 0;
    state->fixes = XFixesQueryExtension(s, &state->fixes_event, &fixes_error) != 0;
    if (state->fixes)
        XFixesSelectSelectionInput(s, DefaultRootWindow(s), state->atoms.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    XFlush(r);
    XFlush(s);
    if (::pipe2(state->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail_errno("pipe2");
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->serve(); });
    return std::unique_ptr<X11Clipboard>(new X11Clipboard(std::move(state)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<State> state) : state_(std::move(state)) {}

X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake_server();
    if (state_->thread.joinable()) state_->thread.join();
    ::close(state_->wake[0]);
    ::close(state_->wake[1]);
}

std::uint32_t X11Clipboard::register_format(std::string_view name) {
    if (name.empty()) return 0;
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->formats.find(name); it != state_->formats.end()) return it->second;
    const auto id = kFirstRegistered + static_cast<std::uint32_t>(state_->formats.size());
    if (id > 0xFFFF) return 0;
    state_->formats.emplace(std::string(name), id);
    state_->format_names.emplace(id, std::string(name));
    return id;
}

Status X11Clipboard::open(bool for_writing) {
    State& s = *state_;
    bool idle = false;
    if (!s.in_use.compare_exchange_strong(idle, true)) return fail(Error::platform("The clipboard is already open", EBUSY));
    if (s.reader.broken()) {
        s.in_use = false;
        return fail(Error::platform("The X server went away", EPIPE));
    }
    s.open = true;
    s.writing = for_writing;
    s.offered.clear();
    if (!for_writing && XGetSelectionOwner(s.reader.get(), s.atoms.clipboard) != None) {
        if (auto targets = s.convert(s.atoms.targets, kListLimit)) {
            const std::size_t n = targets->size() / sizeof(long);
            for (std::size_t i = 0; i < n; ++i) {
                long atom;
                std::memcpy(&atom, targets->data() + i * sizeof(long), sizeof atom);
                s.offered.insert(static_cast<Atom>(atom));
            }
        }
    }
    return {};
}

void X11Clipboard::close() {
    if (!state_->open) return;
    state_->open = false;
    state_->writing = false;
    state_->offered.clear();
    state_->in_use = false;
}

bool X11Clipboard::is_format_available(std::uint32_t format) {
    State& s = *state_;
    if (!s.open) return false;
    const Atom target = s.target_of(format);
    if (target == None) return false;
    if (format == cb::kCfUnicodeText && s.offered.contains(s.atoms.plain_utf8)) return true;
    if (!s.offered.contains(target)) return false;
    if (target == s.atoms.password_hint) {
        // Password managers mark what they copy with this target holding "secret".
        auto hint = s.convert(target, kListLimit);
        return hint && text_of(without_trailing_nul(*hint)) == kSecret;
    }
    return true;
}

Result<Bytes> X11Clipboard::get_data(std::uint32_t format, std::size_t limit) {
    State& s = *state_;
    const auto absent = [] { return fail(Error::platform("The format is not on the clipboard", ENOENT)); };
    if (!s.open) return fail(Error::platform("The clipboard is not open", EBADF));
    Atom target = s.target_of(format);
    if (format == cb::kCfUnicodeText && !s.offered.contains(target) && s.offered.contains(s.atoms.plain_utf8))
        target = s.atoms.plain_utf8;
    if (target == None || !s.offered.contains(target)) return absent();
    const bool text = target == s.atoms.utf8 || target == s.atoms.plain_utf8;
    auto data = s.convert(target, x_form_limit(limit, text, target == s.atoms.html, target == s.atoms.bmp));
    if (!data) return fail(std::move(data.error()));
    auto converted = s.our_form(target, std::move(*data));
    if (converted && converted->size() > limit)
        return fail(Error::platform("The clipboard format is too large", cb::kFormatTooLarge));
    return converted;
}

Result<Bytes> X11Clipboard::State::our_form(Atom target, Bytes data) {
    const auto absent = [] { return fail(Error::platform("The format is not on the clipboard", ENOENT)); };
    if (target == atoms.utf8 || target == atoms.plain_utf8) return cb::utf16_with_terminator(text_of(data));
    if (target == atoms.html) {
        std::string document = text_of(without_trailing_nul(data));
        // Some browsers offer their HTML as UTF-16 with a byte order mark.
        if (data.size() >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
            auto utf8 = cb::utf16_to_utf8(cb::utf16_units(data.data() + 2, data.size() - 2));
            if (!utf8) return absent();
            document = std::move(*utf8);
        }
        return cb::encode_html_format(document);
    }
    if (target == atoms.rtf || target == atoms.spreadsheet) {
        Bytes text = without_trailing_nul(std::move(data));
        text.push_back(0);
        return text;
    }
    if (target == atoms.bmp) {
        if (data.size() < 14 || data[0] != 'B' || data[1] != 'M') return absent();
        return Bytes(data.begin() + 14, data.end());
    }
    if (target == atoms.uri_list) return cb::build_drop_files(paths_of_uri_list(text_of(data)));
    return data;
}

Status X11Clipboard::empty() {
    State& s = *state_;
    if (!s.open || !s.writing) return fail(Error::platform("The clipboard is not open for writing", EBADF));
    std::unique_lock lock(s.mutex);
    if (auto taken = s.take(lock); !taken) return taken;
    ++s.sequence;
    return {};
}

Status X11Clipboard::set_data(std::uint32_t format, Bytes data) {
    State& s = *state_;
    if (!s.open || !s.writing) return fail(Error::platform("The clipboard is not open for writing", EBADF));
    const Atom target = s.target_of(format);
    if (target == None) return fail(Error::platform("This clipboard format cannot be held here", EINVAL));
    std::map<Atom, std::shared_ptr<const Bytes>> entries;
    const auto shared = [](Bytes b) { return std::make_shared<const Bytes>(std::move(b)); };
    if (format == cb::kCfUnicodeText) {
        auto text = cb::utf16_to_utf8(cb::utf16_units(data.data(), data.size()));
        if (!text) return fail(Error::platform(text.error().message(), EINVAL));
        entries[s.atoms.utf8] = entries[s.atoms.plain_utf8] = shared(bytes_of(*text));
    } else if (target == s.atoms.html) {
        auto document = cb::decode_html_format(data);
        if (!document) return fail(Error::platform("The HTML Format data names no document", EINVAL));
        entries[target] = shared(bytes_of(*document));
    } else if (target == s.atoms.rtf || target == s.atoms.spreadsheet) {
        entries[target] = shared(without_trailing_nul(std::move(data)));
    } else if (target == s.atoms.bmp) {
        entries[target] = shared(bmp_of_dib(data));
    } else if (target == s.atoms.uri_list) {
        std::string list;
        for (const auto& units : cb::drop_file_names(data)) {
            auto path = cb::utf16_to_utf8(units);
            if (!path) return fail(Error::platform(path.error().message(), EINVAL));
            list += file_uri(*path) + "\r\n";
        }
        entries[target] = shared(bytes_of(list));
    } else if (target == s.atoms.password_hint) {
        entries[target] = shared(bytes_of(kSecret));
    } else {
        entries[target] = shared(std::move(data));
    }
    std::lock_guard lock(s.mutex);
    if (!s.owning) return fail(Error::platform("Another program took the clipboard", EAGAIN));
    for (auto& [atom, bytes] : entries) s.store[atom] = std::move(bytes);
    ++s.sequence;
    return {};
}

std::uint32_t X11Clipboard::sequence_number() { return state_->sequence.load(); }

Result<std::uint64_t> X11Clipboard::offer_lazily(std::string_view target, std::function<std::optional<Bytes>()> render) {
    State& s = *state_;
    const Atom atom = XInternAtom(s.reader.get(), std::string(target).c_str(), False);
    std::unique_lock lock(s.mutex);
    if (auto taken = s.take(lock); !taken) return fail(std::move(taken.error()));
    s.lazy[atom] = std::move(render);
    ++s.sequence;
    return s.generation;
}

bool X11Clipboard::owns(std::uint64_t generation) {
    std::lock_guard lock(state_->mutex);
    return state_->owning && state_->generation == generation;
}

std::size_t X11Clipboard::transfers() const { return state_->transfer_count.load(); }

void X11Clipboard::give_up() {
    {
        std::lock_guard lock(state_->mutex);
        state_->release_requested = true;
    }
    state_->wake_server();
}

}  // namespace velmora::platform::clipboard

/*
 * Decides which key events stay off this PC and turns them into text lines for the Viewer.
 * Commands arrive on the input descriptor, pass through FdLineReader and parse_helper_line, and
 * change the one HookState inside KeyHandler. The hook calls the same handler for its key events,
 * where decide_key reads the claim and keeps the list of held keys. Lines from both sides meet in
 * OutputChannel, and a single writer thread puts them on the output descriptor. Functions that
 * take a HookState expect its lock to be held already.
 */
#include "desktop/keyboard/helper.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "engine/json/parser.hpp"

namespace velmora::desktop::keyboard {
namespace {

// Groups the generic, left and right codes of a modifier under one number, so 0x11 and 0xA3 both
// give 2. 0 means no modifier; same_key must not treat two zeros as a match, or Tab would equal
// F4.
int family(std::uint16_t vk) {
    switch (vk) {
        case kVkShift: case kVkLShift: case kVkRShift: return 1;
        case kVkControl: case kVkLControl: case kVkRControl: return 2;
        case kVkMenu: case kVkLMenu: case kVkRMenu: return 3;
        default: return 0;
    }
}

bool is_windows_key(std::uint16_t vk) { return vk == kVkLWin || vk == kVkRWin; }

// The claim keeps its window signed and the event unsigned, so the claim's value is converted
// before the comparison.
bool window_matches(const KeyClaim& claim, const KeyEvent& e) {
    return static_cast<std::uint64_t>(claim.window) == e.window;
}

bool captured(const HookState& s, const KeyEvent& e) {
    if (e.vk == kVkSnapshot || is_windows_key(e.vk)) return true;
    if (e.alt && (e.vk == kVkTab || e.vk == kVkEscape || e.vk == kVkSpace || e.vk == kVkF4)) return true;
    // While a Windows key is held for a session, whatever is pressed with it belongs to the
    // session too. With Win down, R is captured although it matches none of the tests above.
    if (std::ranges::any_of(s.held, [](const HeldKey& h) { return is_windows_key(h.event.vk); })) return true;
    return e.vk == kVkEscape && e.ctrl;
}

// Only one hook per process.
std::atomic<bool> hook_installed{false};

}  // namespace

// A write may take only part of the text: if 4 of 10 bytes go out, the next round writes the other
// 6. A result of 0 counts as failure, otherwise the loop could spin without progress.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool same_key(std::uint16_t a, std::uint16_t b) {
    const int f = family(a);
    return f != 0 ? f == family(b) : a == b;
}

std::string key_line(std::string_view session, const KeyEvent& k) {
    std::string line = "key\t";
    line += session;
    line += "\t" + std::to_string(k.vk) + "\t" + std::to_string(k.scan) + (k.extended ? "\t1" : "\t0") +
            (k.down ? "\t1" : "\t0");
    return line;
}

// A key-up is first matched against the held keys, then the claim is checked, then the
// combination. The order matters: a key whose down was reported gets its up reported even if the
// claim has moved or the modifiers have changed since.
bool decide_key(HookState& s, const KeyEvent& e, std::vector<std::string>& lines) {
    if (!e.down) {
        // Matching by same_key lets a modifier recorded under its left code be ended by a key-up
        // with the right or generic code.
        auto held = std::ranges::find_if(s.held, [&](const HeldKey& h) { return same_key(h.event.vk, e.vk); });
        if (held != s.held.end()) {
            const bool synthetic = held->synthetic;
            // The line goes to the session stored with the key, not to the current claim. If s1
            // got the key-down and s2 has claimed since, s1 still gets the key-up.
            lines.push_back(key_line(held->session, e));
            s.held.erase(held);
            // This PC already saw the real press of a synthetic modifier, so its key-up must pass
            // on as well, or the modifier would stay down here. The press of any other held key
            // was consumed, and so is its release.
            return !synthetic;
        }
    }
    if (is_windows_key(e.vk)) {
        if (!s.claim) {
            if (e.down && e.foreground) lines.emplace_back("missed\tno session had the keyboard");
            return false;
        }
        if (!window_matches(*s.claim, e)) {
            if (e.down && e.foreground) lines.emplace_back("missed\tthe keyboard belonged to another Viewer window");
            return false;
        }
    } else {
        if (!s.claim || !window_matches(*s.claim, e)) return false;
        // Both halves of Ctrl+Alt+End are consumed, but only the press writes a line. It returns
        // before the held list is touched, so End is never recorded there.
        if (e.vk == kVkEnd && e.ctrl && e.alt) {
            if (e.down) lines.push_back("sas\t" + s.claim->session + "\t" + s.claim->label);
            return true;
        }
    }
    if (!captured(s, e)) return false;
    // Both branches above have returned unless a claim exists and its window matches, so the
    // dereference holds.
    const KeyClaim& claim = *s.claim;
    if (!e.down) {
        lines.push_back(key_line(claim.session, e));
        return true;
    }
    // Example with Alt+Tab and stage false: the Alt press alone is not captured and passes on.
    // When Tab comes down with alt set, a line for code 164 (0xA4) down is written first, then the
    // one for Tab. Later the Alt release finds its synthetic entry, is reported, and still reaches
    // this PC.
    if (!claim.stage) {
        struct Modifier {
            std::uint16_t vk, scan;
            bool held;
        };
        // The event only says that a modifier is down, not on which side, so the left code stands
        // for it.
        for (const Modifier m : {Modifier{kVkLControl, 0x1D, e.ctrl}, Modifier{kVkLMenu, 0x38, e.alt},
                                 Modifier{kVkLShift, 0x2A, e.shift}}) {
            // An entry of the same family is enough. This keeps a second captured key, or an
            // auto-repeat, from reporting the modifier down again.
            if (!m.held || std::ranges::any_of(s.held, [&](const HeldKey& h) { return same_key(h.event.vk, m.vk); }))
                continue;
            KeyEvent synthetic = e;
            synthetic.vk = m.vk;
            synthetic.scan = m.scan;
            synthetic.extended = false;
            synthetic.down = true;
            s.held.push_back(HeldKey{claim.session, synthetic, true});
            lines.push_back(key_line(claim.session, synthetic));
        }
    }
    // An auto-repeat writes its line again but keeps the one entry.
    if (std::ranges::none_of(s.held, [&](const HeldKey& h) { return h.event.vk == e.vk; }))
        s.held.push_back(HeldKey{claim.session, e, false});
    lines.push_back(key_line(claim.session, e));
    return true;
}

// The claim goes first and the held list last, so the state ends up empty. The returned events are
// the stored key-downs turned into key-ups, with their code and scan unchanged.
std::vector<QueuedKey> take_queued_keys(HookState& s) {
    s.claim.reset();
    std::vector<QueuedKey> keys;
    keys.reserve(s.held.size());
    for (HeldKey& h : s.held) {
        h.event.down = false;
        keys.push_back(QueuedKey{std::move(h.session), h.event});
    }
    s.held.clear();
    return keys;
}

// The fields are views into the line, so the line must outlive them. "a\t\tb" gives three fields
// with an empty one in the middle, and an empty line gives one empty field.
std::vector<std::string_view> split_tabs(std::string_view line) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return fields;
}

void LineBuffer::append(std::string_view bytes) {
    if (!ended_) pending_.append(bytes);
}

std::optional<std::string> LineBuffer::next_line() {
    if (ended_) return std::nullopt;
    const std::size_t lf = pending_.find('\n', scanned_);
    if (lf == std::string::npos) {
        // Remembers how far the search for a line feed got, so the next call looks only at newly
        // appended bytes. Removing a line shifts the buffer, which is why the position returns to
        // 0 below.
        scanned_ = pending_.size();
        // A line that never ends would grow without bound.
        if (pending_.size() > kMaxLineBytes) ended_ = true;
        return std::nullopt;
    }
    std::string line = pending_.substr(0, lf);
    pending_.erase(0, lf + 1);
    scanned_ = 0;
    if (line.ends_with('\r')) line.pop_back();
    if (line.size() > kMaxLineBytes || !json::is_utf8(line)) {
        ended_ = true;
        pending_.clear();
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> FdLineReader::next() {
    for (;;) {
        // One read can bring several lines, so the buffer is emptied line by line before the
        // descriptor is read again. Text left without a line feed at the end of the stream is not
        // delivered.
        if (auto line = buffer_.next_line()) return line;
        if (buffer_.ended()) return std::nullopt;
        char chunk[8192];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffer_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
    }
}

// The field count is part of the match. "claim\ts1\t42\tOffice\t1" gives session s1, window 42,
// label Office and stage true; any last field other than "1" gives false. "stop" relies on the
// default kind of HelperCommand.
std::optional<HelperCommand> parse_helper_line(std::string_view line) {
    const auto f = split_tabs(line);
    HelperCommand c;
    if (f.size() == 1 && f[0] == "stop") return c;
    if (f.size() == 5 && f[0] == "claim") {
        auto window = parse_number<std::int64_t>(f[2]);
        if (!window) return std::nullopt;
        c.kind = HelperCommand::Kind::claim;
        c.claim = KeyClaim{std::string(f[1]), *window, std::string(f[3]), f[4] == "1"};
        return c;
    }
    if (f.size() == 3 && f[0] == "release") {
        auto window = parse_number<std::int64_t>(f[1]);
        if (!window) return std::nullopt;
        c.kind = HelperCommand::Kind::release;
        c.window = *window;
        c.session = std::string(f[2]);
        return c;
    }
    return std::nullopt;
}

void OutputChannel::send(std::string line) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        lines_.push_back(std::move(line));
    }
    ready_.notify_one();
}

void OutputChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::optional<std::string> OutputChannel::next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !lines_.empty(); });
    // Closing alone does not end the reader: lines still queued are handed out first, and only an
    // empty queue gives nothing.
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void KeyHandler::fill() {
    std::lock_guard lock(mutex_);
    state_.emplace();
}

bool KeyHandler::on_key_event(const KeyEvent& event) {
    std::lock_guard lock(mutex_);
    if (!state_) return false;
    std::vector<std::string> lines;
    const bool consumed = decide_key(*state_, event, lines);
    for (std::string& line : lines) out_.send(std::move(line));
    return consumed;
}

std::vector<QueuedKey> apply_command(HookState& s, const HelperCommand& c) {
    switch (c.kind) {
        case HelperCommand::Kind::stop:
            return take_queued_keys(s);
        case HelperCommand::Kind::claim:
            s.claim = c.claim;
            return {};
        case HelperCommand::Kind::release:
            // A release that comes late must not end a newer claim: after claims for window 7 and
            // then 9, a release of 7 changes nothing.
            if (!s.claim || s.claim->window != c.window || (!c.session.empty() && c.session != s.claim->session)) return {};
            return take_queued_keys(s);
    }
    return {};
}

std::vector<QueuedKey> KeyHandler::apply(const HelperCommand& c) {
    std::lock_guard lock(mutex_);
    if (!state_) return {};
    return apply_command(*state_, c);
}

bool KeyHandler::claimed() const {
    std::lock_guard lock(mutex_);
    return state_ && state_->claim;
}

std::optional<KeyClaim> KeyHandler::claim() const {
    std::lock_guard lock(mutex_);
    return state_ ? state_->claim : std::nullopt;
}

Status run_keyboard_helper(std::uint32_t owner, int in_fd, int out_fd, KeyboardHook& hook,
                           std::function<void()> broken_output, std::chrono::steady_clock::duration refresh) {
    OutputChannel out;
    std::thread writer([&out, out_fd, broken = std::move(broken_output)] {
        while (auto line = out.next()) {
            line->push_back('\n');
            if (!write_all(out_fd, *line)) {
                if (broken) broken();
                return;
            }
        }
    });
    KeyHandler handler(out);
    handler.fill();
    std::mutex refresher_mutex;
    std::condition_variable refresher_wake;
    bool ending = false;
    std::thread refresher;
    // The order is fixed: the refresher stops first because it uses the handler and the hook, then
    // the channel closes, and the join lets the writer drain what is queued. Each return after the
    // threads start must go through here, since destroying a joinable thread terminates the
    // process.
    auto finish = [&](Status result) {
        {
            std::lock_guard lock(refresher_mutex);
            ending = true;
        }
        refresher_wake.notify_all();
        if (refresher.joinable()) refresher.join();
        out.close();
        writer.join();
        return result;
    };
    if (hook_installed.exchange(true)) return finish(fail("The keyboard hook is already installed"));
    if (auto started = hook.start(owner, handler); !started) {
        return finish(fail("Keyboard hook unavailable: " + started.error().message()));
    }
    // A claim outlives whatever took the hook from it meanwhile.
    refresher = std::thread([&] {
        std::unique_lock lock(refresher_mutex);
        // wait_for gives false when the time is up and true once ending is set, so the body runs
        // once per interval and the loop leaves promptly at the end.
        while (!refresher_wake.wait_for(lock, refresh, [&] { return ending; })) {
            if (handler.claimed()) hook.reinstall();
        }
    });
    FdLineReader input(in_fd);
    while (auto line = input.next()) {
        auto command = parse_helper_line(*line);
        // An unknown line is skipped, and "stop" only ends the capture; the loop itself runs until
        // the input ends.
        if (!command) continue;
        const auto released = handler.apply(*command);
        // The X grab follows the claim, so a command that may have ended it counts as well.
        hook.reinstall();
        for (const QueuedKey& k : released) out.send(key_line(k.session, k.event));
    }
    return finish({});
}

}  // namespace velmora::desktop::keyboard

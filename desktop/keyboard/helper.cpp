#include "desktop/keyboard/helper.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <thread>

namespace velmora::desktop::keyboard {
namespace {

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

std::optional<std::int64_t> parse_window(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Only one hook callback per process.
std::atomic<bool> hook_installed{false};

}  // namespace

std::string key_line(const KeyEvent& k) {
    return "key\t" + k.session + "\t" + std::to_string(k.virtual_key) + "\t" + std::to_string(k.scan_code) + "\t" +
           std::to_string(k.extended) + "\t" + std::to_string(k.down);
}

std::optional<HelperCommand> parse_helper_line(std::string_view line) {
    const auto f = split_tabs(line);
    HelperCommand c;
    if (f.size() == 1 && f[0] == "stop") return c;
    if (f.size() == 5 && f[0] == "claim") {
        auto window = parse_window(f[2]);
        if (!window) return std::nullopt;
        c.kind = HelperCommand::Kind::claim;
        c.claim = Claim{std::string(f[1]), *window, std::string(f[3]), f[4] == "1"};
        return c;
    }
    if (f.size() == 3 && f[0] == "release") {
        auto window = parse_window(f[1]);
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
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void CaptureState::set_claim(Claim claim) {
    std::lock_guard lock(mutex_);
    claim_ = std::move(claim);
}

std::optional<Claim> CaptureState::claim() const {
    std::lock_guard lock(mutex_);
    return claim_;
}

std::vector<KeyEvent> CaptureState::end_capture() {
    std::lock_guard lock(mutex_);
    claim_.reset();
    return std::exchange(held_, {});
}

void CaptureState::hold(KeyEvent key) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(key));
}

bool CaptureState::release(std::int64_t window, std::string_view session, std::vector<KeyEvent>& keys) {
    std::lock_guard lock(mutex_);
    if (!claim_ || claim_->window != window || (!session.empty() && session != claim_->session)) return false;
    claim_.reset();
    keys = std::exchange(held_, {});
    return true;
}

Status run_keyboard_helper(std::uint32_t owner, int in_fd, int out_fd, KeyboardHook& hook,
                           std::function<void()> broken_output) {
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
    auto finish = [&](Status result) {
        out.close();
        writer.join();
        return result;
    };
    if (hook_installed.exchange(true)) return finish(fail("The keyboard hook is already installed"));
    CaptureState state;
    if (auto started = hook.start(owner, state, out); !started) {
        return finish(fail("Keyboard hook unavailable: " + started.error().message()));
    }
    auto send_keys = [&out](const std::vector<KeyEvent>& keys) {
        for (const KeyEvent& k : keys) out.send(key_line(k));
    };
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
            std::string_view line(pending.data(), lf);
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (auto c = parse_helper_line(line)) {
                switch (c->kind) {
                    case HelperCommand::Kind::stop:
                        send_keys(state.end_capture());
                        hook.released();
                        break;
                    case HelperCommand::Kind::claim:
                        state.set_claim(c->claim);
                        hook.reinstall();
                        break;
                    case HelperCommand::Kind::release: {
                        std::vector<KeyEvent> keys;
                        if (state.release(c->window, c->session, keys)) {
                            send_keys(keys);
                            hook.released();
                        }
                        break;
                    }
                }
            }
            pending.erase(0, lf + 1);
        }
    }
    return finish({});
}

}  // namespace velmora::desktop::keyboard

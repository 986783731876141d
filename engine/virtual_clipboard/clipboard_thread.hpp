#pragma once
// The one thread of a process that owns every offer of remote files on this
// PC's clipboard. Other code never touches the clipboard for offers: it
// sends the thread a Set (put this offer on the clipboard, answer with the
// clipboard's sequence number) or a Withdraw (take the offer with this key
// off again if it is still the thread's and still on the clipboard).
//
// A Set whose asker stopped waiting is void: the thread drops it unapplied,
// so an offer reported as failed never replaces the clipboard later.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "engine/core/error.hpp"
#include "engine/virtual_clipboard/paste.hpp"

namespace velmora::virtual_clipboard {

// The clipboard that carries offers: the platform's own (an X11 selection owner, say) or
// one in memory for tests. Only the clipboard thread calls it.
class OfferClipboard {
public:
    virtual ~OfferClipboard() = default;
    // The format identifier of a name; the same name always answers the same identifier.
    virtual std::uint16_t register_format(std::string_view name) = 0;
    // Puts the data object on the clipboard; answers the clipboard's sequence number after it.
    virtual Result<std::uint32_t> set(std::shared_ptr<VirtualDataObject> object) = 0;
    // Whether this object is still what the clipboard holds.
    virtual bool is_current(const VirtualDataObject& object) = 0;
    // Empties the clipboard (the thread's object is on it).
    virtual void clear() = 0;
};

// The one answer to a Set, and whether its asker still waits for it.
class SetReply {
public:
    // The thread takes the Set to apply it; false when the asker has given up (the Set is void).
    bool claim();
    void answer(Result<std::uint32_t> result);
    // The answer within `wait`; when none came, the Set is made void unless the thread has
    // already taken it, in which case its answer is awaited.
    std::optional<Result<std::uint32_t>> wait(std::chrono::milliseconds wait);

private:
    enum class Stage { Waiting, Taken, Void, Answered };
    std::mutex mutex_;
    std::condition_variable changed_;
    Stage stage_ = Stage::Waiting;
    std::optional<Result<std::uint32_t>> result_;
};

struct SetMessage {
    std::shared_ptr<SetReply> reply;
    std::string key;
    std::shared_ptr<VirtualClipboardState> state;
};
struct WithdrawMessage {
    std::string key;
};
struct QuitMessage {};
// Answered once every message sent before it has been applied.
struct FlushMessage {
    std::shared_ptr<std::promise<void>> done;
};
using ClipboardMessage = std::variant<SetMessage, WithdrawMessage, QuitMessage, FlushMessage>;

inline constexpr std::chrono::milliseconds kSetWait{10'000};

class ClipboardThread {
public:
    using ClipboardMaker = std::function<Result<std::unique_ptr<OfferClipboard>>()>;

    // Starts the thread "Velmora clipboard": it sweeps the paste folders below `paste_root` that
    // ended processes left, makes its clipboard and reports. A failed start answers its text.
    static Result<std::unique_ptr<ClipboardThread>> start(ClipboardMaker make_clipboard, std::filesystem::path paste_root);
    ClipboardThread(const ClipboardThread&) = delete;
    ClipboardThread& operator=(const ClipboardThread&) = delete;
    // Ends the thread; the current offer is released.
    ~ClipboardThread();

    // Sends a message, then wakes the thread; false when the thread has stopped.
    bool post(ClipboardMessage message);
    // Offers `state` under `key` and waits at most `wait` for the sequence number.
    Result<std::uint32_t> offer(std::string key, std::shared_ptr<VirtualClipboardState> state,
                                std::chrono::milliseconds wait = kSetWait);
    void withdraw(std::string key) { (void)post(WithdrawMessage{std::move(key)}); }
    // Waits until the thread has applied every message sent before.
    void flush();

    // Where this thread's offers keep their paste folders.
    const std::filesystem::path& paste_folders() const noexcept { return paste_root_; }

    // The key of the current offer, asked of the thread itself (tests and diagnostics).
    std::optional<std::string> current_key();

private:
    ClipboardThread() = default;
    void run(std::unique_ptr<OfferClipboard> clipboard);
    // Applies every message waiting, in the order sent.
    void drain();
    void apply(SetMessage& message);
    void apply(const WithdrawMessage& message);

    std::filesystem::path paste_root_;
    std::mutex mutex_;
    std::condition_variable woken_;
    std::deque<ClipboardMessage> queue_;
    bool quit_ = false;
    std::thread thread_;

    // Touched by the thread alone.
    std::unique_ptr<OfferClipboard> clipboard_;
    struct Offer {
        std::string key;
        std::shared_ptr<VirtualDataObject> object;
    };
    std::optional<Offer> current_;
    Formats formats_;

    std::mutex current_mutex_;  // guards the copy of the current key for current_key()
    std::optional<std::string> current_key_;
};

// ---- the process's clipboard thread

// How the process's thread makes its clipboard; set once by the program before the first use.
void set_clipboard_maker(ClipboardThread::ClipboardMaker maker);
// The process's clipboard thread, started at the first call; a failed start is kept as its
// text for the life of the process and never retried.
Result<ClipboardThread*> clipboard_thread();
// Withdraws the offer with `key`; starts the thread if needed, does nothing when that failed.
void post_to_clipboard_thread(std::string key);

}  // namespace velmora::virtual_clipboard

/*
 * Passes offers of remote files through a queue to one thread, which alone calls the
 * OfferClipboard. post appends a message and wakes run, and drain applies the messages in the
 * order sent until a Quit sets quit_. offer shares a SetReply with the thread; its stage settles
 * under a lock whether the asker gave up first or has to wait for the answer. The thread keeps the
 * offer itself in current_, and current_key_ is a locked copy of its key for other threads. The
 * functions at the end start one such thread for the process at first use and keep either it or
 * its failure text.
 */
#include "engine/virtual_clipboard/clipboard_thread.hpp"

#include <pthread.h>

#include <future>

namespace velmora::virtual_clipboard {

// ---- SetReply

bool SetReply::claim() {
    // Moves Waiting to Taken under the same lock with which wait moves Waiting to Void, so only
    // one side can win: the Set is applied, or its asker is told that no answer came.
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::Waiting) return false;
    stage_ = Stage::Taken;
    return true;
}

void SetReply::answer(Result<std::uint32_t> result) {
    std::lock_guard lock(mutex_);
    result_ = std::move(result);
    stage_ = Stage::Answered;
    changed_.notify_all();
}

std::optional<Result<std::uint32_t>> SetReply::wait(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return stage_ == Stage::Answered; });
    // Still Waiting after the limit means that the thread has not reached the Set, and Void makes
    // a later claim fail. Once the stage is Taken the limit no longer counts, so this call can
    // last longer than `wait`.
    if (stage_ == Stage::Waiting) {
        stage_ = Stage::Void;
        return std::nullopt;
    }
    // Taken: the offer is being put on the clipboard now; its answer follows at once.
    changed_.wait(lock, [&] { return stage_ == Stage::Answered; });
    return std::move(result_);
}

// ---- the thread

Result<std::unique_ptr<ClipboardThread>> ClipboardThread::start(ClipboardMaker make_clipboard,
                                                                 std::filesystem::path paste_root) {
    std::unique_ptr<ClipboardThread> self(new ClipboardThread());
    std::promise<Status> started;
    std::future<Status> report = started.get_future();
    ClipboardThread* raw = self.get();
    // Copied before the thread exists and before the lambda moves paste_root away; the member is
    // not written again, so paste_folders reads it without a lock.
    self->paste_root_ = paste_root;
    try {
        self->thread_ = std::thread([raw, started = std::move(started), make_clipboard = std::move(make_clipboard),
                                     paste_root = std::move(paste_root)]() mutable {
            pthread_setname_np(pthread_self(), "Velmora clipboa");  // the kernel keeps 15 bytes
            // Copies of remote files that earlier runs left behind.
            sweep_paste_folders(paste_root);
            Result<std::unique_ptr<OfferClipboard>> clipboard = fail("The clipboard thread did not start");
            try {
                clipboard = make_clipboard();
            } catch (...) {
                return;  // no report: the starter learns that the thread ended without one
            }
            if (!clipboard) {
                started.set_value(fail(std::move(clipboard.error())));
                return;
            }
            started.set_value({});
            raw->run(std::move(*clipboard));
        });
    } catch (const std::system_error& e) {
        return fail(Error::platform("Cannot start the clipboard thread", e.code().value()));
    }
    // This text remains when the promise is broken, as when make_clipboard throws: get then throws
    // future_error and assigns nothing.
    Status outcome = fail("The clipboard thread did not start");
    try {
        outcome = report.get();
    } catch (const std::future_error&) {
    }
    if (!outcome) {
        self->thread_.join();
        return fail(std::move(outcome.error()));
    }
    return self;
}

// Quit goes to the end of the queue, so messages posted earlier are still applied before the
// thread ends and the join returns.
ClipboardThread::~ClipboardThread() {
    (void)post(QuitMessage{});
    if (thread_.joinable()) thread_.join();
}

bool ClipboardThread::post(ClipboardMessage message) {
    {
        // quit_ is tested under the lock that guards the queue and under which drain sets it, so
        // no message is added after the thread has stopped taking them.
        std::lock_guard lock(mutex_);
        if (quit_) return false;
        queue_.push_back(std::move(message));
    }
    woken_.notify_one();
    return true;
}

Result<std::uint32_t> ClipboardThread::offer(std::string key, std::shared_ptr<VirtualClipboardState> state,
                                             std::chrono::milliseconds wait) {
    // Shared because the asker may time out and leave while the message is still queued; the
    // thread then finds the Void stage in it.
    auto reply = std::make_shared<SetReply>();
    if (!post(SetMessage{reply, std::move(key), std::move(state)})) return fail("The clipboard thread stopped");
    auto answer = reply->wait(wait);
    if (!answer) return fail("This PC's clipboard did not answer", Error("timed out"));
    return std::move(*answer);
}

void ClipboardThread::flush() {
    auto done = std::make_shared<std::promise<void>>();
    auto applied = done->get_future();
    // The move leaves the message as the promise's only owner. If the message is destroyed
    // unapplied, the promise breaks and get below throws instead of waiting on.
    if (!post(FlushMessage{std::move(done)})) return;
    try {
        applied.get();
    } catch (const std::future_error&) {
        // The thread has ended: nothing is left to wait for.
    }
}

std::optional<std::string> ClipboardThread::current_key() {
    std::lock_guard lock(current_mutex_);
    return current_key_;
}

void ClipboardThread::run(std::unique_ptr<OfferClipboard> clipboard) {
    clipboard_ = std::move(clipboard);
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            woken_.wait(lock, [&] { return !queue_.empty(); });
        }
        drain();
        std::lock_guard lock(mutex_);
        if (quit_) break;
    }
    // The offer goes with the thread; the clipboard itself is left as it is.
    current_.reset();
    std::lock_guard lock(current_mutex_);
    current_key_.reset();
}

void ClipboardThread::drain() {
    for (;;) {
        // Each message is taken out under the lock but applied without it, so post need not wait
        // while the clipboard works.
        ClipboardMessage message;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty() || quit_) return;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        if (auto* set = std::get_if<SetMessage>(&message)) {
            apply(*set);
        } else if (auto* withdraw = std::get_if<WithdrawMessage>(&message)) {
            apply(*withdraw);
        } else if (auto* flush = std::get_if<FlushMessage>(&message)) {
            flush->done->set_value();
        } else {
            std::lock_guard lock(mutex_);
            quit_ = true;
            return;
        }
    }
}

void ClipboardThread::apply(SetMessage& message) {
    // A Set whose asker has given up would put on the clipboard an offer reported as failed.
    if (!message.reply->claim()) return;
    formats_ = {clipboard_->register_format(kFileGroupDescriptorW), clipboard_->register_format(kFileContents),
                clipboard_->register_format(kPreferredDropEffect)};
    auto object = std::make_shared<VirtualDataObject>(std::move(message.state), formats_);
    auto placed = clipboard_->set(object);
    if (!placed) {
        // current_ is left alone, so after a failed set the earlier offer can still be withdrawn
        // by its key.
        message.reply->answer(fail(std::move(placed.error())));
        return;
    }
    // Replacing current_ lets go of the previous data object. The key is moved here, so the copy
    // below is taken from current_. Both are in place before the reply is answered, so an asker
    // that has its answer does not read an older key from current_key.
    current_ = Offer{std::move(message.key), std::move(object)};
    {
        std::lock_guard lock(current_mutex_);
        current_key_ = current_->key;
    }
    message.reply->answer(*placed);
}

void ClipboardThread::apply(const WithdrawMessage& message) {
    // A late Withdraw must not hit a newer offer: after Set A, Set B, Withdraw A, the current key
    // is B and nothing happens.
    if (!current_ || current_->key != message.key) return;
    // Only an offer still on the clipboard is taken off; what another program copied since stays.
    if (clipboard_->is_current(*current_->object)) clipboard_->clear();
    current_.reset();
    std::lock_guard lock(current_mutex_);
    current_key_.reset();
}

// ---- the process's thread

namespace {

std::mutex process_mutex;
ClipboardThread::ClipboardMaker process_maker;

// Holds a running thread, or a null pointer and the text of why there is none.
struct ProcessThread {
    std::unique_ptr<ClipboardThread> thread;
    std::string failure;
};

ProcessThread& process_thread() {
    // Started once and kept for the life of the process; never destroyed, since an offer on
    // the clipboard lives as long as the program.
    static ProcessThread* started = [] {
        auto* p = new ProcessThread();
        ClipboardThread::ClipboardMaker maker;
        {
            std::lock_guard lock(process_mutex);
            maker = process_maker;
        }
        // With no maker set, the start fails with this text through the usual report, and callers
        // get it as the kept failure.
        if (!maker) maker = [] { return Result<std::unique_ptr<OfferClipboard>>(fail("This program offers no clipboard for remote files")); };
        auto root = paste_root();
        if (!root) {
            p->failure = error_text(root.error());
            return p;
        }
        auto t = ClipboardThread::start(std::move(maker), std::move(*root));
        if (t) {
            p->thread = std::move(*t);
        } else {
            p->failure = error_text(t.error());
        }
        return p;
    }();
    return *started;
}

}  // namespace

// Takes effect only before the first clipboard_thread call, since the maker is read once, when the
// thread is started.
void set_clipboard_maker(ClipboardThread::ClipboardMaker maker) {
    std::lock_guard lock(process_mutex);
    process_maker = std::move(maker);
}

Result<ClipboardThread*> clipboard_thread() {
    ProcessThread& p = process_thread();
    if (!p.thread) return fail(p.failure);
    // The pointer is not the caller's to delete; it stays valid for the life of the process.
    return p.thread.get();
}

void post_to_clipboard_thread(std::string key) {
    if (auto t = clipboard_thread()) (*t)->withdraw(std::move(key));
}

}  // namespace velmora::virtual_clipboard

// The clipboard thread with a clipboard in memory: Set and Withdraw, the order
// of messages, a failed start, and a Set whose asker stopped waiting.

#include "engine/virtual_clipboard/clipboard_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>

#include "engine/virtual_clipboard/support.hpp"

namespace velmora::virtual_clipboard {
namespace {

// The clipboard as another program sees it; a Set may be held until released.
class MemoryOffers final : public OfferClipboard {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::shared_ptr<VirtualDataObject> on_clipboard;
        bool text_copied_since = false;
        std::uint32_t sequence = 100;
        std::optional<int> refuse_code;
        bool hold_sets = false;
        int sets_waiting = 0;
        std::vector<std::string> applied;  // folder names of the offers put on, in order
    };
    explicit MemoryOffers(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    std::uint16_t register_format(std::string_view name) override {
        auto [it, added] = ids_.try_emplace(std::string(name), static_cast<std::uint16_t>(0xC100 + ids_.size()));
        return it->second;
    }
    Result<std::uint32_t> set(std::shared_ptr<VirtualDataObject> object) override {
        std::unique_lock lock(shared_->mutex);
        ++shared_->sets_waiting;
        shared_->changed.notify_all();
        shared_->changed.wait(lock, [&] { return !shared_->hold_sets; });
        --shared_->sets_waiting;
        if (shared_->refuse_code) return fail(Error::platform("OleSetClipboard failed", *shared_->refuse_code));
        shared_->on_clipboard = std::move(object);
        shared_->text_copied_since = false;
        shared_->applied.push_back(shared_->on_clipboard->state()->paste_folder.filename().string());
        return ++shared_->sequence;
    }
    bool is_current(const VirtualDataObject& object) override {
        std::lock_guard lock(shared_->mutex);
        return shared_->on_clipboard.get() == &object;
    }
    void clear() override {
        std::lock_guard lock(shared_->mutex);
        shared_->on_clipboard.reset();
        ++shared_->sequence;
    }

private:
    std::shared_ptr<Shared> shared_;
    std::map<std::string, std::uint16_t> ids_;
};

class ClipboardThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = ClipboardThread::start(
            [shared = shared] { return Result<std::unique_ptr<OfferClipboard>>(std::make_unique<MemoryOffers>(shared)); },
            dir.path() / "Velmora paste");
        ASSERT_TRUE(t) << t.error().chain();
        thread = std::move(*t);
    }
    std::shared_ptr<VirtualClipboardState> offer_state(std::string name) {
        return std::make_shared<VirtualClipboardState>(dir.path() / "Velmora paste" / name,
                                                       std::make_shared<test::FakeSource>());
    }
    // Another program copies text: the offer is no longer on the clipboard.
    void other_program_copies() {
        std::lock_guard lock(shared->mutex);
        shared->on_clipboard.reset();
        shared->text_copied_since = true;
    }
    bool on_clipboard() {
        std::lock_guard lock(shared->mutex);
        return shared->on_clipboard != nullptr;
    }
    // A round trip through the thread: everything posted before it has been applied.
    void settle() { thread->flush(); }

    velmora::test::TempDir dir;
    std::shared_ptr<MemoryOffers::Shared> shared = std::make_shared<MemoryOffers::Shared>();
    std::unique_ptr<ClipboardThread> thread;
};

TEST_F(ClipboardThreadTest, SetAnswersTheSequenceNumberAndReplacesTheCurrentOffer) {
    auto first = offer_state("1-1-0");
    std::weak_ptr<VirtualClipboardState> first_alive = first;
    EXPECT_EQ(thread->offer("session-a", std::move(first)).value(), 101u);
    EXPECT_EQ(thread->offer("session-b", offer_state("1-1-1")).value(), 102u);
    EXPECT_EQ(thread->current_key(), "session-b") << "whatever the key, a Set replaces the offer";
    EXPECT_TRUE(first_alive.expired()) << "the first data object is released";

    shared->refuse_code = 5;
    auto refused = thread->offer("session-c", offer_state("1-1-2"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), 5);
    EXPECT_EQ(thread->current_key(), "session-b") << "a failed Set changes nothing";
}

TEST_F(ClipboardThreadTest, WithdrawTakesOffOnlyTheMatchingOfferAndLeavesOtherProgramsCopies) {
    ASSERT_TRUE(thread->offer("a", offer_state("1-2-0")));
    thread->withdraw("b");
    settle();
    EXPECT_EQ(thread->current_key(), "a");
    EXPECT_TRUE(on_clipboard());
    thread->withdraw("a");
    settle();
    EXPECT_FALSE(thread->current_key());
    EXPECT_FALSE(on_clipboard()) << "the offer still on the clipboard is emptied";
    thread->withdraw("a");

    ASSERT_TRUE(thread->offer("a", offer_state("1-2-1")));
    other_program_copies();
    thread->withdraw("a");
    settle();
    EXPECT_FALSE(thread->current_key());
    std::lock_guard lock(shared->mutex);
    EXPECT_TRUE(shared->text_copied_since) << "what the other program copied stays";
}

TEST_F(ClipboardThreadTest, MessagesSentTogetherAreAppliedInOrder) {
    std::vector<std::shared_ptr<SetReply>> replies;
    {
        std::unique_lock lock(shared->mutex);
        shared->hold_sets = true;
    }
    auto first = std::make_shared<SetReply>();
    thread->post(SetMessage{first, "k0", offer_state("1-3-0")});
    {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->sets_waiting == 1; });
    }
    for (int i = 1; i <= 3; ++i) {
        replies.push_back(std::make_shared<SetReply>());
        thread->post(SetMessage{replies.back(), "k" + std::to_string(i), offer_state("1-3-" + std::to_string(i))});
    }
    thread->withdraw("k3");
    {
        std::lock_guard lock(shared->mutex);
        shared->hold_sets = false;
    }
    shared->changed.notify_all();
    EXPECT_TRUE(first->wait(std::chrono::seconds(10)));
    for (auto& r : replies) EXPECT_TRUE(r->wait(std::chrono::seconds(10)));
    settle();
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->applied, (std::vector<std::string>{"1-3-0", "1-3-1", "1-3-2", "1-3-3"}));
    EXPECT_EQ(shared->on_clipboard, nullptr) << "the withdrawal sent last came last";
}

TEST_F(ClipboardThreadTest, ASetWhoseAskerGaveUpNeverReplacesTheClipboard) {
    ASSERT_TRUE(thread->offer("old", offer_state("1-4-0")));
    {
        std::lock_guard lock(shared->mutex);
        shared->hold_sets = true;
    }
    // The thread is busy with one Set while a second asker waits and gives up.
    auto busy = std::make_shared<SetReply>();
    thread->post(SetMessage{busy, "busy", offer_state("1-4-1")});
    {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->sets_waiting == 1; });
    }
    auto late = thread->offer("late", offer_state("1-4-2"), std::chrono::milliseconds(20));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "This PC's clipboard did not answer");
    {
        std::lock_guard lock(shared->mutex);
        shared->hold_sets = false;
    }
    shared->changed.notify_all();
    EXPECT_TRUE(busy->wait(std::chrono::seconds(10)));
    settle();
    EXPECT_EQ(thread->current_key(), "busy");
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->applied, (std::vector<std::string>{"1-4-0", "1-4-1"}));
}

TEST(ClipboardThreadStart, AFailedStartIsReportedAndTheStartSweepsOldPasteFolders) {
    velmora::test::TempDir dir;
    const auto left = dir.path() / "Velmora paste" / "999999999-7-0";
    std::filesystem::create_directories(left);
    std::ofstream(left / "0.part") << "a customer's file";
    auto failed = ClipboardThread::start(
        [] { return Result<std::unique_ptr<OfferClipboard>>(fail(Error::platform("OleInitialize failed", 22))); },
        dir.path() / "Velmora paste");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "OleInitialize failed");
    EXPECT_FALSE(std::filesystem::exists(left)) << "the start sweeps what ended processes left";

    auto thrown = ClipboardThread::start([]() -> Result<std::unique_ptr<OfferClipboard>> { throw 1; }, dir.path());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error().message(), "The clipboard thread did not start");
}

}  // namespace
}  // namespace velmora::virtual_clipboard

namespace velmora::virtual_clipboard {
namespace {

// The process's thread can start only once per process: this is the one test that uses it.
TEST(ClipboardThreadOfTheProcess, AFailedStartIsKeptAsTextAndNeverRetried) {
    static std::atomic<int> makes{0};
    set_clipboard_maker([]() -> Result<std::unique_ptr<OfferClipboard>> {
        ++makes;
        return fail("Cannot initialise OLE", Error("the desktop is gone"));
    });
    post_to_clipboard_thread("session-1");  // starts the thread, and does nothing else
    auto first = clipboard_thread();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "Cannot initialise OLE: the desktop is gone");
    EXPECT_EQ(clipboard_thread().error().message(), first.error().message());
    EXPECT_EQ(makes, 1);
}

}  // namespace
}  // namespace velmora::virtual_clipboard

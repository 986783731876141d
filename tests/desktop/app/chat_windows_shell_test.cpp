// Chat windows of the real program in WebKitGTK on its own Xvfb, with the built front-end: a
// chat window opened without the focus in the work area's bottom-right corner (also where a
// window manager frames it), and two windows of one session's chat sharing one feed through the
// program's one web context.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "desktop/app/app_context.hpp"
#include "tests/desktop/app/webview_fixture.hpp"
#include "tests/desktop/app/openbox.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// The screen the suite's X server is asked for. The corner arithmetic in the tests repeats 1280
// and 1024 as plain numbers, so a change of size here has to be made there too.
struct LargeScreen {
    static std::vector<std::string> options() { return {}; }
    static std::string screen() { return "1280x1024x24"; }
};

std::filesystem::path front_end() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "desktop/web/dist"; }

class ChatWindowsShell : public WebviewShellOf<LargeScreen> {
protected:
    void SetUp() override {
        // The check comes before the base set-up, so a missing front-end skips the test without
        // starting the program. The session is opened after it, because `app` is used for that.
        if (!std::filesystem::exists(front_end() / "index.html"))
            GTEST_SKIP() << "the front-end is not built (scripts/web.sh builds desktop/web/dist)";
        WebviewShellOf<LargeScreen>::SetUp();
        outgoing = app->chat().hub->open(kSession, "Client");
    }
    void configure(AppOptions& options) override {
        auto table = assets::AssetTable::from_folder(front_end());
        ASSERT_TRUE(table) << table.error().chain();
        options.assets = std::move(*table);
    }
    // A new window's page is about:blank, complete, before it goes to the program's own.
    std::string loaded_condition() const override {
        return "document.readyState === 'complete' && location.href !== 'about:blank' && !!window.__VELMORA__";
    }
    bool page_shows(const std::string& label, const std::string& text) {
        return shell->run_until(
            [&] {
                // The text goes through the JSON writer so that quotes and backslashes in it
                // arrive as one valid script string. A call that fails counts as not shown yet,
                // and the polling goes on.
                auto r = page(label, "return document.body.innerText.includes(" + json::to_text(json::Value(text)) + ");");
                return r && *r == "true";
            },
            20);
    }
    // chat_snapshot as the program answers it, counted by the calling window.
    void count_snapshots() {
        // Sets the fixture's own handler for this command, which notes the asking window's label
        // and then answers from the same conversation, so the pages still work while they are
        // counted. The inner block lets go of the lock before the snapshot is built.
        app->dispatcher().set_handler(Command::chat_snapshot, [this](Args& a, const std::string& window) {
            {
                std::lock_guard lock(mutex);
                asked.push_back(window);
            }
            auto snapshot = chat::conversation_snapshot(app->chat(), window, a.text("id"));
            return snapshot ? Reply::ok(snapshot->to_value()) : Reply::fail(snapshot.error().message());
        });
    }
    std::vector<std::string> asked_since(std::size_t from) {
        std::lock_guard lock(mutex);
        // The start is clamped to the size, so an index past the end gives an empty list instead
        // of an invalid range. The labels are copied out under the lock, and callers can go
        // through them while more requests arrive.
        return {asked.begin() + static_cast<std::ptrdiff_t>(std::min(from, asked.size())), asked.end()};
    }
    std::size_t asked_so_far() {
        std::lock_guard lock(mutex);
        return asked.size();
    }
    // Lets time pass inside the shell's own `run_until` instead of sleeping, so the windows go on
    // working meanwhile. The condition is merely the deadline, measured on the steady clock.
    void run_for(std::chrono::milliseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        shell->run_until([&] { return std::chrono::steady_clock::now() >= end; }, 60);
    }

    std::optional<velmora::chat::Outgoing> outgoing;
    // Guards `asked`, which the command handler appends to and the test body reads.
    std::mutex mutex;
    std::vector<std::string> asked;
    // The label under which the window opened by `open_chat` is looked up. The sharing test gives
    // it to its first window itself.
    const std::string chat_label = std::string("chat-") + kSession;
};

TEST_F(ChatWindowsShell, AChatWindowOpenedWithoutTheFocusGoesToTheBottomRightCornerAndShowsTheChat) {
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invoke('open_chat', {id: '" + std::string(kSession) + "', focus: false})"),
              R"({"ok":null})");
    ASSERT_TRUE(shell->has_window(chat_label));
    EXPECT_EQ(*shell->window_uri(chat_label), std::string(kAppOrigin) + "/index.html?chat=" + kSession);
    const auto outer = shell->outer_size(chat_label);
    ASSERT_TRUE(outer);
    // The outer size is taken off along with a margin of 16 pixels: a window of 400 by 600 would
    // belong at 864, 408.
    const std::pair<int, int> corner{1280 - 16 - outer->first, 1024 - 16 - outer->second};
    // The position is polled because the window may not be in its place at once. While no position
    // is known, the empty optional simply compares unequal to the corner.
    EXPECT_TRUE(shell->run_until([&] { return shell->outer_position(chat_label) == corner; }, 10))
        << shell->outer_position(chat_label)->first << "," << shell->outer_position(chat_label)->second;
    ASSERT_TRUE(wait_loaded(chat_label));
    // Received after the page has loaded, so the text has to reach a window that is already open.
    ASSERT_TRUE(app->chat().hub->receive(kSession, "Is anyone there?"));
    EXPECT_TRUE(page_shows(chat_label, "Is anyone there?"));
}

// With a window manager the window is framed only as it is mapped: placed from GTK's size before
// that, it went almost wholly off the screen.
using ChatWindowsOnOpenbox = testing::OnOpenbox<ChatWindowsShell>;

TEST_F(ChatWindowsOnOpenbox, AChatWindowOpensWhollyOnTheScreenInItsBottomRightCorner) {
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invoke('open_chat', {id: '" + std::string(kSession) + "', focus: false})"),
              R"({"ok":null})");
    ASSERT_TRUE(shell->has_window(chat_label));
    // Once framed, the frame lies in the screen, 16 pixels in from its right and bottom edges.
    std::optional<std::pair<int, int>> at, size;
    EXPECT_TRUE(shell->run_until(
        [&] {
            // Position and size are read afresh on each poll, since the frame changes both, and
            // are kept outside the lambda so that a failure can print the last values seen.
            at = shell->outer_position(chat_label);
            size = shell->outer_size(chat_label);
            return at && size && size->second > 440 && at->first + size->first == 1280 - 16 &&
                   at->second + size->second == 1024 - 16;
        },
        10))
        << (at ? std::to_string(at->first) + "," + std::to_string(at->second) : "no place") << " "
        << (size ? std::to_string(size->first) + "x" + std::to_string(size->second) : "no size");
}

TEST_F(ChatWindowsShell, TwoWindowsShareOneFeedAndTheOtherTakesOverWhenTheLeaderCloses) {
    count_snapshots();
    // Both windows load the same chat query and differ in their labels, which is how the handler
    // tells them apart.
    const std::string second = std::string("session-") + kSession;
    ASSERT_TRUE(app->open_window(chat_label, std::string("chat=") + kSession, "Chat"));
    ASSERT_TRUE(app->open_window(second, std::string("chat=") + kSession, "Chat too"));
    ASSERT_TRUE(wait_loaded(chat_label));
    ASSERT_TRUE(wait_loaded(second));
    ASSERT_TRUE(page_shows(chat_label, "Client"));
    ASSERT_TRUE(page_shows(second, "Client"));

    // The first second lets the requests made while loading die down. Counting then starts at the
    // current index: with 5 requests noted so far, `asked_since(5)` leaves those out and returns
    // what came in the next three seconds.
    run_for(1000ms);
    const std::size_t from = asked_so_far();
    run_for(3000ms);
    const auto during = asked_since(from);
    const std::set<std::string> askers(during.begin(), during.end());
    // One distinct label means one window asks for both. This has to be an assertion that stops
    // the test, as the leader is read from the set below. At least two requests show that the
    // asking is repeated and not a leftover of loading.
    ASSERT_EQ(askers.size(), 1u) << "both windows asked: the feed is not shared";
    EXPECT_GE(during.size(), 2u);
    const std::string leader = *askers.begin();
    const std::string other = leader == chat_label ? second : chat_label;

    // Taken before the leader is destroyed, so that the other window's first request cannot slip
    // by. A late request of the leader itself does not end the wait, since the labels are
    // compared.
    const std::size_t before = asked_so_far();
    const auto closed_at = std::chrono::steady_clock::now();
    shell->destroy_window(leader);
    ASSERT_TRUE(shell->run_until(
        [&] {
            for (const auto& w : asked_since(before))
                if (w == other) return true;
            return false;
        },
        10));
    std::printf("the other window asked %lld ms after the leader closed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - closed_at)
                                           .count()));
    // Asking alone does not prove the takeover: a message received now must also appear in the
    // window that is left.
    ASSERT_TRUE(app->chat().hub->receive(kSession, "Still here"));
    EXPECT_TRUE(page_shows(other, "Still here"));
}

}  // namespace
}  // namespace velmora::desktop

/*
 * Runs the session question and notice functions against an in-memory PromptBroker, so no display
 * or helper process is involved. The broker takes its replies from a queue and keeps a copy of
 * each request, which lets a test check both the answer that comes back and the arguments that
 * went out. Questions are asked in two ways: directly, where a failure comes back as an error, and
 * through the thread function, which reports a bare bool to a callback. Replies are consumed in
 * call order, so a test must queue them in the order its calls are made.
 */
#include "host/os/session_messages.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::os {
namespace {

// Answers each message with the next scripted response and records what it was asked.
class ScriptedBroker final : public PromptBroker {
public:
    struct Asked {
        std::uint32_t session;
        std::string title;
        std::string text;
        std::uint32_t style;
        std::uint32_t timeout;
        bool wait;
    };
    std::deque<Result<int>> responses;
    std::vector<Asked> asked;
    Result<int> send_message(std::uint32_t session_id, std::string_view title, std::string_view text,
                             std::uint32_t style, std::uint32_t timeout_seconds, bool wait) override {
        asked.push_back({session_id, std::string(title), std::string(text), style, timeout_seconds, wait});
        // An exhausted script is not a failure: further messages get kIdOk, which the second
        // notice in the last test relies on.
        if (responses.empty()) return kIdOk;
        Result<int> r = responses.front();
        responses.pop_front();
        return r;
    }
};

TEST(SessionQuestions, AnswerTable) {
    struct Case {
        const char* what;
        Result<int> response;
        bool asked_yes;   // ask_session_yes_no's answer, when it has one
        // A bool has no room for an error, so a failed box must reach the callback as false,
        // exactly once.
        bool on_channel;  // what the thread sends
    };
    const std::vector<Case> cases = {
        {"Yes", kIdYes, true, true},
        {"No", kIdNo, false, false},
        {"time-out", kIdTimeout, false, false},
        {"error", fail(Error::platform("The message box could not be shown", 5)), false, false},
    };
    for (const Case& c : cases) {
        ScriptedBroker broker;
        // Queued twice because each case asks twice: first the direct call, then the thread
        // function.
        broker.responses = {c.response, c.response};
        auto r = ask_session_yes_no(broker, 4, "Velmora — support request", "May we connect?", 90);
        EXPECT_EQ(r.has_value(), c.response.has_value()) << c.what;
        if (r) {
            EXPECT_EQ(*r, c.asked_yes) << c.what;
        }
        std::vector<bool> sent;
        ask_session_yes_no_thread(broker, AskJob{[&](bool b) { sent.push_back(b); return true; }, 4, "Restart?", 600});
        EXPECT_EQ(sent, std::vector<bool>{c.on_channel}) << c.what;
        ASSERT_EQ(broker.asked.size(), 2u);
        EXPECT_EQ(broker.asked[0].style, 0x10124u);
        EXPECT_TRUE(broker.asked[0].wait);
        // The escapes are the UTF-8 bytes of the dash in the title passed above, so this compares
        // the title byte for byte.
        EXPECT_EQ(broker.asked[0].title, "Velmora \xE2\x80\x94 support request");
        // AskJob carries no title here, so the thread function supplies this one itself.
        EXPECT_EQ(broker.asked[1].title, "Velmora");
        EXPECT_EQ(broker.asked[1].timeout, 600u);
    }
}

TEST(SessionQuestions, ThreadsEndWhenTheReceiverHasGone) {
    ScriptedBroker broker;
    broker.responses = {kIdYes, kIdYes, kIdYes};
    // A channel whose receiver stopped listening after the first answer.
    struct Channel {
        std::mutex lock;
        bool open = true;
        std::vector<bool> received;
    };
    auto channel = std::make_shared<Channel>();
    const auto send = [channel](bool b) {
        std::lock_guard l(channel->lock);
        // False tells the asking thread that nobody listens any more; it must still return, or the
        // joins below would hang.
        if (!channel->open) return false;
        channel->received.push_back(b);
        channel->open = false;
        return true;
    };
    std::mutex broker_lock;
    // ScriptedBroker changes its queue and its record without locking, so the three threads have
    // to take turns through this wrapper.
    class Locked final : public PromptBroker {
    public:
        Locked(PromptBroker& b, std::mutex& m) : b_(b), m_(m) {}
        Result<int> send_message(std::uint32_t s, std::string_view t, std::string_view x, std::uint32_t st,
                                 std::uint32_t to, bool w) override {
            std::lock_guard l(m_);
            return b_.send_message(s, t, x, st, to, w);
        }

    private:
        PromptBroker& b_;
        std::mutex& m_;
    } locked(broker, broker_lock);
    std::vector<std::thread> threads;
    for (std::uint32_t session = 1; session <= 3; ++session)
        threads.emplace_back(ask_session_yes_no_thread, std::ref(locked), AskJob{send, session, "Restart now?", 600});
    for (std::thread& t : threads) t.join();
    // Every reply is Yes, so the result is the same whichever thread sends first; after the joins
    // the vector can be read without the lock.
    EXPECT_EQ(channel->received, std::vector<bool>{true});
}

TEST(SessionNotices, ReturnAtOnceAndNeverFail) {
    ScriptedBroker broker;
    // Only the first notice fails, and the second must still be sent.
    broker.responses = {fail("no session")};
    show_session_notice(broker, 2, "Velmora", "Your technician reconnected.", 10);
    show_session_notice(broker, 2, "Velmora", "Maintenance.", 0);
    ASSERT_EQ(broker.asked.size(), 2u);
    EXPECT_EQ(broker.asked[0].style, 0x10030u);
    EXPECT_FALSE(broker.asked[0].wait);
    EXPECT_EQ(broker.asked[1].timeout, 0u);
}

}  // namespace
}  // namespace velmora::os

/*
 * Drives the command layer in two stages: payloads are first read straight into arguments, then
 * whole calls go through a Dispatcher. The reader tests look a command up by name, parse a JSON
 * text and compare the complete error wording. The dispatcher tests wrap a parsed payload and an
 * answer channel in a Call, and the channel's callback appends the reply to a Recorded list that
 * the test inspects. Pool commands wait in a ManualTasks queue and suspended ones on an
 * io_context, so neither kind moves until the test calls run_all or poll.
 */
#include "desktop/commands/invoke.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

#include "engine/core/channel.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {
namespace {

// Text that does not parse marks the test as failed but still yields a default Value. A fatal
// ASSERT cannot be used here, because it returns without a value and this function has to return
// one.
json::Value parse(std::string_view text) {
    auto v = json::read<json::Value>(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Folds both outcomes into one string so a table row can state either. The lookup result is
// dereferenced unchecked, so the command must be a name that find_command knows.
std::string read_error(std::string_view command, std::string_view payload) {
    auto args = read_args(*find_command(command), parse(payload));
    return args ? std::string("ok") : args.error();
}

// Expected texts are compared whole, so rewording an error breaks these rows. Numbers fail in two
// ways: 4294967296 is an integer one past the u32 maximum and gives "invalid value", as does -1,
// while 1.0 is a floating point number and gives "invalid type" although it is integral. An empty
// array as the payload reads like an object without the key.
TEST(ArgumentReader, ReadsEachKindAndNamesTheFirstFailure) {
    struct Case {
        std::string_view command, payload, expected;
    } cases[] = {
        // required text
        {"set_server", R"({"server":"https://a.example"})", "ok"},
        {"set_server", R"({})", "invalid args `server` for command `set_server`: command set_server missing required key server"},
        {"set_server", R"([])", "invalid args `server` for command `set_server`: command set_server missing required key server"},
        {"set_server", R"({"server":null})", "invalid args `server` for command `set_server`: invalid type: null, expected a string"},
        {"set_server", R"({"server":5})", "invalid args `server` for command `set_server`: invalid type: integer `5`, expected a string"},
        // u32
        {"consent", R"({"id":"s","permissions":4294967295})", "ok"},
        {"consent", R"({"id":"s","permissions":4294967296})", "invalid args `permissions` for command `consent`: invalid value: integer `4294967296`, expected u32"},
        {"consent", R"({"id":"s","permissions":"3"})", "invalid args `permissions` for command `consent`: invalid type: string \"3\", expected u32"},
        {"consent", R"({"id":"s","permissions":-1})", "invalid args `permissions` for command `consent`: invalid value: integer `-1`, expected u32"},
        {"consent", R"({"id":"s","permissions":1.0})", "invalid args `permissions` for command `consent`: invalid type: floating point `1.0`, expected u32"},
        {"consent", R"({"id":"s","permissions":1e2})", "invalid args `permissions` for command `consent`: invalid type: floating point `100.0`, expected u32"},
        // the first failing argument in table order wins
        {"consent", R"({"permissions":"x"})", "invalid args `id` for command `consent`: command consent missing required key id"},
        // u8 and optional u8
        {"dock_screen", R"({"id":"s","screen":255})", "ok"},
        {"dock_screen", R"({"id":"s","screen":256})", "invalid args `screen` for command `dock_screen`: invalid value: integer `256`, expected u8"},
        {"next_video", R"({"id":"s","screen":null})", "ok"},
        {"next_video", R"({"id":"s"})", "ok"},
        {"next_video", R"({"id":"s","screen":true})", "invalid args `screen` for command `next_video`: invalid type: boolean `true`, expected u8"},
        // bool and optional bool
        {"confirm_launch", R"({"id":"x","accept":false})", "ok"},
        {"confirm_launch", R"({"id":"x","accept":0})", "invalid args `accept` for command `confirm_launch`: invalid type: integer `0`, expected a boolean"},
        {"open_chat", R"({"id":"x","focus":null})", "ok"},
        // lists
        {"view_screens", R"({"id":"x","screens":[0,1,255]})", "ok"},
        {"view_screens", R"({"id":"x","screens":[0,256]})", "invalid args `screens` for command `view_screens`: invalid value: integer `256`, expected u8"},
        {"view_screens", R"({"id":"x","screens":{}})", "invalid args `screens` for command `view_screens`: invalid type: map, expected a sequence"},
        {"crash_reports_sent", R"({"ids":["a","b"]})", "ok"},
        {"crash_reports_sent", R"({"ids":["a",1]})", "invalid args `ids` for command `crash_reports_sent`: invalid type: integer `1`, expected a string"},
        {"offer_remote_files", R"({"id":"x","files":["/tmp/a"],"folders":null})", "ok"},
        // JSON values: required takes anything present, optional drops null
        {"send_command", R"({"id":"x","command":null})", "ok"},
        {"send_command", R"({"id":"x"})", "invalid args `command` for command `send_command`: command send_command missing required key command"},
        {"api_request", R"({"method":"GET","path":"/v1/me","body":null})", "ok"},
        // unknown members are ignored
        {"set_server", R"({"server":"x","extra":[1,2]})", "ok"},
    };
    // All rows share this one check, so the command and payload are printed with a failure to show
    // which row it was.
    for (const Case& c : cases) EXPECT_EQ(read_error(c.command, c.payload), c.expected) << c.command << " " << c.payload;
}

TEST(ArgumentReader, OptionalNullIsAbsentAndValuesAreKept) {
    // The error text printed by the next check is evaluated only on failure, when args holds an
    // error and not a value.
    auto args = read_args(*find_command("send_local_clipboard"), parse(R"({"id":"s1","request":null,"sequence":7})"));
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->text("id"), "s1");
    // An absent number is distinct from zero here: the null request gives an empty result, while a
    // present value compares equal to its number, as 7 does below.
    EXPECT_FALSE(args->optional_number("request"));
    EXPECT_EQ(args->optional_number("sequence"), 7u);
}

TEST(ArgumentReader, RawBytesCallsAndJsonCallsDoNotMix) {
    // The same bytes body is given to three commands: one that wants a keyed value, one that wants
    // the bytes themselves and one that takes no arguments.
    RawBody body{{1, 2, 3}, {{"x-session", "s1"}}};
    auto raw = read_args(*find_command("end_session"), body);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error(),
              "invalid args `id` for command `end_session`: command end_session expected a value for key id but the "
              "IPC call used a bytes payload");
    auto append = read_args(*find_command("recording_append"), body);
    ASSERT_TRUE(append);
    EXPECT_EQ(append->body("body").headers.at("x-session"), "s1");
    // JSON where the bytes belong reaches the command, which refuses it after its own first checks.
    auto json_append = read_args(*find_command("recording_append"), parse("{}"));
    ASSERT_TRUE(json_append);
    // The json member records that JSON arrived in place of bytes. Reading therefore succeeds
    // here, and the handler has to look at this member before it uses the bytes.
    EXPECT_TRUE(json_append->body("body").json);
    EXPECT_TRUE(json_append->body("body").headers.empty());
    // A command without arguments reads nothing, whatever the payload.
    EXPECT_TRUE(read_args(*find_command("configuration"), body));
}

// A runtime for task commands whose tasks run when the test says.
struct ManualTasks {
    std::deque<std::function<void()>> queue;
    // The runner keeps a pointer to this object, so ManualTasks must outlive the Dispatcher that
    // holds the runner. The tests declare it first for that reason: locals are destroyed in
    // reverse order.
    TaskRunner runner() {
        return [this](std::function<void()> f) { queue.push_back(std::move(f)); };
    }
    void run_all() {
        while (!queue.empty()) {
            // The task leaves the queue before it runs. If it queues another one, the loop
            // condition sees that and runs it in the same call.
            auto f = std::move(queue.front());
            queue.pop_front();
            f();
        }
    }
};

// Several channels may write into one Recorded. Replies then stand in the order they were
// answered, not the order of the calls, which the ordering tests rely on. Each channel points back
// to this object, so it has to live until the last answer.
struct Recorded {
    std::vector<Reply> replies;
    std::shared_ptr<AnswerChannel> channel() {
        return std::make_shared<AnswerChannel>([this](Reply r) { replies.push_back(std::move(r)); });
    }
};

// The window defaults to "main"; tests that check the window name reaching a handler pass another
// one.
Call call_of(std::string command, std::string_view payload, std::shared_ptr<AnswerChannel> answer,
             std::string window = "main") {
    return Call{std::move(command), std::move(window), parse(payload), std::move(answer)};
}

TEST(Dispatcher, NowCommandsAnswerBeforeReturningAndTasksLater) {
    ManualTasks tasks;
    Dispatcher d(tasks.runner());
    d.set_handler(Command::keyboard_platform, [](Args&, const std::string&) { return Reply::ok(1); });
    d.set_handler(Command::chat_snapshot, [](Args& a, const std::string& w) { return Reply::ok(a.text("id") + "@" + w); });

    Recorded now;
    auto now_channel = now.channel();
    ASSERT_TRUE(d.invoke_handler(call_of("keyboard_platform", "{}", now_channel)));
    // No task has been run yet, so this reply can only have come from inside invoke_handler.
    ASSERT_EQ(now.replies.size(), 1u);
    EXPECT_TRUE(now_channel->answered());

    Recorded later;
    auto first = later.channel();
    auto second = later.channel();
    ASSERT_TRUE(d.invoke_handler(call_of("chat_snapshot", R"({"id":"a"})", first, "chat-a")));
    ASSERT_TRUE(d.invoke_handler(call_of("chat_snapshot", R"({})", second, "chat-a")));
    // Both calls were accepted, even the one without an id: a pool command's arguments are read
    // inside its task, so their errors come late as well.
    EXPECT_TRUE(later.replies.empty());
    // Out-of-order completion is allowed: run the second task first.
    auto a = std::move(tasks.queue.front());
    tasks.queue.pop_front();
    // Only the call without an id is still queued, so its error becomes replies[0]. The held-back
    // first task then answers as replies[1], with "a" joined to its window "chat-a".
    tasks.run_all();
    a();
    ASSERT_EQ(later.replies.size(), 2u);
    EXPECT_EQ(later.replies[0].kind, Reply::Kind::error);  // the argument error, answered from the task
    EXPECT_EQ(later.replies[0].error,
              "invalid args `id` for command `chat_snapshot`: command chat_snapshot missing required key id");
    EXPECT_EQ(later.replies[1].value, json::Value("a@chat-a"));
}

TEST(Dispatcher, UnknownNamesAreNotHandledAndMissingHandlersSayNotAvailable) {
    ManualTasks tasks;
    Dispatcher d(tasks.runner());
    Recorded r;
    // Near misses of real names: another case, a letter short, a letter long, empty, and a
    // trailing space. The lookup neither trims nor folds case nor accepts prefixes.
    for (std::string_view name : {"Configuration", "configuratio", "configurations", "", "consent "}) {
        auto ch = r.channel();
        EXPECT_FALSE(d.invoke_handler(call_of(std::string(name), "{}", ch))) << name;
        // A false return leaves the channel unanswered, so reporting the unknown command falls to
        // the caller, with not_found_text as the wording.
        EXPECT_FALSE(ch->answered());
    }
    EXPECT_EQ(not_found_text("Configuration"), "Command Configuration not found");
    auto ch = r.channel();
    // A known command without a handler counts as handled: the call returns true and its error is
    // there at once, with no task run.
    ASSERT_TRUE(d.invoke_handler(call_of("stop_host", "{}", ch)));
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].error, unavailable_text("stop_host"));
}

TEST(Dispatcher, WaitingCommandsRunOnTheRuntimeAndNeverHoldUpOthers) {
    boost::asio::io_context io;
    ManualTasks tasks;
    Dispatcher d(tasks.runner(), io.get_executor());
    auto [release_tx, release_rx] = async::channel<int>(4);
    // next_video waits for a frame that comes only when the test says; any number may wait.
    d.set_async_handler(Command::next_video, [rx = release_rx](Args a, std::string w) mutable
                        -> boost::asio::awaitable<Reply> {
        // Each received value releases one pull. An empty result means the sender is gone, and the
        // exception thrown for it becomes that call's error reply.
        auto v = co_await rx.receive();
        if (!v) throw std::runtime_error("Session ended");
        co_return Reply::ok(a.text("id") + "@" + w + "#" + std::to_string(*v));
    });
    d.set_handler(Command::chat_snapshot, [](Args& a, const std::string&) { return Reply::ok(a.text("id")); });
    EXPECT_TRUE(d.has_handler("next_video"));

    Recorded waiting, other;
    std::vector<std::shared_ptr<AnswerChannel>> pulls;
    for (int i = 0; i < 3; ++i) {
        pulls.push_back(waiting.channel());
        ASSERT_TRUE(d.invoke_handler(call_of("next_video", R"({"id":"s"})", pulls.back(), "popout-s")));
    }
    auto bad = waiting.channel();
    ASSERT_TRUE(d.invoke_handler(call_of("next_video", R"({})", bad)));
    EXPECT_TRUE(tasks.queue.empty());  // no pool task holds a pull
    // poll runs only what is ready and then returns, so three suspended pulls do not block the
    // test as run would.
    io.poll();
    // The argument error answers at once; the pulls wait.
    ASSERT_EQ(waiting.replies.size(), 1u);
    EXPECT_EQ(waiting.replies[0].kind, Reply::Kind::error);
    auto snap = other.channel();
    ASSERT_TRUE(d.invoke_handler(call_of("chat_snapshot", R"({"id":"c"})", snap)));
    tasks.run_all();
    ASSERT_EQ(other.replies.size(), 1u);

    // Two values for three pulls: with the earlier argument error that makes three replies, and
    // one pull stays suspended. All pulls have the same id and window, so only the number after #
    // tells their answers apart.
    release_tx.try_send(7);
    release_tx.try_send(8);
    io.poll();
    ASSERT_EQ(waiting.replies.size(), 3u);
    EXPECT_EQ(waiting.replies[1].value, json::Value("s@popout-s#7"));
    EXPECT_EQ(waiting.replies[2].value, json::Value("s@popout-s#8"));
    release_tx.reset();  // the last pull learns the end, and its exception is its answer
    io.poll();
    ASSERT_EQ(waiting.replies.size(), 4u);
    EXPECT_EQ(waiting.replies[3].error, "Session ended");
    for (auto& p : pulls) EXPECT_TRUE(p->answered());
}

TEST(Dispatcher, AWaitingHandlerWithoutARuntimeIsNotAvailable) {
    ManualTasks tasks;
    Dispatcher d(tasks.runner());
    d.set_async_handler(Command::next_video, [](Args, std::string) -> boost::asio::awaitable<Reply> {
        co_return Reply::ok();
    });
    // Setting the handler is not enough: without an executor to run the coroutine the command
    // reports no handler, and a call gets the same text as one that was never set.
    EXPECT_FALSE(d.has_handler("next_video"));
    Recorded r;
    ASSERT_TRUE(d.invoke_handler(call_of("next_video", R"({"id":"s"})", r.channel())));
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0].error, unavailable_text("next_video"));
}

TEST(Dispatcher, AChannelAnswersOnce) {
    Recorded r;
    auto ch = r.channel();
    ch->answer(Reply::ok(1));
    ch->answer(Reply::fail("again"));
    // The second answer is dropped and only counted, so the first reply stands.
    EXPECT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(ch->extra_answers(), 1);
}

}  // namespace
}  // namespace velmora::desktop

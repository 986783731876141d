#pragma once
// The program's one dispatcher for the front-end's commands: finds the command
// by name, reads its arguments in table order, runs it now (on the shell's
// event thread) or as a task, and answers the call exactly once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

// What a call carries: one JSON value (an object of named arguments), or raw bytes with the
// request's headers (names lower-case).
struct RawBody {
    std::vector<std::uint8_t> bytes;
    std::map<std::string, std::string> headers;
    // The caller sent JSON where raw bytes belong (the bytes are its text): the command refuses
    // it in its own words, after the checks that come first.
    bool json = false;
};
using Payload = std::variant<json::Value, RawBody>;

// The answer of a call: a JSON result, raw bytes, or one error text.
struct Reply {
    enum class Kind : std::uint8_t { json, bytes, error };
    Kind kind = Kind::json;
    json::Value value;
    std::vector<std::uint8_t> bytes;
    std::string error;

    static Reply ok(json::Value v = nullptr) { return Reply{Kind::json, std::move(v), {}, {}}; }
    static Reply raw(std::vector<std::uint8_t> b) { return Reply{Kind::bytes, nullptr, std::move(b), {}}; }
    static Reply fail(std::string text) { return Reply{Kind::error, nullptr, {}, std::move(text)}; }
};

// The answer channel of one call: the first answer goes through, any later one is a defect
// of the handler and is dropped (and counted, so tests can see it).
class AnswerChannel {
public:
    explicit AnswerChannel(std::function<void(Reply)> deliver) : deliver_(std::move(deliver)) {}
    AnswerChannel(const AnswerChannel&) = delete;
    AnswerChannel& operator=(const AnswerChannel&) = delete;

    void answer(Reply reply);
    bool answered() const;
    int extra_answers() const;

private:
    mutable std::mutex mutex_;
    std::function<void(Reply)> deliver_;
    bool answered_ = false;
    int extra_ = 0;
};

struct Call {
    std::string command;
    std::string window;  // the calling window's label, taken from the shell, never from the page
    Payload payload;
    std::shared_ptr<AnswerChannel> answer;
};

// One read argument.
using ArgValue = std::variant<std::monostate, std::string, bool, std::uint32_t, std::vector<std::string>,
                              std::vector<std::uint8_t>, std::vector<std::filesystem::path>, json::Value, RawBody>;

// The arguments of a call, read and checked against the command's table entry.
class Args {
public:
    bool has(std::string_view key) const;
    const std::string& text(std::string_view key) const;
    std::string& text_mut(std::string_view key);
    std::optional<std::string> optional_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optional_bool(std::string_view key) const;
    std::uint32_t number(std::string_view key) const;
    std::optional<std::uint32_t> optional_number(std::string_view key) const;
    const std::vector<std::string>& text_list(std::string_view key) const;
    const std::vector<std::uint8_t>& byte_list(std::string_view key) const;
    const json::Value& json(std::string_view key) const;
    const RawBody& body(std::string_view key) const;

    std::map<std::string, ArgValue, std::less<>> values;
};

// Reads the arguments of `spec` from `payload`, in table order; the first failure gives
// "invalid args `{key}` for command `{command}`: {reason}".
std::expected<Args, std::string> read_args(const CommandSpec& spec, const Payload& payload);

// Runs a command with its checked arguments and the calling window's label.
using Handler = std::function<Reply(Args&, const std::string& window)>;

// A command that waits: a coroutine on the program's runtime, answered when it ends (an
// escaping exception answers its text).
using AsyncHandler = std::function<boost::asio::awaitable<Reply>(Args args, std::string window)>;

// Where task commands with a blocking handler run: the shell's pool.
using TaskRunner = std::function<void(std::function<void()>)>;

class Dispatcher {
public:
    // `runtime` runs the asynchronous handlers; without one they answer that they are not
    // available.
    explicit Dispatcher(TaskRunner tasks, boost::asio::any_io_executor runtime = {});

    // Installs the handler of one command; commands without one answer that they are not
    // available in this build.
    void set_handler(Command command, Handler handler);
    // Installs a waiting handler instead; it replaces a blocking one of the same command.
    void set_async_handler(Command command, AsyncHandler handler);

    // True when the name is one of the commands (the call is then answered, now or later);
    // false otherwise, and the shell answers not_found_text.
    bool invoke_handler(Call call);

    // Whether the named command has a handler in this build.
    bool has_handler(std::string_view name) const;

private:
    void run(const CommandSpec& spec, Call& call);

    TaskRunner tasks_;
    boost::asio::any_io_executor runtime_;
    std::vector<Handler> handlers_;
    std::vector<AsyncHandler> async_handlers_;
};

// "invalid args `{key}` for command `{command}`: {reason}", also for an argument a handler reads
// further itself.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
// What a value is, in the JSON reader's words, for the "invalid type" reasons.
std::string describe_value(const json::Value& v);

// "Command X not found"
std::string not_found_text(std::string_view command);
// What a command whose handler is not part of this build answers.
std::string unavailable_text(std::string_view command);

}  // namespace velmora::desktop

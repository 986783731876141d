#include "desktop/commands/invoke.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <exception>
#include <utility>

#include "engine/json/parser.hpp"

namespace velmora::desktop {

std::string describe_value(const json::Value& v) {
    switch (v.kind()) {
        case json::Value::Kind::Null: return "null";
        case json::Value::Kind::Bool: return *v.as_bool() ? "boolean `true`" : "boolean `false`";
        case json::Value::Kind::Number: return json::describe(*v.as_number());
        case json::Value::Kind::String: return json::describe_string(*v.as_string());
        case json::Value::Kind::Array: return "sequence";
        case json::Value::Kind::Object: return "map";
    }
    return "value";
}

namespace {

// An integer of the JSON text within [0, max], or the reader's reason.
std::expected<std::uint64_t, std::string> read_unsigned(const json::Value& v, std::uint64_t max,
                                                        std::string_view expected) {
    const json::Number* n = v.as_number();
    if (n == nullptr || n->kind == json::Number::Kind::Float) {
        return std::unexpected(json::invalid_type_text(describe_value(v), expected));
    }
    if (n->kind == json::Number::Kind::Signed || n->u > max) {
        return std::unexpected(json::invalid_value_text(json::describe(*n), expected));
    }
    return n->u;
}

std::expected<std::string, std::string> read_string(const json::Value& v) {
    if (const std::string* s = v.as_string()) return *s;
    return std::unexpected(json::invalid_type_text(describe_value(v), "a string"));
}

std::expected<ArgValue, std::string> read_value(ArgKind kind, const json::Value& v) {
    switch (kind) {
        case ArgKind::text:
        case ArgKind::optional_text: {
            auto s = read_string(v);
            if (!s) return std::unexpected(s.error());
            return ArgValue(std::move(*s));
        }
        case ArgKind::boolean:
        case ArgKind::optional_bool:
            if (const bool* b = v.as_bool()) return ArgValue(*b);
            return std::unexpected(json::invalid_type_text(describe_value(v), "a boolean"));
        case ArgKind::u8:
        case ArgKind::optional_u8: {
            auto n = read_unsigned(v, 255, "u8");
            if (!n) return std::unexpected(n.error());
            return ArgValue(static_cast<std::uint32_t>(*n));
        }
        case ArgKind::u32:
        case ArgKind::optional_u32: {
            auto n = read_unsigned(v, 4294967295u, "u32");
            if (!n) return std::unexpected(n.error());
            return ArgValue(static_cast<std::uint32_t>(*n));
        }
        case ArgKind::text_list:
        case ArgKind::optional_paths: {
            const json::Array* a = v.as_array();
            if (a == nullptr) return std::unexpected(json::invalid_type_text(describe_value(v), "a sequence"));
            std::vector<std::string> out;
            out.reserve(a->size());
            for (const json::Value& e : *a) {
                auto s = read_string(e);
                if (!s) return std::unexpected(s.error());
                out.push_back(std::move(*s));
            }
            if (kind == ArgKind::text_list) return ArgValue(std::move(out));
            return ArgValue(std::vector<std::filesystem::path>(out.begin(), out.end()));
        }
        case ArgKind::u8_list: {
            const json::Array* a = v.as_array();
            if (a == nullptr) return std::unexpected(json::invalid_type_text(describe_value(v), "a sequence"));
            std::vector<std::uint8_t> out;
            // Room for at most this many elements is reserved before reading.
            out.reserve(std::min<std::size_t>(a->size(), 1048576));
            for (const json::Value& e : *a) {
                auto n = read_unsigned(e, 255, "u8");
                if (!n) return std::unexpected(n.error());
                out.push_back(static_cast<std::uint8_t>(*n));
            }
            return ArgValue(std::move(out));
        }
        case ArgKind::json:
        case ArgKind::optional_json: return ArgValue(v);
        case ArgKind::bytes: break;
    }
    return std::unexpected(std::string("unreadable argument"));
}

bool is_optional(ArgKind kind) {
    switch (kind) {
        case ArgKind::optional_text:
        case ArgKind::optional_bool:
        case ArgKind::optional_u8:
        case ArgKind::optional_u32:
        case ArgKind::optional_paths:
        case ArgKind::optional_json: return true;
        default: return false;
    }
}

template <class T>
const T& get(const std::map<std::string, ArgValue, std::less<>>& values, std::string_view key) {
    return std::get<T>(values.find(key)->second);
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out.append(key).append("` for command `").append(command).append("`: ").append(reason);
    return out;
}

void AnswerChannel::answer(Reply reply) {
    std::function<void(Reply)> deliver;
    {
        std::lock_guard lock(mutex_);
        if (answered_) {
            ++extra_;
            return;
        }
        answered_ = true;
        deliver = std::move(deliver_);
    }
    if (deliver) deliver(std::move(reply));
}

bool AnswerChannel::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

int AnswerChannel::extra_answers() const {
    std::lock_guard lock(mutex_);
    return extra_;
}

bool Args::has(std::string_view key) const {
    auto it = values.find(key);
    return it != values.end() && !std::holds_alternative<std::monostate>(it->second);
}
const std::string& Args::text(std::string_view key) const { return get<std::string>(values, key); }
std::string& Args::text_mut(std::string_view key) { return std::get<std::string>(values.find(key)->second); }
std::optional<std::string> Args::optional_text(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return text(key);
}
bool Args::boolean(std::string_view key) const { return get<bool>(values, key); }
std::optional<bool> Args::optional_bool(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return boolean(key);
}
std::uint32_t Args::number(std::string_view key) const { return get<std::uint32_t>(values, key); }
std::optional<std::uint32_t> Args::optional_number(std::string_view key) const {
    if (!has(key)) return std::nullopt;
    return number(key);
}
const std::vector<std::string>& Args::text_list(std::string_view key) const {
    return get<std::vector<std::string>>(values, key);
}
const std::vector<std::uint8_t>& Args::byte_list(std::string_view key) const {
    return get<std::vector<std::uint8_t>>(values, key);
}
const json::Value& Args::json(std::string_view key) const { return get<json::Value>(values, key); }
const RawBody& Args::body(std::string_view key) const { return get<RawBody>(values, key); }

std::expected<Args, std::string> read_args(const CommandSpec& spec, const Payload& payload) {
    Args args;
    for (const CommandArg& arg : spec.args) {
        if (arg.kind == ArgKind::bytes) {
            const RawBody* raw = std::get_if<RawBody>(&payload);
            // A JSON call carries no request headers.
            args.values.emplace(std::string(arg.key), raw != nullptr ? *raw : RawBody{{}, {}, true});
            continue;
        }
        const json::Value* object = std::get_if<json::Value>(&payload);
        if (object == nullptr) {
            return std::unexpected(invalid_args(arg.key, spec.name,
                                                "command " + std::string(spec.name) + " expected a value for key " +
                                                    std::string(arg.key) +
                                                    " but the IPC call used a bytes payload"));
        }
        const json::Value* member = object->is_object() ? object->find(arg.key) : nullptr;
        if (member == nullptr || (member->is_null() && is_optional(arg.kind))) {
            if (is_optional(arg.kind)) {
                args.values.emplace(std::string(arg.key), std::monostate{});
                continue;
            }
            if (member == nullptr) {
                return std::unexpected(invalid_args(
                    arg.key, spec.name,
                    "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
            }
        }
        auto value = read_value(arg.kind, *member);
        if (!value) return std::unexpected(invalid_args(arg.key, spec.name, value.error()));
        args.values.emplace(std::string(arg.key), std::move(*value));
    }
    return args;
}

std::string not_found_text(std::string_view command) { return "Command " + std::string(command) + " not found"; }

std::string unavailable_text(std::string_view command) {
    return "The command " + std::string(command) + " is not available in this build of Velmora Viewer";
}

Dispatcher::Dispatcher(TaskRunner tasks, boost::asio::any_io_executor runtime)
    : tasks_(std::move(tasks)), runtime_(std::move(runtime)), handlers_(kCommandCount), async_handlers_(kCommandCount) {}

void Dispatcher::set_handler(Command command, Handler handler) {
    handlers_[static_cast<std::size_t>(command)] = std::move(handler);
    async_handlers_[static_cast<std::size_t>(command)] = nullptr;
}

void Dispatcher::set_async_handler(Command command, AsyncHandler handler) {
    async_handlers_[static_cast<std::size_t>(command)] = std::move(handler);
    handlers_[static_cast<std::size_t>(command)] = nullptr;
}

namespace {
boost::asio::awaitable<void> answer_when_done(AsyncHandler handler, Args args, std::string window,
                                              std::shared_ptr<AnswerChannel> answer) {
    Reply reply;
    try {
        reply = co_await handler(std::move(args), std::move(window));
    } catch (const std::exception& e) {
        reply = Reply::fail(e.what());
    }
    answer->answer(std::move(reply));
}
}  // namespace

void Dispatcher::run(const CommandSpec& spec, Call& call) {
    auto args = read_args(spec, call.payload);
    if (!args) {
        call.answer->answer(Reply::fail(std::move(args.error())));
        return;
    }
    const std::size_t index = static_cast<std::size_t>(&spec - commands().data());
    if (const AsyncHandler& waiting = async_handlers_[index]; waiting && runtime_) {
        // The answer goes out when the coroutine ends; should the runtime stop first, the
        // channel goes unanswered with it, as for any task cut off by the program's end.
        boost::asio::co_spawn(runtime_, answer_when_done(waiting, std::move(*args), call.window, call.answer),
                              boost::asio::detached);
        return;
    }
    const Handler& handler = handlers_[index];
    if (!handler) {
        call.answer->answer(Reply::fail(unavailable_text(spec.name)));
        return;
    }
    call.answer->answer(handler(*args, call.window));
}

bool Dispatcher::has_handler(std::string_view name) const {
    const CommandSpec* spec = find_command(name);
    if (spec == nullptr) return false;
    const std::size_t index = static_cast<std::size_t>(spec - commands().data());
    return static_cast<bool>(handlers_[index]) || (async_handlers_[index] && runtime_);
}

bool Dispatcher::invoke_handler(Call call) {
    const CommandSpec* spec = find_command(call.command);
    if (spec == nullptr) return false;
    const bool waits = static_cast<bool>(async_handlers_[static_cast<std::size_t>(spec - commands().data())]);
    // A waiting handler starts at once on the runtime: it never holds a pool thread.
    if (spec->runs == Runs::now || waits) {
        run(*spec, call);
        return true;
    }
    tasks_([this, spec, call = std::make_shared<Call>(std::move(call))]() mutable { run(*spec, *call); });
    return true;
}

}  // namespace velmora::desktop

#include "tools/devserver/my_script_routes.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "engine/core/stable_sort.hpp"
#include "engine/json/json.hpp"
#include "tools/devserver/sign_in_api.hpp"

namespace velmora::devserver {
namespace {

json::Value script_value(const std::string& id, const std::string& name, const std::string& shell,
                         const std::string& text) {
    return json::Object{{"id", id}, {"name", name}, {"shell", shell}, {"text", text}};
}

// The order the console shows them in: by name, regardless of case.
bool before(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) < std::tolower(y);
    });
}

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

}  // namespace

asio::awaitable<Response> MyScriptRoutes::list(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    struct Row {
        std::string id;
        Script script;
    };
    std::vector<Row> rows;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->find(read->user); it != kept->end())
            for (const auto& [id, script] : it->second) rows.push_back(Row{id, script});
    }
    stable_sort_by(rows, [](const Row& a, const Row& b) { return before(a.script.name, b.script.name); });
    json::Array out;
    for (const Row& r : rows) out.push_back(script_value(r.id, r.script.name, r.script.shell, r.script.text));
    co_return json_response(request, http::status::ok, json::to_text(json::Value(std::move(out))));
}

asio::awaitable<Response> MyScriptRoutes::save(const Request& request) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    auto body = json_object_body(request);
    if (!body) co_return std::move(body.error());
    const json::Object& members = *body->as_object();
    const json::Value* id = body->find("id");
    const json::Value* name = body->find("name");
    const json::Value* shell = body->find("shell");
    const json::Value* text = body->find("text");
    const bool exact = members.size() == (id != nullptr ? 4u : 3u) && name != nullptr && name->is_string() &&
                       shell != nullptr && shell->is_string() && text != nullptr && text->is_string() &&
                       (id == nullptr || (id->is_string() && !id->as_string()->empty()));
    if (!exact)
        co_return json_error(request, http::status::bad_request, "Expected name, shell and text, and an id to replace");
    const std::string& named = *name->as_string();
    if (named.empty() || utf8_characters(named) > kScriptNameCharacters || has_control(named))
        co_return json_error(request, http::status::bad_request, "A script's name is 1 to 120 characters on one line");
    if (*shell->as_string() != "powerShell" && *shell->as_string() != "cmd")
        co_return json_error(request, http::status::bad_request, "The shell is powerShell or cmd");
    if (text->as_string()->empty() || text->as_string()->size() > kScriptTextBytes)
        co_return json_error(request, http::status::bad_request, "A script's text is 1 byte to 16 KiB");
    const std::string made = id != nullptr ? *id->as_string() : random_hex(16);
    {
        auto kept = kept_.lock();
        auto& own = (*kept)[read->user];
        // Only one of the technician's own scripts can be replaced.
        if (id != nullptr && !own.contains(made))
            co_return json_error(request, http::status::not_found, "No such script of yours");
        own[made] = Script{named, *shell->as_string(), *text->as_string()};
    }
    co_return json_response(request, http::status::ok,
                            json::to_text(script_value(made, named, *shell->as_string(), *text->as_string())));
}

asio::awaitable<Response> MyScriptRoutes::remove(const Request& request, const RouteParams& params) {
    auto read = console_.read_request(request, {});
    if (!read) co_return std::move(read.error());
    const std::string id(params["id"]);
    bool removed = false;
    {
        auto kept = kept_.lock();
        if (const auto it = kept->find(read->user); it != kept->end()) removed = it->second.erase(id) > 0;
    }
    if (!removed) co_return json_error(request, http::status::not_found, "No such script of yours");
    co_return json_response(request, http::status::ok, "{}");
}

void MyScriptRoutes::add_routes(Router& router) {
    router.add(http::verb::get, "/v1/remote/my-scripts",
               [this, self = shared_from_this()](const Request& r, const RouteParams&) { return list(r); });
    router.add(http::verb::post, "/v1/remote/my-scripts",
               [this, self = shared_from_this()](const Request& r, const RouteParams&) { return save(r); });
    router.add(http::verb::delete_, "/v1/remote/my-scripts/{id}",
               [this, self = shared_from_this()](const Request& r, const RouteParams& p) { return remove(r, p); });
}

}  // namespace velmora::devserver

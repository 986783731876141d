#include "desktop/commands/sign_in_commands.hpp"

#include <cstdlib>

#include "desktop/app/app_context.hpp"
#include "desktop/launch/links.hpp"
#include "engine/core/utf8.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {
namespace {

json::Value login_body(bool sso) {
    json::Value body = json::Object{};
    body["deviceName"] = device_name();
    body["clientVersion"] = std::string(kVersion);
    if (sso) body["sso"] = true;
    return body;
}

// The pending login's id, when the answer carries one as text.
const std::string* login_id(const json::Value& answer) {
    const json::Value* id = answer.is_object() ? answer.find("id") : nullptr;
    return id != nullptr ? id->as_string() : nullptr;
}

Reply open_page(const ShellServices& s, const std::string& url, json::Value answer) {
    if (!s.open_browser) return Reply::fail("No web browser opener is available");
    if (auto opened = s.open_browser(url); !opened) return Reply::fail(opened.error().message());
    return Reply::ok(std::move(answer));
}

}  // namespace

std::string device_name() {
    const char* name = std::getenv("COMPUTERNAME");
    std::size_t scalars = 0;
    if (name == nullptr || !utf8::count(name, scalars)) return "Windows Viewer";
    return name;
}

void install_sign_in_commands(Dispatcher& d, ShellServices& s) {
    d.set_handler(Command::begin_login, [&s](Args&, const std::string&) {
        if (!s.api) return Reply::fail(unavailable_text("begin_login"));
        auto answer = runtime::call_api(*s.runtime, s.api, "POST", "/v1/desktop/login", login_body(false));
        if (!answer) return Reply::fail(answer.error().message());
        const std::string* id = login_id(*answer);
        if (id == nullptr) return Reply::fail(std::string(kMissingLoginId));
        const std::string server = *s.runtime->server_url.lock();
        return open_page(s, server + "/?approve=" + *id, std::move(*answer));
    });

    d.set_handler(Command::begin_microsoft_login, [&s](Args&, const std::string&) {
        if (!s.api) return Reply::fail(unavailable_text("begin_microsoft_login"));
        auto config = runtime::call_api(*s.runtime, s.api, "GET", "/auth/config", std::nullopt);
        if (!config) return Reply::fail(config.error().message());
        const json::Value* microsoft = config->is_object() ? config->find("microsoft") : nullptr;
        const bool offered = microsoft != nullptr && microsoft->as_bool() != nullptr && *microsoft->as_bool();
        if (!offered) return Reply::fail(std::string(kNoMicrosoftSignIn));
        auto answer = runtime::call_api(*s.runtime, s.api, "POST", "/v1/desktop/login", login_body(true));
        if (!answer) return Reply::fail(answer.error().message());
        const std::string* id = login_id(*answer);
        if (id == nullptr) return Reply::fail(std::string(kMissingLoginId));
        if (!launch::hex_digits(*id, 64)) return Reply::fail(std::string(kInvalidLoginId));
        const std::string server = *s.runtime->server_url.lock();
        std::string url = server + "/auth/microsoft/viewer?login=" + *id;
        // Without a listener the code can still come back as a sign-in link.
        if (s.start_sign_in_listener) {
            if (auto port = s.start_sign_in_listener(server, *id)) url += "&port=" + std::to_string(*port);
        }
        return open_page(s, url, std::move(*answer));
    });

    d.set_handler(Command::sign_out, [&s](Args&, const std::string&) {
        bool revoked = false;
        if (s.api) revoked = runtime::call_api(*s.runtime, s.api, "POST", "/v1/identity/logout", json::Object{}).has_value();
        static constexpr std::string_view kStored[] = {"removed", "blocked", "kept"};
        json::Value answer = json::Object{};
        answer["revoked"] = revoked;
        answer["stored"] = std::string(kStored[s.runtime->clear_sign_in()]);
        return Reply::ok(std::move(answer));
    });
}

}  // namespace velmora::desktop

#include "desktop/commands/host_commands.hpp"

#include "desktop/pellwin/enrollment.hpp"
#include "desktop/pellwin/pellwin_start.hpp"
#include "engine/json/json.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop {
namespace {

Reply answered(Result<json::Value> r) { return r ? Reply::ok(std::move(*r)) : Reply::fail(r.error().message()); }

}  // namespace

void install_host_commands(Dispatcher& d, pellwin::HostServices& s) {
    d.set_handler(Command::stop_host, [&s](Args&, const std::string&) {
        pellwin::stop_host(*s.runtime);
        return Reply::ok();
    });
    d.set_handler(Command::resume_host, [&s](Args&, const std::string&) { return answered(pellwin::resume_host(s)); });
    d.set_async_handler(Command::enroll_host, [&s](Args a, std::string) -> boost::asio::awaitable<Reply> {
        std::string text = json::to_text(a.json("invitation"));
        auto invitation = pellwin::read_invitation(text);
        secure_wipe(text.data(), text.capacity());
        if (!invitation) co_return Reply::fail(invalid_args("invitation", "enroll_host", invitation.error().message()));
        co_return answered(co_await pellwin::enroll_host(s, std::move(*invitation)));
    });
    d.set_async_handler(Command::start_pellwin, [&s](Args, std::string) -> boost::asio::awaitable<Reply> {
        co_return answered(co_await pellwin::start_pellwin_session(s));
    });
}

}  // namespace velmora::desktop

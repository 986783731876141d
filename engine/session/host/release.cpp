#include "engine/session/host/release.hpp"

#include "engine/session/host/async.hpp"

namespace velmora::session::host {

asio::awaitable<void> release_viewer_input(HostDesktop& desktop, HeldInputList& list, const HeldInputRecord& record) {
    ViewerRelease release = release_input_of(list, record);
    for (Command& event : release.commands) {
        auto op = desktop.request(std::move(event), release.screen);
        auto answer = co_await std::move(op);
        co_await async::throw_if_cancelled();
        (void)answer;
    }
}

asio::awaitable<void> release_all_input(HostDesktop& desktop, HeldInputList& list) {
    auto events = release_all_held_input(list);
    for (auto& [event, screen] : events) {
        auto op = desktop.request(std::move(event), screen);
        auto answer = co_await std::move(op);
        co_await async::throw_if_cancelled();
        (void)answer;
    }
}

}  // namespace velmora::session::host

#include "host/commands/run_result.hpp"

namespace velmora::commands {

boost::asio::awaitable<std::size_t> post_run_result(const daemon::HostApi& api, std::string result_path,
                                                    json::Value body, CommandTimings timings, Sleep sleep) {
    for (std::size_t attempt = 0;; ++attempt) {
        auto answer = co_await api.post_json(result_path, body);
        if (answer && answer->first < 500 && answer->first != 429) co_return attempt + 1;
        if (attempt == timings.result_delays.size()) co_return attempt + 1;
        co_await sleep(timings.result_delays[attempt]);
    }
}

}  // namespace velmora::commands

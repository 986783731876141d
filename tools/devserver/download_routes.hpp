#pragma once
// The setup downloads under /downloads/ as far as the programs probe them: a HEAD request for a
// download's name answers whether the server offers it, with the status and the Content-Type
// published for that name (none: no Content-Type), and 404 for any other name. The release
// downloads under /downloads/updates/ and /downloads/releases/ are not these.

#include <map>
#include <optional>
#include <string>

#include "engine/core/guarded.hpp"
#include "tools/devserver/router.hpp"

namespace velmora::devserver {

struct DownloadOffer {
    unsigned status = 200;
    std::optional<std::string> content_type = std::string("application/octet-stream");
};

class DownloadRoutes {
public:
    // `name` is the path below /downloads/ as the request writes it.
    void offer(std::string name, DownloadOffer offer);
    void withdraw(const std::string& name);

    // Whether the request is a probe of a setup download.
    static bool wants(const Request& request);
    // Answers it; the connection ends afterwards. The status it answered (0: none).
    asio::awaitable<unsigned> serve(Stream& stream, const Request& request);

private:
    Guarded<std::map<std::string, DownloadOffer, std::less<>>> offers_;
};

}  // namespace velmora::devserver

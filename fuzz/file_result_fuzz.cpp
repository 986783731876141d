// The Host's fileResult answers, one JSON value a line, through the Viewer's readers of what the
// transfers take apart: the reply's value or error, the upload's start (transferId, offset), the
// verified download's sha256 and size, the made folder's path, and a listing page as the
// clipboard receive walks it. No crash, every failure with a text, every accepted member exactly
// what the answer held, and no listed name that leads out of the folder it is received into.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "desktop/clipboard_transfer/names.hpp"
#include "desktop/clipboard_transfer/receive.hpp"
#include "desktop/transfers/file_requests.hpp"
#include "desktop/transfers/transfers.hpp"
#include "engine/files/client/upload.hpp"
#include "engine/files/file_names.hpp"
#include "engine/json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    using namespace velmora::desktop;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        auto message = json::from_text<json::Value>(line);
        if (!message) continue;
        files::client::Reply reply = files::client::reply_result(*message);
        if (!reply) {
            if (reply.error().error.message().empty()) std::abort();
            continue;
        }
        const json::Value& value = *reply;
        if (auto start = files::client::read_upload_start(value)) {
            if (*value.find("transferId")->as_string() != start->transfer_id) std::abort();
            if (value.find("offset")->as_u64() != start->offset) std::abort();
        } else if (start.error().message().empty()) {
            std::abort();
        }
        if (auto verified = transfers::read_verified(value)) {
            if (*value.find("sha256")->as_string() != verified->first) std::abort();
            if (value.find("size")->as_u64() != verified->second) std::abort();
        } else if (verified.error().message() != "Missing verified hash" &&
                   verified.error().message() != "Missing verified size") {
            std::abort();
        }
        const clipboard_transfer::RemotePage page = clipboard_transfer::read_remote_page(value, "R:\\asked");
        const json::Value* listed = value.find("entries");
        const json::Array* entries = listed != nullptr ? listed->as_array() : nullptr;
        if (page.entries.size() > (entries != nullptr ? entries->size() : 0)) std::abort();
        const json::Value* shown = value.find("path");
        if (page.path != (shown != nullptr && shown->as_string() ? *shown->as_string() : std::string("R:\\asked")))
            std::abort();
        for (const clipboard_transfer::RemoteEntry& e : page.entries) {
            if (!files::storage::is_valid_file_name(e.name)) std::abort();
            if ((std::filesystem::path("/received") / e.name).parent_path() != "/received") std::abort();
            if (!clipboard_transfer::remote_join(page.path, e.name).ends_with(e.name)) std::abort();
        }
        if (auto made = transfers::read_made_folder(value)) {
            if (*value.find("path")->as_string() != *made) std::abort();
        } else if (made.error().message() != "The remote PC did not say where it made the folder") {
            std::abort();
        }
    }
    return 0;
}

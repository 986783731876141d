#include "desktop/clipboard_transfer/checks.hpp"

#include <filesystem>

#include "desktop/clipboard_transfer/names.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/utf8.hpp"
#include "engine/files/client/transfer.hpp"

namespace velmora::desktop::clipboard_transfer {

Status check_file_clipboard(runtime::Runtime& rt, const std::string& session_id, std::uint32_t required,
                            bool folders) {
    std::uint32_t granted = 0;
    {
        auto control = rt.session_controls.lock()->find(session_id);
        if (!control) return std::unexpected(popout::session_has_ended());
        granted = control->current_permissions;
    }
    session::HostFeatures features;
    {
        auto sessions = rt.viewer_sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) features = it->second.features;
    }
    if (!features.clipboard_files) return fail(std::string(kUpdateForFiles));
    if (folders && !features.clipboard_folders) return fail(std::string(kUpdateForFolders));
    if ((granted & required) != required) return fail(std::string(kNotAllowed));
    return {};
}

Status check_formats_clipboard(runtime::Runtime& rt, const std::string& session_id, std::uint32_t required) {
    bool formats = false;
    {
        auto sessions = rt.viewer_sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) formats = it->second.features.clipboard_formats;
    }
    if (!formats) return fail(std::string(kUpdateForFormats));
    return check_file_clipboard(rt, session_id, required, false);
}

boost::asio::awaitable<Result<std::string>> upload_clipboard_file(transfers::TransferServices& services,
                                                                  std::string session_id, std::string local) {
    const std::string name = std::filesystem::path(local).filename().native();
    std::size_t scalars = 0;
    if (name.empty() || !utf8::count(name, scalars)) co_return fail("Invalid file name");
    for (unsigned n = 1; n <= kRemoteNameCandidates; ++n) {
        std::string asked = numbered_name(name, n);
        auto sending = transfers::upload_file_checked(services, std::nullopt, asked, session_id, local);
        Result<json::Value> sent = co_await std::move(sending);
        if (sent) {
            if (const std::string* stored = files::client::text_member(*sent, "name")) co_return *stored;
            co_return asked;
        }
        if (sent.error().message().find("Destination exists") == std::string::npos) co_return fail(std::move(sent.error()));
    }
    co_return fail(name + ": too many files of this name in the remote folder");
}

}  // namespace velmora::desktop::clipboard_transfer

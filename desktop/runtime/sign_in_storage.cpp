#include "desktop/runtime/sign_in_storage.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "engine/core/fd.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/json/value.hpp"
#include "engine/paths/paths.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::desktop::runtime {
namespace {

// Writes the marker and flushes it and its folder to disk; false when it was not written.
// Overwrites a string member of a value built here (so not const underneath) before it is released.
void wipe_member(json::Value& v, std::string_view key) {
    if (json::Object* o = v.as_object()) {
        if (auto it = o->find(key); it != o->end() && it->second.is_string()) {
            auto& text = const_cast<std::string&>(*it->second.as_string());
            secure_wipe(text.data(), text.size());
        }
    }
}

bool write_marker(const std::filesystem::path& marker) {
    if (!marker.has_parent_path()) return false;
    std::error_code ec;
    std::filesystem::create_directories(marker.parent_path(), ec);
    Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return false;
    std::string_view rest = kSignedOutMarker;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd.get()) != 0) return false;
    Fd dir(::open(marker.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return true;
}

}  // namespace

std::filesystem::path signed_out_marker(const std::filesystem::path& saved) {
    std::filesystem::path marker = saved;
    marker.replace_extension(".signed-out");
    return marker;
}

int Runtime::clear_sign_in() {
    etag_cache.lock()->clear();
    sign_in_token.lock()->wipe();
    session_controls.lock()->clear();
    const std::optional<std::string> saved = *saved_sign_in.lock();
    if (!saved) return 0;
    const bool marked = write_marker(signed_out_marker(*saved));
    std::error_code ec;
    std::filesystem::remove(*saved, ec);
    if (!ec) return 0;
    return marked ? 1 : 2;
}

Status save_sign_in(Runtime& rt, secure_store::KeyStore& keys, std::string_view server, const SecretBytes& token) {
    const std::optional<std::string> saved = *rt.saved_sign_in.lock();
    if (!saved) return fail("Sign-in storage unavailable");
    const std::filesystem::path path = *saved;
    if (!path.has_parent_path()) return fail("Invalid sign-in storage");
    json::Value record = json::Object{};
    record["server"] = std::string(server);
    record["token"] = std::string(token.view());
    std::string text = json::to_text(record);  // members in name order: "server", then "token"
    wipe_member(record, "token");
    auto sealed = secure_store::protect(keys, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
    secure_wipe(text.data(), text.size());
    if (!sealed) return fail(sealed.error());
    std::error_code ec;
    paths::create_private_folders(path.parent_path(), ec);
    std::filesystem::path pending = path;
    pending.replace_extension(".pending");
    // Sealed, yet owner-only: other accounts need not see that a sign-in exists, or when it was made.
    if (!crash_report::write_new_file_synced(pending, *sealed)) return fail("Could not write the saved sign-in");
    std::filesystem::rename(pending, path, ec);
    if (ec) {
        std::filesystem::remove(pending, ec);
        return fail("Could not save the sign-in");
    }
    std::filesystem::remove(signed_out_marker(path), ec);
    *rt.sign_in_token.lock() = token;
    return {};
}

Status restore_sign_in(Runtime& rt, secure_store::KeyStore& keys) {
    const std::optional<std::string> saved = *rt.saved_sign_in.lock();
    if (!saved) return fail("No saved sign-in");
    std::error_code ec;
    const bool marked = std::filesystem::exists(signed_out_marker(*saved), ec);
    if (ec || marked) return fail("No saved sign-in");
    std::ifstream in(*saved, std::ios::binary);
    if (!in) return fail("No saved sign-in");
    std::vector<std::uint8_t> bytes(kMaxSavedSignIn + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxSavedSignIn) return fail("Saved sign-in too large");
    auto plain = secure_store::unprotect(keys, bytes);
    if (!plain) return fail(plain.error());
    auto record = json::read<json::Value>(plain->view());
    if (!record) return fail(record.error());
    const json::Object* o = record->as_object();
    const json::Value* server = record->find("server");
    const json::Value* token = record->find("token");
    if (o == nullptr || o->size() != 2 || server == nullptr || token == nullptr || !server->is_string() ||
        !token->is_string() || !transport::parse_server_origin(*server->as_string()) ||
        token->as_string()->size() != kSignInTokenSize) {
        wipe_member(*record, "token");
        return fail("Invalid saved sign-in");
    }
    *rt.server_url.lock() = *server->as_string();
    *rt.sign_in_token.lock() = SecretBytes(std::string_view(*token->as_string()));
    wipe_member(*record, "token");
    return {};
}

void start_with_saved_sign_in(Runtime& rt, secure_store::KeyStore& keys) {
    auto data = paths::local_app_data();
    if (!data || data->empty()) return;
    *rt.saved_sign_in.lock() = (*data / "viewer.dpapi").string();
    (void)restore_sign_in(rt, keys);
}

}  // namespace velmora::desktop::runtime

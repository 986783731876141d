#include "engine/grants/used_grant_file.hpp"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::json {

bool Codec<grants::UsedGrant>::read(Parser& p, grants::UsedGrant& out) {
    const int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c != '[') return p.invalid_type(expecting);
    if (!p.enter()) return false;
    p.bump();
    TextArray src(p);
    bool has = false;
    if (!src.next(has)) return false;
    if (!has) return p.fail_value(invalid_length_text(0, expecting));
    if (!Codec<std::string>::read(p, out.session_id) || !src.next(has)) return false;
    if (!has) return p.fail_value(invalid_length_text(1, expecting));
    if (!Codec<std::uint64_t>::read(p, out.expiry) || !src.finish(2)) return false;
    p.leave();
    return true;
}

void Codec<grants::UsedGrant>::write(Writer& w, const grants::UsedGrant& v) {
    w.begin_array();
    w.string(v.session_id);
    w.unsigned_integer(v.expiry);
    w.end_array();
}

}  // namespace velmora::json

namespace velmora::grants {
namespace {

// The largest file read back; a record of 10,000 grants is far smaller.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

Result<std::vector<std::uint8_t>> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::unexpected(Error::platform("Could not read " + path.string(), ec.value()));
    if (size > kMaxFileSize) return std::unexpected(Error::platform("Could not read " + path.string(), EFBIG));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())) ||
        in.peek() != std::ifstream::traits_type::eof()) {
        return std::unexpected(Error::platform("Could not read " + path.string(), EIO));
    }
    return bytes;
}

}  // namespace

ReplayRecord replay_record_of(const ReplayGuard& guard) {
    UsedGrantList list = guard.used_grant_list();
    // A guard holds at most kReplayCapacity grants, so only the ones the
    // watermark has already passed are left out.
    std::erase_if(list.entries, [&](const UsedGrant& e) { return e.expiry <= list.watermark; });
    return ReplayRecord{kReplayRecordVersion, guard.host_id(), guard.host_key(), list.watermark,
                        std::move(list.entries)};
}

Result<ReplayRecord> parse_replay_record(std::string_view text) {
    auto record = json::read<ReplayRecord>(text);
    if (!record) return fail("Unreadable replay record", std::move(record.error()));
    return record;
}

Status save_used_grants(secure_store::KeyStore& keys, const std::filesystem::path& path, const ReplayGuard& guard) {
    const std::string text = json::to_text(replay_record_of(guard));
    auto sealed = secure_store::protect(
        keys, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
    if (!sealed) return fail(std::move(sealed.error()));

    std::error_code ec;
    if (path.has_parent_path()) {
        // The sealed record is nobody else's business, its folder included.
        paths::create_private_folders(path.parent_path(), ec);
        if (ec) {
            return std::unexpected(
                Error::platform("Could not create the folder " + path.parent_path().string(), ec.value()));
        }
    }
    std::filesystem::path temporary = path;
    temporary.replace_extension("tmp");
    if (auto written = crash_report::write_new_file_synced(temporary, *sealed); !written) return written;
    if (auto moved = crash_report::rename_synced(temporary, path); !moved)
        return fail("Could not replace the used-grant file", std::move(moved.error()));
    return {};
}

LoadOutcome load_used_grants(secure_store::KeyStore& keys, const std::filesystem::path& path, ReplayGuard& guard,
                             std::uint64_t now) {
    const auto refuse_earlier = [&](Error why) {
        guard.raise_watermark(saturating_add(now, kRestartMargin));
        return LoadOutcome{false, std::move(why)};
    };
    auto sealed = read_file(path);
    if (!sealed) return refuse_earlier(std::move(sealed.error()));
    auto plain = secure_store::unprotect(keys, *sealed);
    if (!plain) return refuse_earlier(std::move(plain.error()));
    auto record = parse_replay_record(plain->view());
    if (!record) return refuse_earlier(std::move(record.error()));
    if (record->version != kReplayRecordVersion) {
        return refuse_earlier(Error("Unsupported replay record version " + std::to_string(record->version)));
    }
    // A record of another identity is no evidence about this one's grants, so
    // it is treated like a damaged one rather than as an empty history.
    if (record->host_id != guard.host_id() || record->host_key != guard.host_key()) {
        return refuse_earlier(Error("The replay record belongs to another Host identity"));
    }
    guard.restore(record->watermark, record->used);
    return LoadOutcome{true, std::nullopt};
}

}  // namespace velmora::grants

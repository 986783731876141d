/*
 * Keeps crash reports as sealed files, one for each fingerprint, in a folder per program. Storing
 * a report again raises the count of the file already there; a mutex covers that whole load, merge
 * and replace. load_pending_reports first moves plain ".json" reports into the sealed form, then
 * deletes what is unreadable or too old and lists the rest. A file's name and content are tied:
 * load_report accepts a record only under its own fingerprint.
 */
#include "engine/crash_report/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>

#include "engine/core/stable_sort.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"
#include "engine/session/clock.hpp"

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

// File names of reports are exactly 16 hexadecimal digits before the extension. As no dot or slash
// passes, an id checked here cannot lead out of the folder when it is put into a path.
bool is_hex_id(std::string_view id) {
    return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// The whole content of a plain file of at most kMaxReportFile bytes, not
// followed through a link.
std::optional<std::string> read_small_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxReportFile)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    // One byte more than allowed is asked for, so that an oversized file shows itself; a shorter
    // file just ends the read early, and gcount tells its real length.
    bytes.resize(kMaxReportFile + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // It may have grown since it was looked at.
    if (bytes.size() > kMaxReportFile) return std::nullopt;
    return bytes;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The caller must hold store_mutex: two stores of the same report at once would both read the old
// count, and one increase would be lost.
std::optional<fs::path> store_locked(secure_store::KeyStore& keys, const fs::path& folder,
                                     const CrashSummary& summary) {
    // Cleaned before the fingerprint is taken, so that the file name is derived from the content
    // that is written.
    const CrashSummary clean = sanitize_summary(summary);
    const std::string id = fingerprint(clean);
    const fs::path target = folder / (id + ".dat");
    std::error_code ec;
    paths::create_private_folders(folder, ec);
    if (ec) return std::nullopt;

    CrashSummary record;
    if (auto stored = load_report(keys, target)) {
        record = std::move(*stored);
        record.last_seen = std::max(record.last_seen, clean.last_seen);
        // Added in 64 bits and capped: 4294967290 and 10 give 4294967295 instead of wrapping to 4.
        // A count of 0 still adds 1.
        const std::uint64_t sum = std::uint64_t{record.count} + std::max<std::uint32_t>(clean.count, 1);
        record.count = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    } else {
        // The limit holds for new files only; in a full folder a report already there is still
        // counted up.
        if (stored_report_files(folder).size() >= kMaxReportFiles) return std::nullopt;
        record = clean;
    }
    const std::string text = write_summary(record);
    if (text.size() > kMaxReportText) return std::nullopt;
    auto sealed = secure_store::protect(keys, as_bytes(text), false);
    // A larger file would be refused by read_small_file later on.
    if (!sealed || sealed->size() > kMaxReportFile) return std::nullopt;
    const fs::path temporary = folder / ("." + id + "." + std::to_string(::getpid()) + ".tmp");
    if (!write_new_file_synced(temporary, *sealed)) return std::nullopt;
    // Within one folder the rename swaps the file in a single step, so a reader finds either the
    // old report or the new one. The temporary name ends in ".tmp" and is therefore never listed
    // as a report.
    fs::rename(temporary, target, ec);
    if (ec) return std::nullopt;
    return target;
}

}  // namespace

std::optional<fs::path> report_dir(std::string_view program) {
    auto base = paths::local_app_data();
    if (!base || base->empty() || !base->is_absolute()) return std::nullopt;
    return *base / "crash-reports" / std::string(program);
}

std::optional<fs::path> store_report(secure_store::KeyStore& keys, const fs::path& folder,
                                     const CrashSummary& summary) {
    std::lock_guard lock(store_mutex());
    return store_locked(keys, folder, summary);
}

// For callers that must not wait: nothing is stored when another store holds the mutex, and the
// result then looks the same as that of a refused report.
std::optional<fs::path> try_store_report(secure_store::KeyStore& keys, const fs::path& folder,
                                         const CrashSummary& summary) {
    std::unique_lock lock(store_mutex(), std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return store_locked(keys, folder, summary);
}

// Takes no lock, because store_locked calls it with the mutex already held.
std::optional<CrashSummary> load_report(secure_store::KeyStore& keys, const fs::path& path) {
    const auto sealed = read_small_file(path);
    if (!sealed) return std::nullopt;
    const auto plain = secure_store::unprotect(keys, as_bytes(*sealed));
    if (!plain) return std::nullopt;
    auto record = read_summary(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    // store_locked changes the count and last_seen under an unchanged name, so fingerprint must
    // not depend on either, or a merged report would fail here.
    if (!record || path.stem().string() != fingerprint(*record)) return std::nullopt;
    return std::move(*record);
}

std::vector<StoredReport> load_pending_reports(secure_store::KeyStore& keys, const fs::path& folder,
                                               const Clock& clock) {
    std::error_code ec;
    for (const fs::path& plain : list_files_with_extension(folder, "json")) {
        const auto text = read_small_file(plain);
        std::optional<CrashSummary> record;
        if (text) {
            if (auto read = read_summary(*text)) record = std::move(*read);
        }
        // Removed before it is stored, because ".json" files count towards kMaxReportFiles too: in
        // a full folder the file would otherwise block its own sealed copy.
        fs::remove(plain, ec);
        if (record) store_report(keys, folder, *record);
    }
    const std::uint64_t now = session::unix_now(clock);
    // Kept from wrapping below zero when the clock shows less than the lifetime; the cutoff 0 then
    // keeps every readable report.
    const std::uint64_t cutoff = now > kReportLifetime ? now - kReportLifetime : 0;
    std::vector<StoredReport> out;
    for (const fs::path& path : stored_report_files(folder)) {
        auto record = load_report(keys, path);
        if (record && record->last_seen >= cutoff)
            out.push_back({path.stem().string(), path, sanitize_summary(std::move(*record))});
        else
            fs::remove(path, ec);
    }
    // Oldest first, equal times in the listing's order.
    stable_sort_by(out, [](const StoredReport& a, const StoredReport& b) {
        return a.summary.first_seen < b.summary.first_seen;
    });
    // Drops the newest from the list only; their files stay and can be listed once older ones are
    // gone.
    if (out.size() > kMaxListedReports) out.resize(kMaxListedReports);
    return out;
}

void remove_report(const fs::path& folder, std::string_view id) {
    if (!is_hex_id(id)) return;
    std::error_code ec;
    fs::remove(folder / (std::string(id) + ".dat"), ec);
    fs::remove(folder / (std::string(id) + ".json"), ec);
}

// `extension` comes without its dot. A folder that is missing or cannot be opened gives an empty
// list, and an error on the way ends the walk with what was found so far.
std::vector<fs::path> list_files_with_extension(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;
        if (std::string_view(name).substr(dot + 1) != extension) continue;
        if (!is_hex_id(std::string_view(name).substr(0, dot))) continue;
        out.push_back(it->path());
    }
    return out;
}

std::vector<fs::path> stored_report_files(const fs::path& folder) {
    std::vector<fs::path> out = list_files_with_extension(folder, "dat");
    std::vector<fs::path> plain = list_files_with_extension(folder, "json");
    out.insert(out.end(), std::make_move_iterator(plain.begin()), std::make_move_iterator(plain.end()));
    return out;
}

}  // namespace velmora::crash_report

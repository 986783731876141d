/*
 * Keeps the paths of dropped files on the native side and gives the window only their names and a
 * token. accept_drop checks a drop and stores its paths with a fresh token, the window and the
 * time; emit_files_dropped sends the resulting report to that window. approved_drop later trades
 * the token for the paths. There is one record for all windows, so a newly accepted drop replaces
 * an unclaimed one.
 */
#include "desktop/windows/dropped_files.hpp"

#include <cmath>

#include "engine/core/secret.hpp"
#include "engine/core/utf8.hpp"
#include "engine/transport/keys.hpp"

namespace velmora::desktop {

Result<std::vector<std::filesystem::path>> approved_drop(DroppedFiles& dropped, std::string_view window,
                                                         std::string_view token,
                                                         std::chrono::steady_clock::time_point now) {
    auto record = dropped.record.lock();
    if (!*record || (*record)->window != window) return fail(std::string(kDropAgain));
    const DroppedRecord& r = **record;
    // A refused claim leaves the record in place, so a wrong token does not use up the drop. An
    // age equal to the lifetime already counts as expired.
    if (!constant_time_equal(std::string_view(r.token), token) || now - r.dropped_at >= kDropApprovalLifetime) {
        return fail(std::string(kDropExpired));
    }
    // The paths must be moved out before the reset destroys them. The reset makes the token work
    // once.
    std::vector<std::filesystem::path> paths = std::move((*record)->paths);
    record->reset();
    return paths;
}

namespace dropped_files {

std::optional<std::string> file_name_of(const std::filesystem::path& path) {
    // "/a/b/" and "/a/b/." name b, as "/a/b" does; "/", "" and "/a/.." name nothing.
    std::string text = path.native();
    // "/a/b/./" shrinks to "/a/b/." and then "/a/b". The size test keeps "/" whole, while "/."
    // becomes empty.
    for (;;) {
        if (text.size() > 1 && text.ends_with('/')) {
            text.pop_back();
        } else if (text.ends_with("/.")) {
            text.resize(text.size() - 2);
        } else {
            break;
        }
    }
    const std::string name = std::filesystem::path(text).filename().native();
    if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
    return utf8::sanitized(name);
}

void emit_files_dropped(WindowActions& actions, const DropReport& report) {
    // JSON has no NaN or infinity, so such a coordinate is sent as null.
    auto coordinate = [](double v) { return std::isfinite(v) ? json::Value(v) : json::Value(nullptr); };
    json::Value v = json::Object{};
    if (report.error) {
        v["error"] = *report.error;
    } else {
        v["token"] = report.token;
        json::Array names;
        for (const std::string& n : report.names) names.emplace_back(n);
        v["names"] = json::Value(std::move(names));
    }
    v["x"] = coordinate(report.x);
    v["y"] = coordinate(report.y);
    v["window"] = report.window;
    actions.emit(report.window, "files-dropped", v);
}

DropReport accept_drop(DroppedFiles& dropped, const std::string& window, const std::vector<std::filesystem::path>& paths,
                       double x, double y, std::chrono::steady_clock::time_point now) {
    DropReport report{window, x, y, std::nullopt, {}, {}};
    if (paths.empty() || paths.size() > kMaxDroppedFiles) {
        report.error = "Drop between 1 and 32 files";
        return report;
    }
    std::string token;
    {
        // Only the public half is wanted; the private key is wiped as it goes.
        auto pair = transport::generate_static_keypair();
        if (!pair) {
            report.error = pair.error().message();
            return report;
        }
        token = std::move(pair->public_key);
    }
    // One path without a name refuses the whole drop, before the stored record is touched.
    for (const auto& p : paths) {
        auto name = file_name_of(p);
        if (!name) {
            report.error = "Invalid file";
            report.names.clear();
            return report;
        }
        report.names.push_back(std::move(*name));
    }
    *dropped.record.lock() = DroppedRecord{token, paths, now, window};
    // Moved only now, since the record above needed its own copy.
    report.token = std::move(token);
    return report;
}

}  // namespace dropped_files

}  // namespace velmora::desktop

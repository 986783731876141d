#include "engine/session/audit_text.hpp"

#include <cinttypes>
#include <cstdio>

#include "engine/core/utf8.hpp"
#include "engine/retry/calendar.hpp"

namespace velmora::session {
namespace {

std::string_view text_member(const json::Value* object, std::string_view member, std::string_view otherwise) {
    const json::Value* found = object != nullptr ? object->find(member) : nullptr;
    const std::string* text = found != nullptr ? found->as_string() : nullptr;
    return text != nullptr ? std::string_view(*text) : otherwise;
}

void append_joined(std::string& out, const std::vector<std::string_view>& folders,
                   const std::vector<std::string_view>& files) {
    bool first = true;
    const auto separate = [&] {
        if (!first) out += ", ";
        first = false;
    };
    for (std::string_view folder : folders) {
        separate();
        out.append(folder).push_back('\\');
    }
    for (std::string_view file : files) {
        separate();
        out.append(file);
    }
}

}  // namespace

std::string clean_audit_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() < kAuditTextLimit ? text.size() : kAuditTextLimit);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size() && chars < kAuditTextLimit; ++chars) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (utf8::is_control(c))
            out.push_back('?');
        else
            utf8::append(out, text.substr(start, at - start), c);
    }
    return out;
}

std::string describe_transfer_folder(std::optional<std::string_view> folder, std::string_view name) {
    std::string path;
    if (!folder || folder->empty()) {
        path = kTransferFolderText;
    } else if (folder->front() == '/') {
        std::string_view trimmed = *folder;
        while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
        path.reserve(trimmed.size() + 1 + name.size());
        path.append(trimmed).append("/").append(name);
        return clean_audit_text(path);
    } else {
        path = *folder;
        for (char& c : path) {
            if (c == '/') c = '\\';
        }
        if (path.back() == '\\') path.pop_back();
    }
    path.append("\\").append(name);
    return clean_audit_text(path);
}

std::vector<std::string_view> collect_names(const json::Value* array) {
    std::vector<std::string_view> names;
    const json::Array* items = array != nullptr ? array->as_array() : nullptr;
    if (items == nullptr) return names;
    for (const json::Value& item : *items) {
        const json::Value* name = item.find("name");
        if (const std::string* text = name != nullptr ? name->as_string() : nullptr) names.emplace_back(*text);
    }
    return names;
}

std::vector<std::string> names_under_key(const json::Value& object, std::string_view member) {
    const std::vector<std::string_view> views = collect_names(object.find(member));
    return {views.begin(), views.end()};
}

std::string clipboard_read_audit_text(const json::Value& answer, ClipboardReadKind kind) {
    if (const json::Value* image = answer.find("image")) {
        return "Picture clipboard: host to viewer (" + std::string(text_member(image, "name", "")) + ")";
    }
    if (const json::Value* bundle = answer.find("bundle")) {
        return "Clipboard: host to viewer, " + std::string(text_member(bundle, "kinds", "formats")) + " (" +
               std::string(text_member(bundle, "name", "")) + ")";
    }
    const std::vector<std::string_view> files = collect_names(answer.find("files"));
    const std::vector<std::string_view> folders = collect_names(answer.find("folders"));
    if (files.empty() && folders.empty()) return "Text clipboard: host to viewer";
    std::string out = "File clipboard: host to viewer, " + std::to_string(files.size()) + " file(s)";
    if (kind == ClipboardReadKind::formats || !folders.empty())
        out += " and " + std::to_string(folders.size()) + " folder(s)";
    out += ": ";
    append_joined(out, folders, files);
    return out;
}

std::string recording_notice(bool on, bool reports_progress, std::uint64_t pc_time,
                             const std::optional<RecordingProgress>& progress) {
    const std::string time = format_utc(pc_time);
    if (on) {
        std::string out = "The technician's Viewer is recording this session, sealed to the organisation's recording "
                          "key (PC time " + time;
        if (!reports_progress) out += "; this Viewer does not report its recording progress";
        return out + ")";
    }
    std::string out = "The technician's Viewer stopped recording (PC time " + time;
    if (progress) {
        out += "; the PC sent " + std::to_string(progress->frames) + " frames, " + std::to_string(progress->bytes) +
               " bytes while it recorded";
        if (progress->viewer_bytes)
            out += "; the Viewer reported " + std::to_string(*progress->viewer_bytes) + " bytes written";
    }
    return out + ")";
}

std::string format_utc(std::uint64_t seconds) {
    const auto days = static_cast<std::int64_t>(seconds / 86400);
    const std::uint64_t of_day = seconds % 86400;
    const retry::CivilDate date = retry::civil_from_days(days);
    char text[48];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ", date.year, date.month, date.day,
                  static_cast<unsigned>(of_day / 3600), static_cast<unsigned>(of_day / 60 % 60),
                  static_cast<unsigned>(of_day % 60));
    return text;
}

}  // namespace velmora::session

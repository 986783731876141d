#include "engine/recording/keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/core/fd.hpp"
#include "engine/json/value.hpp"
#include "engine/json/writer.hpp"
#include "engine/paths/paths.hpp"
#include "engine/recording/format.hpp"

namespace velmora::recording {
namespace {

constexpr std::string_view kFileName = "recording-keys.json";

const std::string* string_member(const json::Value& v, std::string_view name) {
    const json::Value* m = v.find(name);
    return m == nullptr ? nullptr : m->as_string();
}

}  // namespace

RecordingSettings settings_from_answers(const json::Value& recording, const json::Value& me,
                                        std::string_view server_url) {
    RecordingSettings s;
    if (const std::string* mode = string_member(recording, "mode")) s.mode = *mode;
    if (const std::string* text = string_member(recording, "publicKey")) {
        if (auto key = parse_recording_key(*text)) s.public_key = *key;
    }
    const json::Value* managed = recording.find("managed");
    s.managed = managed != nullptr && managed->as_bool() != nullptr && *managed->as_bool();
    while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
    s.key_id = std::string(server_url) + "|";
    if (const std::string* tenant = string_member(me, "tenantId")) s.key_id += *tenant;
    return s;
}

std::vector<std::string> private_keys_from_answer(const json::Value& answer) {
    std::vector<std::string> keys;
    const json::Value* list = answer.find("keys");
    if (list == nullptr || list->as_array() == nullptr) return keys;
    for (const json::Value& item : *list->as_array()) {
        if (const std::string* s = item.as_string()) keys.push_back(*s);
    }
    return keys;
}

Result<std::filesystem::path> accepted_keys_path() {
    auto folder = paths::local_app_data();
    if (!folder) return fail("unknown path");
    return *folder / kFileName;
}

Result<Pins> read_accepted_keys(const std::filesystem::path& path) {
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return Pins{};
        return fail_errno("Cannot read " + path.string());
    }
    std::string text(kMaxAcceptedKeysFile + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Cannot read " + path.string());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxAcceptedKeysFile) return fail("The recording keys you accepted are too large to read");
    text.resize(got);
    auto pins = json::from_text<Pins>(text);
    if (!pins) return fail("The recording keys you accepted (" + path.string() + ") could not be read");
    return std::move(*pins);
}

std::string accepted_keys_text(const Pins& pins) {
    std::string out = "{\n  \"keys\": ";
    if (pins.keys.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        bool first = true;
        for (const auto& [id, fingerprint] : pins.keys) {
            if (!first) out += ",\n";
            first = false;
            out += "    ";
            json::append_quoted(out, id);
            out += ": ";
            json::append_quoted(out, fingerprint);
        }
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

Status save_accepted_keys(const std::filesystem::path& path, const Pins& pins) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::platform("Cannot create " + path.parent_path().string(), ec.value()));
    std::filesystem::path pending = path;
    pending.replace_extension("pending");
    const std::string text = accepted_keys_text(pins);
    {
        const Fd file(::open(pending.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file) return fail_errno("Cannot write " + pending.string());
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(file.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail_errno("Cannot write " + pending.string());
            done += static_cast<std::size_t>(n);
        }
    }
    if (::rename(pending.c_str(), path.c_str()) != 0) return fail_errno("Cannot replace " + path.string());
    return {};
}

Result<KeyCheck> check_accepted_key(const std::filesystem::path& path, Pins& pins, const RecordingSettings& settings,
                                    std::string_view fingerprint) {
    auto it = pins.keys.find(settings.key_id);
    if (it == pins.keys.end()) return KeyCheck{NotAccepted{}};
    if (it->second == fingerprint) return KeyCheck{Accepted{}};
    if (!settings.managed) return KeyCheck{Changed{it->second}};
    it->second = std::string(fingerprint);
    if (auto r = save_accepted_keys(path, pins); !r) return fail(std::move(r.error()));
    return KeyCheck{Accepted{}};
}

std::string key_changed_message(std::string_view old_fingerprint, std::string_view new_fingerprint) {
    return "Your organisation's recording key has changed (it was " + std::string(old_fingerprint) +
           ", it is now " + std::string(new_fingerprint) +
           "). Nothing is recorded until you accept the new key under Recordings; check it with your administrator "
           "first";
}

}  // namespace velmora::recording

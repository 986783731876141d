/*
 * Carries a recording from its start to its playback. A start passes the key gate, creates the
 * file and installs a recorder under the session id, and the append and stop commands then reach
 * that recorder by the same id. Decrypting and playing work on the files in the recordings folder,
 * with a typed key or with keys fetched from the server. All handlers share one RecordingServices
 * object, and every failure ends as a reply with its text.
 */
#include "desktop/commands/recording_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "desktop/recording/decrypt.hpp"
#include "desktop/recording/folder.hpp"
#include "desktop/recording/session_check.hpp"
#include "desktop/runtime/header_text.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/secret.hpp"
#include "engine/core/first_characters.hpp"
#include "engine/core/utf8.hpp"
#include "engine/recording/format.hpp"
#include "engine/recording/recorder.hpp"

namespace velmora::desktop {
namespace {

// A system call's failure shows the system's own words; every other error is its message.
Reply answer_error(const Error& e) { return Reply::fail(e.code() ? e.chain() : e.message()); }

// Callers get a string of their own, so nothing they do later depends on the lock taken here.
std::string server_of(runtime::Runtime& rt) { return *rt.server_url.lock(); }

// The session id of an "x-session" header: only tabs and visible ASCII.
std::optional<std::string> session_header(const RawBody& body) {
    // The lookup uses the lower-case name. A missing header and one with other characters both
    // give nothing, which the append command answers as a missing session.
    auto it = body.headers.find("x-session");
    if (it == body.headers.end() || !runtime::is_header_text(it->second)) return std::nullopt;
    return it->second;
}

// The organisation's recording key once it passes the gate: recording on, a usable key, and that
// key accepted (the first key seen for a server and tenant is accepted as it is).
Result<crypto::X25519PublicKey> pass_key_gate(const RecordingServices& s) {
    auto settings = fetch_settings(s);
    if (!settings) return fail(std::move(settings.error()));
    if (settings->mode == "off") return fail("Recording is turned off for your organisation");
    if (!settings->public_key) return fail("Your organisation's recording key is not usable");
    // Keys are compared and stored by fingerprint, filed under the key id the server gives.
    const std::string print = recording::key_fingerprint(*settings->public_key);
    auto path = s.keys_path();
    if (!path) return fail(std::move(path.error()));
    auto pins = recording::read_accepted_keys(*path);
    if (!pins) return fail(std::move(pins.error()));
    auto check = recording::check_accepted_key(*path, *pins, *settings, print);
    if (!check) return fail(std::move(check.error()));
    // The first key is written to disk before it is used. If saving fails, the start is refused,
    // so no recording is made with a key that was not remembered.
    if (std::holds_alternative<recording::NotAccepted>(*check)) {
        pins->keys[settings->key_id] = print;
        if (auto saved = recording::save_accepted_keys(*path, *pins); !saved) return fail(std::move(saved.error()));
    } else if (const auto* changed = std::get_if<recording::Changed>(&*check)) {
        return fail(recording::key_changed_message(changed->accepted, print));
    }
    return *settings->public_key;
}

// The caller must have reserved the session id and must cancel that reservation when this fails.
// The steps run from the key gate to the file to the recorder, so a refused key leaves nothing on
// disk.
Result<std::string> start_recording(const RecordingServices& s, const std::string& id, const std::string& host) {
    auto key = pass_key_gate(s);
    if (!key) return fail(std::move(key.error()));

    std::string technician;
    // The name is a detail of the header only: when the request fails or holds no text name, it
    // stays empty and the recording still starts.
    if (auto me = runtime::call_api(*s.runtime, s.api, "GET", "/v1/me", std::nullopt)) {
        if (const json::Value* name = me->find("name"); name != nullptr && name->as_string() != nullptr)
            technician = *name->as_string();
    }
    // The clock is read once, so the file name and the header carry the same start time.
    const std::uint64_t started = s.now();
    const std::string name = recording_file_name(started, host, id);
    auto folder = s.folder();
    if (!folder) return fail(std::move(folder.error()));
    const std::filesystem::path path = *folder / name;
    // O_EXCL makes an existing name an error instead of overwriting it, as could happen with two
    // starts in the same second for the same host and the same beginning of the id. The mode gives
    // access to the owner alone, and O_CLOEXEC keeps the descriptor out of programs started later.
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file) return fail_errno("Cannot create " + path.string());

    const recording::Header header{id, technician, utf8::first_characters(host, kMaxHeaderHost), started,
                                   std::string(recording::kMedia)};
    auto recorder = recording::Recorder::create(std::move(file), *key, header);
    // A start that fails leaves no file of its own behind.
    const auto remove_file = [&path] {
        // A failed removal is ignored, so the caller still sees the error that stopped the start.
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    };
    if (!recorder) {
        remove_file();
        return fail(std::move(recorder.error()));
    }
    // Reserving and installing are separate steps with server requests in between, so the session
    // can end meanwhile. The finished recorder is then refused and its file removed.
    if (!s.recordings->install(id, std::move(*recorder))) {
        remove_file();
        return fail(popout::session_has_ended());
    }
    return name;
}

// Reads the settings for the page and, when a fingerprint is passed in `accept`, first stores it
// as the accepted one.
Reply settings_command(const RecordingServices& s, const std::optional<std::string>& accept) {
    auto settings = fetch_settings(s);
    if (!settings) return answer_error(settings.error());
    // Without a usable key the mode is reported as "off" whatever the server says, and the
    // fingerprint fields are left out.
    if (!settings->public_key) return Reply::ok(json::object({{"mode", "off"}}));
    const std::string print = recording::key_fingerprint(*settings->public_key);
    auto path = s.keys_path();
    if (!path) return answer_error(path.error());
    auto pins = recording::read_accepted_keys(*path);
    if (!pins) return answer_error(pins.error());
    if (accept) {
        // The fingerprint the user agreed to must equal the one just fetched. If the server's key
        // changed between showing and accepting, nothing is stored.
        if (*accept != print) return Reply::fail("The recording key changed again; check the new one");
        pins->keys[settings->key_id] = print;
        if (auto saved = recording::save_accepted_keys(*path, *pins); !saved) return answer_error(saved.error());
    }
    // The check runs after the saving above, so an acceptance already counts in this reply.
    auto check = recording::check_accepted_key(*path, *pins, *settings, print);
    if (!check) return answer_error(check.error());
    const auto* changed = std::get_if<recording::Changed>(&*check);
    // A key not seen before is reported with keyChanged false and is not stored here;
    // pass_key_gate does that at the first start. The folder is added only when it can be found.
    json::Value reply = json::object({{"mode", settings->mode},
                                      {"fingerprint", print},
                                      {"keyChanged", changed != nullptr},
                                      {"acceptedFingerprint", changed ? json::Value(changed->accepted) : json::Value()}});
    // Where this PC keeps the recordings, for the page to name the real folder.
    if (auto folder = s.folder()) reply["folder"] = folder->string();
    return Reply::ok(std::move(reply));
}

// Wipes the key texts it holds when the command ends, whatever its outcome.
struct KeyTexts {
    std::vector<std::string> keys;
    ~KeyTexts() {
        // Wiping the capacity, not just the length, also reaches characters left behind by a
        // longer earlier text.
        for (std::string& k : keys) secure_wipe(k.data(), k.capacity());
    }
};

// The typed key, trimmed, becomes the one candidate when there is one; the typed text is wiped.
bool take_typed_key(std::optional<std::string>& typed, KeyTexts& candidates) {
    // A named empty string keeps both branches of the choice references, so the view below points
    // at the typed text itself and not at a temporary copy that would be gone.
    static const std::string kNone;
    const std::string_view trimmed = utf8::trim_white_space(typed ? *typed : kNone);
    const bool key_given = !trimmed.empty();
    // The view points into the typed text, so the key must be copied out before the wipe. Typed "
    // abc " gives the candidate "abc"; blanks alone count as no key.
    if (key_given) candidates.keys.emplace_back(trimmed);
    if (typed) secure_wipe(typed->data(), typed->capacity());
    return key_given;
}

// What the server knows of the recorded stretch, as "check"; only a recording a key opened has one.
void add_check(const RecordingServices& s, json::Value& description, const recording::RecordingSpan& span) {
    // The check is worked out from the description before it is added to it. A description that is
    // not an object stays unchanged.
    json::Value check = recordings::check_against_session(*s.runtime, s.api, description, span);
    if (json::Object* d = description.as_object()) (*d)["check"] = std::move(check);
}

Reply decrypt_command(const RecordingServices& s, const std::string& name, std::optional<std::string>& typed) {
    KeyTexts candidates;
    // This comes before every check, so the typed text is wiped even when the command is refused.
    const bool key_given = take_typed_key(typed, candidates);
    // The name first: nothing is asked of the server for a name that is no recording's.
    if (!recordings::is_recording_name(name)) return Reply::fail("Choose a recording from the list");
    // The server is asked only when no key was typed. Unlike in play_command, a failure to get the
    // keys ends the command, as nothing can be decrypted without one.
    if (!key_given) {
        auto keys = fetch_private_keys(s, name);
        if (!keys) return answer_error(keys.error());
        candidates.keys = std::move(*keys);
    }
    auto folder = s.folder();
    if (!folder) return answer_error(folder.error());
    auto decrypted = recordings::decrypt_recording_to_file(*folder / name, candidates.keys, key_given);
    if (!decrypted) return answer_error(decrypted.error());
    add_check(s, decrypted->description, decrypted->span);
    return Reply::ok(std::move(decrypted->description));
}

// Opens a decrypted copy of the recording for the player; playing never decrypts. The copy is
// the first one unless `copy` names another, and it must be a file of the folder itself, not a
// link out of it. A key that opens the recording adds its details and its check.
Reply play_command(const RecordingServices& s, const std::string& window, const std::string& name,
                   const std::optional<std::string>& copy, std::optional<std::string>& typed) {
    namespace fs = std::filesystem;
    KeyTexts candidates;
    // As in decrypt_command, the typed text is taken and wiped before the first refusal can
    // return.
    const bool key_given = take_typed_key(typed, candidates);
    if (window != "main") return Reply::fail("Recordings play only in the main window");
    auto folder = s.folder();
    if (!folder) return answer_error(folder.error());
    auto video_name = recordings::video_name(name, copy);
    if (!video_name) return answer_error(video_name.error());
    const fs::path recording = *folder / name;
    std::error_code ec;
    if (!fs::is_regular_file(recording, ec)) return Reply::fail("Choose a recording from the list");
    // Resolving follows links and needs the file to exist, so an error here mostly means that no
    // decrypted copy has been made yet.
    const fs::path video = fs::canonical(*folder / *video_name, ec);
    if (ec) return Reply::fail("Open this recording as video first");
    // The folder is resolved too, because it may itself be reached through a link. If it links to
    // /data/rec, the copy resolves to /data/rec/name, and its parent equals only the resolved
    // folder.
    const fs::path own_folder = fs::canonical(*folder, ec);
    if (ec) return Reply::fail(ec.message());
    if (video.parent_path() != own_folder || !fs::is_regular_file(video, ec))
        return Reply::fail("Open this recording as video first");

    // The server's keys only add the details: without them the copy still plays.
    if (!key_given)
        if (auto keys = fetch_private_keys(s, name)) candidates.keys = std::move(*keys);
    // The answer starts empty and stays so when no key is at hand or the server's keys do not open
    // the recording. Only a typed key that fails is an error, since the user expects it to work.
    json::Value answer = json::object({});
    if (!candidates.keys.empty()) {
        if (auto opened = recording::open_recording_for_playback(recording, candidates.keys)) {
            answer = std::move(opened->description);
            add_check(s, answer, opened->span);
        } else if (key_given) {
            return Reply::fail("This key does not open this recording");
        }
    }
    // The two lines below dereference the object pointer, so a description of another kind is
    // replaced by an empty object first.
    if (!answer.is_object()) answer = json::object({});
    (*answer.as_object())["url"] = s.player->open(video);
    (*answer.as_object())["output"] = (*folder / *video_name).string();
    return Reply::ok(std::move(answer));
}

}  // namespace

// The runtime is kept as a plain pointer and must outlive the services. The player is not listed
// and so comes from its default initialiser, a new one for each call.
RecordingServices program_recording_services(runtime::Runtime& rt, runtime::ApiTransport api,
                                             std::shared_ptr<recordings::Recordings> recordings) {
    return RecordingServices{&rt, std::move(api), std::move(recordings),
                             [] { return recordings::recordings_folder(); },
                             [] { return recording::accepted_keys_path(); }, [] { return recording::now_seconds(); }};
}

// Both answers are needed, and a failure of either request ends the fetch. The server address goes
// in as well, as accepted keys are kept per server and tenant.
Result<recording::RecordingSettings> fetch_settings(const RecordingServices& s) {
    auto settings = runtime::call_api(*s.runtime, s.api, "GET", "/v1/remote/recording", std::nullopt);
    if (!settings) return fail(std::move(settings.error()));
    auto me = runtime::call_api(*s.runtime, s.api, "GET", "/v1/me", std::nullopt);
    if (!me) return fail(std::move(me.error()));
    return recording::settings_from_answers(*settings, *me, server_of(*s.runtime));
}

Result<std::vector<std::string>> fetch_private_keys(const RecordingServices& s, std::string_view name) {
    auto keys = runtime::call_api(*s.runtime, s.api, "POST", "/v1/remote/recording/keys",
                                  json::Value(json::object({{"recording", std::string(name)}})));
    if (!keys) return fail(std::move(keys.error()));
    return recording::private_keys_from_answer(*keys);
}

// The time is in UTC: 1700000000 gives the stamp "20231114-221320".
std::string recording_file_name(std::uint64_t seconds, std::string_view host, std::string_view session_id) {
    const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
    // Splits the time into whole days for the date and the rest for the clock: 1700000000 is 19675
    // days and 80000 seconds, which is 22:13:20.
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02u%02u-%02d%02d%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    // The id is cut after name_part has converted it, so the eight characters are those of the
    // converted text; a shorter id is used whole.
    return std::string(stamp) + "-" + recordings::name_part(host) + "-" + recordings::name_part(session_id).substr(0, 8) +
           "." + std::string(recording::kExtension);
}

// The handlers keep a pointer to the services, which must therefore stay in place for as long as
// commands can arrive.
void install_recording_commands(Dispatcher& d, const RecordingServices& services) {
    const RecordingServices* s = &services;
    d.set_handler(Command::recording_start, [s](Args& a, const std::string& window) {
        const std::string& id = a.text("id");
        if (auto ok = popout::check_session_window(*s->runtime, window, id); !ok) return answer_error(ok.error());
        // Reserved before anything is created, so a second start of the session creates nothing.
        if (!s->recordings->reserve(id)) return Reply::fail(std::string(recordings::kAlreadyRecorded));
        auto started = start_recording(*s, id, a.text("host"));
        if (!started) {
            // Gives the reservation back, so that a later start of the same session is not refused
            // as already recorded.
            s->recordings->cancel(id);
            return answer_error(started.error());
        }
        return Reply::ok(*started);
    });
    d.set_handler(Command::recording_append, [s](Args& a, const std::string& window) {
        // The body carries the recorded bytes themselves, so the session id travels in a header
        // and is checked against the window before the bytes are looked at.
        const RawBody& body = a.body("body");
        const auto id = session_header(body);
        if (!id) return Reply::fail("Missing session");
        if (!popout::window_serves_session(window, *id)) return Reply::fail("This window does not show that session");
        if (body.json) return Reply::fail("Expected recorded bytes");
        // Exactly 32 MiB, 33554432 bytes, still passes; one byte more is refused before it reaches
        // the recorder.
        if (body.bytes.size() > kMaxRecordedChunk) return Reply::fail("Recorded chunk too large");
        auto total = s->recordings->append(*id, body.bytes);
        if (!total) return answer_error(total.error());
        return Reply::ok(static_cast<unsigned long long>(*total));
    });
    d.set_handler(Command::recording_stop, [s](Args& a, const std::string& window) {
        const std::string& id = a.text("id");
        if (!popout::window_serves_session(window, id)) return Reply::fail("This window does not show that session");
        if (auto stopped = s->recordings->stop(id); !stopped) return answer_error(stopped.error());
        return Reply::ok();
    });
    d.set_handler(Command::recording_settings,
                  [s](Args& a, const std::string&) { return settings_command(*s, a.optional_text("accept")); });
    d.set_handler(Command::recording_decrypt, [s](Args& a, const std::string&) {
        // The key is read before the arguments' own text is wiped, as the other order would read
        // wiped text. The string taken here is wiped later by take_typed_key.
        std::optional<std::string> typed = a.optional_text("privateKey");
        if (a.has("privateKey")) {
            std::string& held = a.text_mut("privateKey");
            secure_wipe(held.data(), held.capacity());
        }
        return decrypt_command(*s, a.text("name"), typed);
    });
    d.set_handler(Command::recording_play, [s](Args& a, const std::string& window) {
        std::optional<std::string> typed = a.optional_text("privateKey");
        if (a.has("privateKey")) {
            // Works as in the decrypt handler: this wipes the text held by the arguments, and
            // play_command deals with the one passed on.
            std::string& held = a.text_mut("privateKey");
            secure_wipe(held.data(), held.capacity());
        }
        return play_command(*s, window, a.text("name"), a.optional_text("copy"), typed);
    });
    d.set_handler(Command::recording_play_end, [s](Args&, const std::string& window) {
        // Only the window that plays ends playback.
        if (window == "main") s->player->end();
        return Reply::ok();
    });
    d.set_handler(Command::recordings_list, [s](Args&, const std::string&) {
        auto folder = s->folder();
        if (!folder) return answer_error(folder.error());
        // The current time goes in with the folder, so the listing uses the same clock as the
        // start times.
        auto list = recordings::list_recordings(*folder, s->now());
        if (!list) return answer_error(list.error());
        return Reply::ok(std::move(*list));
    });
}

}  // namespace velmora::desktop

/*
 * Walks the systemd journal backwards from its end and collects the entries of priority 0 to 3
 * that belong to the requested log. The matches are added before the seek, so the library filters
 * by priority, while journal_log_of sorts each remaining entry by its fields. Field values are
 * views into the journal's memory and are copied into the event before the next step.
 */
#include "platform/journal/journal_reader.hpp"

#include <systemd/sd-journal.h>

#include <charconv>
#include <memory>
#include <string_view>

namespace velmora::platform {
namespace {

struct JournalCloser {
    void operator()(sd_journal* j) const noexcept { sd_journal_close(j); }
};
using Journal = std::unique_ptr<sd_journal, JournalCloser>;

// A field's value ("NAME=value" without the name), nothing when the entry has none.
std::optional<std::string_view> field(sd_journal* j, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (sd_journal_get_data(j, name, &data, &length) < 0) return std::nullopt;
    const std::string_view all(static_cast<const char*>(data), length);
    const auto equals = all.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    return all.substr(equals + 1);
}

}  // namespace

JournalLog journal_log_of(std::string_view transport, std::string_view system_unit, std::string_view user_unit,
                          std::string_view identifier) {
    if (transport == "kernel" || transport == "audit") return JournalLog::system;
    // Checked before the units, so that these entries stay in the application log even when a
    // system unit wrote them.
    if (identifier == "Velmora") return JournalLog::application;
    if (!system_unit.empty() && user_unit.empty() && !system_unit.starts_with("user@") &&
        !system_unit.starts_with("session-")) {
        return JournalLog::system;
    }
    return JournalLog::application;
}

Result<std::vector<JournalEvent>> read_journal_errors(JournalLog log, std::uint32_t count,
                                                      const std::filesystem::path& directory) {
    sd_journal* raw = nullptr;
    const int r = directory.empty() ? sd_journal_open(&raw, SD_JOURNAL_LOCAL_ONLY)
                                    : sd_journal_open_directory(&raw, directory.c_str(), 0);
    if (r < 0) return fail(Error::platform("The event log could not be opened", -r));
    const Journal journal(raw);
    // Matches of one field are alternatives.
    for (const char* match : {"PRIORITY=0", "PRIORITY=1", "PRIORITY=2", "PRIORITY=3"}) {
        if (const int m = sd_journal_add_match(raw, match, 0); m < 0) {
            return fail(Error::platform("The event log could not be queried", -m));
        }
    }
    if (const int s = sd_journal_seek_tail(raw); s < 0) {
        return fail(Error::platform("The event log could not be queried", -s));
    }
    std::vector<JournalEvent> out;
    // Entries of the other log do not count, and a count of 0 ends before the first step.
    while (out.size() < count && sd_journal_previous(raw) > 0) {
        const auto identifier = field(raw, "SYSLOG_IDENTIFIER");
        if (journal_log_of(field(raw, "_TRANSPORT").value_or(""), field(raw, "_SYSTEMD_UNIT").value_or(""),
                           field(raw, "_SYSTEMD_USER_UNIT").value_or(""), identifier.value_or("")) != log) {
            continue;
        }
        JournalEvent event;
        std::uint64_t usec = 0;
        if (sd_journal_get_realtime_usec(raw, &usec) >= 0) event.realtime_usec = usec;
        const auto priority = field(raw, "PRIORITY");
        // The matches admit one digit, 0 to 3, so the first character is the value: '2' - '0' is
        // 2.
        event.priority = priority && !priority->empty() ? (*priority)[0] - '0' : 3;
        if (identifier && !identifier->empty()) {
            event.provider = std::string(*identifier);
        } else if (auto comm = field(raw, "_COMM")) {
            event.provider = std::string(*comm);
        }
        if (auto id = field(raw, "VELMORA_EVENT_ID")) {
            std::uint32_t n = 0;
            const auto [end, ec] = std::from_chars(id->data(), id->data() + id->size(), n);
            // The whole field must be a number that fits 32 bits; 12x or an empty value leaves the
            // id unset.
            if (ec == std::errc() && end == id->data() + id->size()) event.event_id = n;
        }
        if (auto message = field(raw, "MESSAGE")) event.message = std::string(*message);
        out.push_back(std::move(event));
    }
    return out;
}

}  // namespace velmora::platform

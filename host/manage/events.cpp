#include "host/manage/events.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::manage {

json::Value event_row(const platform::JournalEvent& event) {
    std::size_t scalars = 0;
    const std::string source = utf8::count(event.provider, scalars) ? display_text(event.provider, 200) : "";
    json::Value message;
    if (event.message) {
        const std::string text = utf8::sanitized(*event.message);
        message = display_text(utf8::trim_white_space(text), 1000);
    }
    const std::uint64_t seconds = event.realtime_usec / 1'000'000;
    return json::object({{"id", event.event_id && *event.event_id <= 0xFFFF ? json::Value(*event.event_id)
                                                                              : json::Value()},
                         {"level", event.priority <= 2 ? "critical" : "error"},
                         {"message", std::move(message)},
                         {"source", source},
                         {"time", seconds > 0 ? json::Value(seconds) : json::Value()}});
}

Result<json::Value> event_list(ManageState& state, std::string_view key, std::uint32_t offset, EventLogName log,
                               std::uint32_t count, const std::filesystem::path& journal_directory) {
    return cached_page(state, key, offset, [&]() -> Result<std::vector<json::Value>> {
        const auto which = log == EventLogName::system ? platform::JournalLog::system : platform::JournalLog::application;
        auto events = platform::read_journal_errors(which, count, journal_directory);
        if (!events) return fail(std::move(events.error()));
        std::vector<json::Value> rows;
        rows.reserve(events->size());
        for (const platform::JournalEvent& e : *events) rows.push_back(event_row(e));
        return rows;
    });
}

}  // namespace velmora::manage

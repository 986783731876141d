#pragma once
// An event log in a file, for tests and for running without a journal: each event is appended
// as one entry of the journal's export format (its fields, then an empty line).
// Only ever chosen explicitly; it is never a fallback for a missing journal.

#include <filesystem>

#include "engine/audit/event_log.hpp"

namespace velmora::platform {

class FileEventLog final : public audit::EventLog {
public:
    explicit FileEventLog(std::filesystem::path path) : path_(std::move(path)) {}

    // Opens the file (created with mode 0600), appends the entry in one write and closes it.
    Status write(const audit::EventRecord& event) override;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace velmora::platform

// The Maintenance service's swap journal and health record read from damaged sealed files in a
// state folder: no crash, nothing read from a seal that was changed, and a whole seal of a
// text reads as exactly what the record's parser makes of that text.
//
// Input: a mode byte, then bytes.
//   mode 0: the bytes are the state file as found (a damaged or foreign file).
//   mode 1: the bytes are the plain text; it is sealed, must read as the parser reads it, and
//           with one byte changed (chosen by the first byte) must not read at all.
// The state files must belong to root: run as another account, the readers stop at their
// file check and only that is exercised.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/fixed_keys.hpp"
#include "host/state/maintenance_records.hpp"

namespace {

using namespace velmora;

void require(bool ok) {
    if (!ok) std::abort();
}

const state::HostStorage& storage() {
    static fuzzing::FixedKeys keys;
    static const state::HostStorage s = [] {
        char folder[] = "/tmp/velmora-maintenance-journal-XXXXXX";
        require(::mkdtemp(folder) != nullptr && ::chmod(folder, 0700) == 0);
        state::HostStorage made;
        made.dir = folder;
        made.services.keys = &keys;
        return made;
    }();
    // The folder goes when the run ends.
    static const struct Cleanup {
        std::filesystem::path folder;
        ~Cleanup() {
            std::error_code ec;
            std::filesystem::remove_all(folder, ec);
        }
    } cleanup{s.dir};
    return s;
}

void put(std::string_view name, std::span<const std::uint8_t> bytes) {
    const std::string path = (storage().dir / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    require(fd >= 0);
    require(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    require(::close(fd) == 0);
}

// Both records from files holding `bytes`.
void read_both(std::span<const std::uint8_t> bytes) {
    put(state::kMaintenanceJournalFile, bytes);
    put(state::kMaintenanceHealthFile, bytes);
    (void)state::read_maintenance_journal(storage());
    (void)state::read_maintenance_health(storage());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        read_both(body);
        return 0;
    }
    static fuzzing::FixedKeys keys;
    auto sealed = secure_store::protect(keys, body, false);
    require(sealed.has_value());
    put(state::kMaintenanceJournalFile, *sealed);
    auto journal = state::read_maintenance_journal(storage());
    if (::geteuid() == 0) {
        const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
        auto parsed = state::deserialize_maintenance_swap(text);
        require(journal.has_value() == parsed.has_value());
        if (parsed) require(journal->has_value() && **journal == *parsed);
    }
    if (sealed->empty()) return 0;
    (*sealed)[data[0] % sealed->size()] ^= 0x01;
    put(state::kMaintenanceJournalFile, *sealed);
    require(!state::read_maintenance_journal(storage()));
    return 0;
}

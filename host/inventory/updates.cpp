#include "host/inventory/updates.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <memory>

#include "host/inventory/text.hpp"
#include "platform/logind/system_bus.hpp"

namespace velmora::inventory {
namespace {

constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";
// PackageKit's filter bit of "none": every package, installed or not.
constexpr std::uint64_t kFilterNone = 1u << 1;
constexpr std::uint32_t kExitSuccess = 1;

struct MessageUnref {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;
struct SlotUnref {
    void operator()(sd_bus_slot* s) const noexcept { sd_bus_slot_unref(s); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct Transaction {
    UpdatesAnswer answer;
    bool done = false;
};

int on_package(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    std::uint32_t info = 0;
    const char* id = nullptr;
    const char* summary = nullptr;
    if (sd_bus_message_read(m, "uss", &info, &id, &summary) < 0) return 0;
    // Only the first titles are kept; the rest are counted.
    if (t->answer.packages.size() < kMaxMissingUpdates)
        t->answer.packages.push_back(OfferedPackage{info, id, summary});
    return 0;
}

int on_finished(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    std::uint32_t exit = 0;
    std::uint32_t runtime = 0;
    if (sd_bus_message_read(m, "uu", &exit, &runtime) >= 0 && exit == kExitSuccess && !t->done)
        t->answer.succeeded = true;
    t->done = true;
    return 0;
}

int on_error(sd_bus_message*, void* data, sd_bus_error*) {
    auto* t = static_cast<Transaction*>(data);
    t->answer.succeeded = false;
    t->done = true;
    return 0;
}

std::uint64_t unix_seconds(const Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// The transaction's answer, or none when PackageKit could not be asked.
std::optional<UpdatesAnswer> ask(const std::string& bus_address, const Clock& clock, std::chrono::seconds limit) {
    auto bus = platform::open_system_bus(bus_address);
    if (!bus) return std::nullopt;
    sd_bus* b = bus->get();
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_call_method(b, kService, "/org/freedesktop/PackageKit", kService, "CreateTransaction", &error, &raw,
                               "");
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    Message reply(raw);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0) return std::nullopt;
    const std::string transaction = path;

    Transaction t;
    Slot package_slot, finished_slot, error_slot;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_match_signal(b, &slot, kService, transaction.c_str(), kTransaction, "Package", on_package, &t) < 0)
        return std::nullopt;
    package_slot.reset(slot);
    if (sd_bus_match_signal(b, &slot, kService, transaction.c_str(), kTransaction, "Finished", on_finished, &t) < 0)
        return std::nullopt;
    finished_slot.reset(slot);
    if (sd_bus_match_signal(b, &slot, kService, transaction.c_str(), kTransaction, "ErrorCode", on_error, &t) < 0)
        return std::nullopt;
    error_slot.reset(slot);

    r = sd_bus_call_method(b, kService, transaction.c_str(), kTransaction, "GetUpdates", &error, nullptr, "t",
                           kFilterNone);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;

    const auto deadline = clock.steady_now() + limit;
    while (!t.done) {
        r = sd_bus_process(b, nullptr);
        if (r < 0) return std::nullopt;
        if (r > 0) continue;
        const auto now = clock.steady_now();
        if (now >= deadline) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        if (sd_bus_wait(b, static_cast<std::uint64_t>(std::min(left, std::chrono::microseconds(1'000'000)).count())) <
            0)
            return std::nullopt;
    }
    return std::move(t.answer);
}

}  // namespace

std::optional<std::string> update_title(std::string_view package_id) {
    const auto first = package_id.find(';');
    const std::string_view name = package_id.substr(0, first);
    std::string title(name);
    if (first != std::string_view::npos) {
        const std::string_view rest = package_id.substr(first + 1);
        const std::string_view version = rest.substr(0, rest.find(';'));
        if (!version.empty()) title += " " + std::string(version);
    }
    return clean_text(title, 300);
}

UpdateStatus read_updates_answer(const UpdatesAnswer& answer, std::uint64_t checked_at) {
    UpdateStatus out;
    out.checked_at = checked_at;
    if (!answer.succeeded) {
        out.status = kStatusUnavailable;
        return out;
    }
    out.status = kStatusOk;
    out.missing = static_cast<std::uint32_t>(std::min<std::size_t>(answer.packages.size(), kMaxMissingUpdates));
    const std::size_t examined = std::min(answer.packages.size(), kMaxUpdateTitles);
    for (std::size_t i = 0; i < examined; ++i)
        if (auto title = update_title(answer.packages[i].package_id)) out.titles.push_back(std::move(*title));
    return out;
}

UpdateStatus windows_updates(const std::string& bus_address, const Clock& clock, std::chrono::seconds limit) {
    auto answer = ask(bus_address, clock, limit);
    return read_updates_answer(answer ? *answer : UpdatesAnswer{}, unix_seconds(clock));
}

UpdateStatus windows_updates() { return windows_updates(std::string()); }

}  // namespace velmora::inventory

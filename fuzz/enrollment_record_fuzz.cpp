// The check of a Host enrolment record before it is saved, on arbitrary JSON: an accepted
// record's text is the record itself, at most 16384 bytes, with a 64-byte "token" and "pellwin"
// false; a refused one leaves no file behind. No crash and nothing held beyond a small multiple
// of the input, however deep or wide the record.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/commands/installed_host_commands.hpp"
#include "engine/json/json.hpp"
#include "fuzz/held_memory.hpp"
#include "fuzz/support/scratch_folder.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto record = json::read<json::Value>(input);
    if (!record) return 0;
    std::optional<Result<std::string>> text;
    {
        fuzzing::HeldMemory held;
        text = desktop::enrollment_file_text(*record);
        fuzzing::check_held(held, size, 48);
    }
    const std::filesystem::path file = fuzzing::scratch_folder("enrollment-fuzz") / "Velmora-enrollment.json";
    if (!*text) {
        if (text->error().message() != desktop::kInvalidEnrollmentFile) std::abort();
        // The command writes only what the check let through.
        if (std::filesystem::exists(file)) std::abort();
        return 0;
    }
    const std::string& accepted = **text;
    if (accepted.size() > desktop::kMaxEnrollmentText || accepted.ends_with('\n')) std::abort();
    const json::Value* token = record->find("token");
    const json::Value* pellwin = record->find("pellwin");
    if (token == nullptr || !token->is_string() || token->as_string()->size() != desktop::kEnrollmentTokenBytes)
        std::abort();
    if (pellwin == nullptr || pellwin->as_bool() == nullptr || *pellwin->as_bool()) std::abort();
    // The file's text reads back as the record it came from.
    auto again = json::read<json::Value>(accepted);
    if (!again || json::to_text(*again) != json::to_text(*record)) std::abort();
    if (!desktop::write_enrollment_file(file, accepted)) std::abort();
    std::filesystem::remove(file);
    return 0;
}

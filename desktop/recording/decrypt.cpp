/*
 * Turns a sealed recording into a playable video beside it. A free copy name is picked first, then
 * the keys are tried one after another against a partial file next to that name, and the first key
 * that opens the recording to its end stops the search. Only then is the partial file renamed, so
 * a video under its final name is a finished one. The description and time span handed back come
 * from the summary of the successful attempt.
 */
#include "desktop/recording/decrypt.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/core/fd.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/recording/recorder.hpp"

namespace velmora::desktop::recordings {
namespace {

std::filesystem::path copy_path(const std::filesystem::path& recording, int n) {
    return recording.parent_path() / video_copy_name(recording.filename().string(), n);
}

// One attempt into the (emptied) partial file.
Result<recording::RecordingSummary> decrypt_with(const std::filesystem::path& recording, Fd file,
                                                 const std::string& key) {
    // The output now owns the descriptor. The sink below refers to this local object, so it must
    // not be used after the function returns.
    recording::BufferedOutput output(std::move(file));
    const recording::MediaSink sink = [&output](std::span<const std::uint8_t> media) { return output.write(media); };
    auto summary = recording::open_recording(recording, key, &sink);
    if (!summary) return summary;
    // The flush has to come before fsync, which covers only bytes already handed to the system,
    // not those still in the buffer.
    if (auto flushed = output.flush(); !flushed) return fail(std::move(flushed.error()));
    // On disk before the rename gives it its name, or a power loss could leave a cut video there.
    if (::fsync(output.fd()) != 0) return fail_errno("Cannot flush the video");
    return summary;
}

}  // namespace

Result<Decrypted> decrypt_recording_to_file(const std::filesystem::path& recording, std::span<const std::string> keys,
                                            bool key_given) {
    std::filesystem::path video;
    // lstat does not follow links, so a dangling link also counts as a taken name. With a.webm and
    // a.2.webm present, the loop ends at n = 3 with a.3.webm.
    for (int n = 1; n <= kMaxVideoCopies && video.empty(); ++n) {
        const std::filesystem::path candidate = copy_path(recording, n);
        struct stat st{};
        if (::lstat(candidate.c_str(), &st) != 0) video = candidate;
    }
    if (video.empty()) return fail("Too many opened copies of this recording; remove some first");
    const std::filesystem::path partial = video.string() + ".partial";

    std::optional<recording::RecordingSummary> opened;
    std::optional<Error> last;
    for (const std::string& key : keys) {
        // Truncating drops whatever the previous key's attempt wrote, and a newly created file is
        // readable by its owner only.
        Fd file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // No other key would fare better.
        if (!file) return fail_errno("Cannot create " + partial.string());
        auto summary = decrypt_with(recording, std::move(file), key);
        if (summary) {
            opened = std::move(*summary);
            break;
        }
        last = std::move(summary.error());
    }
    // An empty key list ends here too; with no attempt there is no last error, so the answer is
    // kNoServerKey even for a typed key.
    if (!opened) {
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        if (key_given && last) return fail(std::move(*last));
        return fail(std::string(kNoServerKey));
    }
    // Into place only when the name is still free: a video that appeared meanwhile is kept.
    if (auto moved = crash_report::rename_synced(partial, video, false); !moved) return fail(std::move(moved.error()));

    json::Value d = recording::describe(*opened);
    d["output"] = video.string();
    return Decrypted{std::move(d), recording::RecordingSpan{opened->header.startedAt, opened->endedAt}};
}

}  // namespace velmora::desktop::recordings

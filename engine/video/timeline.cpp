#include "engine/video/timeline.hpp"

#include "engine/video/frame_header.hpp"

#ifdef VELMORA_DEVELOPMENT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#endif

namespace velmora::video::timeline {

namespace {

#ifdef VELMORA_DEVELOPMENT
constexpr const char* kStageNames[] = {"captured", "encoded", "sent", "received", "handed"};

// The process's file, opened once; -1 when nothing is recorded.
int timeline_file() noexcept {
    static const int fd = [] {
        const char* dir = std::getenv("VELMORA_VIDEO_TIMELINE");
        if (dir == nullptr || *dir == '\0') return -1;
        const std::string path = std::string(dir) + "/video-" + std::to_string(::getpid()) + ".tsv";
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    }();
    return fd;
}
#endif

}  // namespace

bool enabled() noexcept {
#ifdef VELMORA_DEVELOPMENT
    return timeline_file() >= 0;
#else
    return false;
#endif
}

std::optional<std::uint64_t> key_of(std::span<const std::uint8_t> frame) noexcept {
    if (classify_frame(frame) != FrameKind::h264) return std::nullopt;
    return FrameHeader::read(frame)->sample_time_us;
}

void mark_key([[maybe_unused]] Stage stage, [[maybe_unused]] std::uint64_t key,
              [[maybe_unused]] std::chrono::steady_clock::time_point at) noexcept {
#ifdef VELMORA_DEVELOPMENT
    const int fd = timeline_file();
    if (fd < 0) return;
    // The wall clock, which the page and the bench read too; moved back by the stage's age.
    const auto wall = std::chrono::system_clock::now() - (std::chrono::steady_clock::now() - at);
    const long long us = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    char line[96];
    const int n = std::snprintf(line, sizeof line, "%s\t%llu\t%lld\n", kStageNames[static_cast<int>(stage)],
                                static_cast<unsigned long long>(key), us);
    // One short append per line: the lines of several threads never interleave.
    if (n > 0) [[maybe_unused]] auto written = ::write(fd, line, static_cast<std::size_t>(n));
#endif
}

void mark(Stage stage, std::span<const std::uint8_t> frame, std::chrono::steady_clock::time_point at) noexcept {
    if (!enabled()) return;
    if (auto key = key_of(frame)) mark_key(stage, *key, at);
}

}  // namespace velmora::video::timeline

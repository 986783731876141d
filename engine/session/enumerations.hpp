#pragma once
// Small enumerations of the session protocol, carried as exactly these JSON strings.

#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace velmora::session {

// Picture-quality preset of the video streams.
enum class VideoQuality : std::uint8_t { Auto, Smooth, Sharp };
constexpr std::array<std::string_view, 3> json_enum_names(std::type_identity<VideoQuality>) {
    return {"auto", "smooth", "sharp"};
}

// What an annotate command does on the PC's screen.
enum class AnnotationMode : std::uint8_t { Laser, Pen, Clear, Off };
constexpr std::array<std::string_view, 4> json_enum_names(std::type_identity<AnnotationMode>) {
    return {"laser", "pen", "clear", "off"};
}

}  // namespace velmora::session

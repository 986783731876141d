#pragma once
// Generated commands of every variant and every management operation, with
// values that pass the session's checks: letters, characters that need
// escapes, multi-byte and control characters in their texts.

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/command.hpp"

namespace velmora::test {

namespace cmd = session::command;
using session::AnnotationMode;
using session::ToolName;
using session::VideoQuality;

class Gen {
public:
    explicit Gen(std::uint64_t seed) : rng_(seed) {}

    template <class T>
    T in(T lo, T hi) {
        if constexpr (sizeof(T) == 1) {
            return static_cast<T>(std::uniform_int_distribution<int>(lo, hi)(rng_));
        } else {
            return std::uniform_int_distribution<T>(lo, hi)(rng_);
        }
    }
    // Any value of the type, the extremes more often than chance would give them.
    template <class T>
    T any() {
        switch (in(0, 5)) {
            case 0: return std::numeric_limits<T>::min();
            case 1: return std::numeric_limits<T>::max();
            case 2: return T{};
            default: return in(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
        }
    }
    bool flip() { return in(0, 1) == 1; }
    template <class F>
    auto maybe(F make) -> std::optional<decltype(make())> {
        if (flip()) return make();
        return std::nullopt;
    }

    // Up to `max_chars` characters: letters, characters that need escapes,
    // multi-byte characters and, when `controls`, every control character.
    std::string text(std::size_t max_chars, bool controls) {
        static const std::vector<std::string> plain = {"a", "Z", "7", " ", "\"", "\\", "/", "\xc3\xa9", "\xe2\x82\xac",
                                                       "\xf0\x9f\x98\x80", "\xe2\x80\xa8", "\xc2\xa0", "{", "]"};
        std::string out;
        const std::size_t n = in<std::size_t>(0, max_chars);
        for (std::size_t i = 0; i < n; ++i) {
            if (controls && in(0, 5) == 0) {
                const int c = in(0, 34);
                if (c < 32) out.push_back(static_cast<char>(c));
                else if (c == 32) out += "\x7f";
                else out += c == 33 ? "\xc2\x85" : "\xc2\x9f";
            } else {
                out += plain[in<std::size_t>(0, plain.size() - 1)];
            }
        }
        return out;
    }
    std::string nonempty_text(std::size_t max_chars, bool controls) {
        std::string s = text(max_chars, controls);
        return s.empty() ? "x" : s;
    }
    // A valid file name.
    std::string file_name() {
        static const std::vector<std::string> chars = {"a", "B", "3", "-", "_", " ", ".", "\xc3\xa9", "\xe4\xb8\xad"};
        std::string out = "f";
        const std::size_t n = in<std::size_t>(0, 12);
        for (std::size_t i = 0; i < n; ++i) out += chars[in<std::size_t>(0, chars.size() - 1)];
        return out + "z";
    }
    // Compact JSON of any shape, for the members of a management request.
    std::string json_value(int depth = 0) {
        json::Writer w;
        write_value(w, depth);
        return w.take();
    }

private:
    void write_value(json::Writer& w, int depth) {
        switch (in(0, depth < 3 ? 7 : 5)) {
            case 0: w.null(); break;
            case 1: w.boolean(flip()); break;
            case 2: w.unsigned_integer(any<std::uint64_t>()); break;
            case 3: w.signed_integer(in<std::int64_t>(INT64_MIN, -1)); break;
            case 4: w.float_number(static_cast<double>(in(-1000000, 1000000)) / 64.0); break;
            case 5: w.string(text(8, true)); break;
            case 6:
                w.begin_array();
                for (int i = in(0, 3); i > 0; --i) write_value(w, depth + 1);
                w.end_array();
                break;
            default:
                w.begin_object();
                for (int i = in(0, 3); i > 0; --i) {
                    w.key(text(4, true));
                    write_value(w, depth + 1);
                }
                w.end_object();
        }
    }

    std::mt19937_64 rng_;
};

inline std::string request_id(Gen& g) {
    static constexpr std::string_view chars = "abcXYZ019-";
    std::string s;
    for (std::size_t n = g.in<std::size_t>(1, 80); n > 0; --n) s += chars[g.in<std::size_t>(0, chars.size() - 1)];
    return s;
}

// One generator per variant with members; unit variants need none.
template <class V>
V make(Gen&, std::type_identity<V>) {
    static_assert(std::is_empty_v<V>, "a variant with members needs its own generator");
    return V{};
}
inline cmd::Pointer make(Gen& g, std::type_identity<cmd::Pointer>) {
    return {g.any<std::int32_t>(), g.any<std::int32_t>(), g.in<std::uint8_t>(0, 5), g.flip()};
}
inline cmd::Key make(Gen& g, std::type_identity<cmd::Key>) {
    return {g.in<std::uint16_t>(1, 255), g.flip(), g.flip() ? std::uint16_t{0} : g.in<std::uint16_t>(0, 127), g.flip()};
}
inline cmd::Wheel make(Gen& g, std::type_identity<cmd::Wheel>) { return {g.any<std::int32_t>(), g.flip()}; }
inline cmd::Text make(Gen& g, std::type_identity<cmd::Text>) {
    std::string t = g.nonempty_text(200, false);
    if (g.flip()) t += "\t\n\r";
    return {t, g.flip()};
}
inline cmd::SelectScreen make(Gen& g, std::type_identity<cmd::SelectScreen>) { return {g.any<std::uint64_t>()}; }
inline cmd::VideoFormat make(Gen& g, std::type_identity<cmd::VideoFormat>) { return {g.flip()}; }
inline cmd::VideoConfig make(Gen& g, std::type_identity<cmd::VideoConfig>) {
    return {static_cast<VideoQuality>(g.in(0, 2)), g.in<std::uint32_t>(5, 60), g.flip(), g.flip()};
}
inline cmd::Feedback make(Gen& g, std::type_identity<cmd::Feedback>) {
    return {g.any<std::uint64_t>(),         g.in<std::uint32_t>(0, 60000), g.in<std::uint32_t>(0, 100000),
            g.any<std::uint32_t>(),         g.in<std::uint32_t>(0, 100000), g.in<std::uint32_t>(0, 100000),
            g.in<std::uint32_t>(0, 10000), g.in<std::uint32_t>(1, 60000)};
}
inline cmd::ViewScreens make(Gen& g, std::type_identity<cmd::ViewScreens>) {
    std::vector<std::uint8_t> all(16);
    for (std::uint8_t i = 0; i < 16; ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), std::mt19937(g.in(0, 1000)));
    all.resize(g.in<std::size_t>(0, 4));
    return {all};
}
inline cmd::InputScreen make(Gen& g, std::type_identity<cmd::InputScreen>) { return {g.in<std::uint8_t>(0, 15)}; }
inline cmd::ScreenKeyframe make(Gen& g, std::type_identity<cmd::ScreenKeyframe>) { return {g.in<std::uint8_t>(0, 15)}; }
inline cmd::DisplayModes make(Gen& g, std::type_identity<cmd::DisplayModes>) { return {g.in<std::uint8_t>(0, 15)}; }
inline cmd::LayoutSeen make(Gen& g, std::type_identity<cmd::LayoutSeen>) {
    return {g.any<std::uint32_t>(), g.maybe([&] { return g.any<std::uint8_t>(); })};
}
inline std::optional<std::uint32_t> request(Gen& g) {
    return g.maybe([&] { return g.any<std::uint32_t>(); });
}
inline cmd::ClipboardWrite make(Gen& g, std::type_identity<cmd::ClipboardWrite>) { return {g.text(300, true), request(g)}; }
inline cmd::ClipboardImage make(Gen& g, std::type_identity<cmd::ClipboardImage>) {
    return {g.file_name() + (g.flip() ? ".bmp" : ".BmP"), request(g)};
}
inline cmd::ClipboardFiles make(Gen& g, std::type_identity<cmd::ClipboardFiles>) {
    std::vector<std::string> names(g.in<std::size_t>(1, g.flip() ? 100 : 4));
    for (auto& n : names) n = g.file_name();
    return {names, request(g)};
}
inline cmd::ClipboardBundle make(Gen& g, std::type_identity<cmd::ClipboardBundle>) {
    return {"Velmora clipboard " + std::to_string(g.any<std::uint32_t>()) + "-" + std::to_string(g.in(0, 99)) +
                (g.flip() ? ".vlclip" : ".VLClip"),
            request(g)};
}
inline cmd::ClipboardWatch make(Gen& g, std::type_identity<cmd::ClipboardWatch>) { return {g.flip()}; }
inline cmd::Chat make(Gen& g, std::type_identity<cmd::Chat>) { return {g.text(300, true)}; }
inline std::optional<std::string> opt_text(Gen& g) {
    return g.maybe([&] { return g.text(30, true); });
}
inline cmd::FileList make(Gen& g, std::type_identity<cmd::FileList>) { return {g.text(80, true), opt_text(g), opt_text(g)}; }
inline cmd::FileOpen make(Gen& g, std::type_identity<cmd::FileOpen>) {
    return {g.text(80, true), g.text(20, true), opt_text(g)};
}
inline cmd::FileClose make(Gen& g, std::type_identity<cmd::FileClose>) { return {g.text(80, true), g.text(64, true)}; }
inline cmd::FileCancel make(Gen& g, std::type_identity<cmd::FileCancel>) {
    return {g.text(80, true), g.text(64, true), g.flip()};
}
inline cmd::FileMkdir make(Gen& g, std::type_identity<cmd::FileMkdir>) {
    return {g.text(80, true), g.text(20, true), opt_text(g)};
}
inline cmd::FileBegin make(Gen& g, std::type_identity<cmd::FileBegin>) {
    return {g.text(80, true), g.text(20, true), g.any<std::uint64_t>(), g.text(64, true), opt_text(g)};
}
inline cmd::FileWrite make(Gen& g, std::type_identity<cmd::FileWrite>) {
    return {g.text(80, true), g.text(64, true), g.any<std::uint64_t>(), g.text(400, false), std::nullopt};
}
inline cmd::FileFinish make(Gen& g, std::type_identity<cmd::FileFinish>) {
    return {g.text(80, true), g.text(64, true), g.flip()};
}
inline cmd::FileRead make(Gen& g, std::type_identity<cmd::FileRead>) {
    const bool binary = g.flip();
    return {g.text(80, true), g.text(20, true), g.any<std::uint64_t>(), opt_text(g), opt_text(g), g.flip(),
            g.maybe([&] { return g.in<std::uint32_t>(1, binary ? 57344 : 43008); }), binary};
}
inline cmd::RunTool make(Gen& g, std::type_identity<cmd::RunTool>) { return {static_cast<ToolName>(g.in(0, 16))}; }
// A request of any operation whose arguments pass their checks.
inline manage::Request management_request(Gen& g) {
    namespace op = manage::op;
    // Names without backslashes, commas or quotes, so every rule holds.
    auto name = [&g] {
        std::string s = g.nonempty_text(40, false);
        std::erase_if(s, [](char c) { return c == '\\' || c == ',' || c == '"' || c == '/'; });
        return s.empty() ? std::string("n") : s;
    };
    auto path = [&] { return "HKLM\\" + name() + (g.flip() ? "\\" + name() : std::string()); };
    auto run_id = [&g] { return "r" + std::to_string(g.any<std::uint32_t>()); };
    switch (g.in(0, 22)) {
        case 0: return {op::ProcessList{g.any<std::uint32_t>()}};
        case 1: return {op::ProcessEnd{g.in<std::uint32_t>(5, 0xFFFFFFFF), name()}};
        case 2: return {op::ServiceList{g.any<std::uint32_t>()}};
        case 3: return {op::ServiceControl{name(), static_cast<manage::ServiceAction>(g.in(0, 2))}};
        case 4: return {op::AppList{g.any<std::uint32_t>()}};
        case 5: return {op::AppUninstall{(g.flip() ? "u:" : "m64:") + name()}};
        case 6: return {op::PrinterList{}};
        case 7: return {op::PrinterTestPage{name()}};
        case 8: return {op::PrinterClearQueue{name()}};
        case 9: return {op::PrinterSetDefault{name()}};
        case 10: return {op::SpoolerRestart{}};
        case 11: return {op::RegistryList{path(), g.any<std::uint32_t>()}};
        case 12: return {op::RegistryRead{path(), g.text(20, false)}};
        case 13: {
            manage::RegistryValue v;
            switch (g.in(0, 4)) {
                case 0: v = manage::Sz{g.text(40, false)}; break;
                case 1: v = manage::ExpandSz{g.text(40, false)}; break;
                case 2: v = manage::Dword{g.any<std::uint32_t>()}; break;
                case 3: v = manage::Qword{g.any<std::uint64_t>()}; break;
                default: v = manage::MultiSz{{name(), name()}}; break;
            }
            return {op::RegistrySet{path(), g.text(20, false), std::move(v)}};
        }
        case 14: return {op::RegistryDeleteValue{path(), g.text(20, false)}};
        case 15: return {op::RegistryCreateKey{path()}};
        case 16: return {op::RegistryDeleteKey{path()}};
        case 17: return {op::CleanupScan{}};
        case 18: return {op::CleanupRun{static_cast<manage::CleanupTarget>(g.in(0, 3))}};
        case 19:
            return {op::EventList{static_cast<manage::EventLogName>(g.in(0, 1)), g.in<std::uint32_t>(1, 200),
                                  g.any<std::uint32_t>()}};
        case 20:
            return {op::CommandStart{manage::Shell::power_shell, "x" + g.text(100, false), g.in<std::uint32_t>(1, 600),
                                     g.maybe([&] { return g.text(100, false); })}};
        case 21: return {op::CommandOutput{run_id(), g.in<std::uint32_t>(0, 1048576)}};
        default: return {op::CommandCancel{run_id()}};
    }
}
inline cmd::Manage make(Gen& g, std::type_identity<cmd::Manage>) { return {request_id(g), management_request(g)}; }
inline cmd::Privacy make(Gen& g, std::type_identity<cmd::Privacy>) {
    return {g.flip(), g.maybe([&] { return g.text(120, false); })};
}
inline cmd::Recording make(Gen& g, std::type_identity<cmd::Recording>) { return {g.flip(), g.flip()}; }
inline cmd::RecordingProgress make(Gen& g, std::type_identity<cmd::RecordingProgress>) { return {g.any<std::uint64_t>()}; }
inline cmd::Direct make(Gen& g, std::type_identity<cmd::Direct>) {
    std::vector<std::string> candidates(g.in<std::size_t>(1, 8));
    for (auto& c : candidates) {
        const std::string port = std::to_string(g.in<std::uint16_t>(1, 65535));
        if (g.flip()) {
            const int first = g.in(1, 222);
            c = std::to_string(first == 127 ? 128 : first) + "." + std::to_string(g.in(0, 255)) + "." +
                std::to_string(g.in(0, 255)) + "." + std::to_string(g.in(0, 255)) + ":" + port;
        } else {
            c = "[2001:db8::" + std::to_string(g.in(1, 9999)) + (g.flip() ? "%" + std::to_string(g.in(0, 99)) : "") +
                "]:" + port;
        }
    }
    return {candidates};
}
inline cmd::Audio make(Gen& g, std::type_identity<cmd::Audio>) { return {g.flip()}; }
inline cmd::Control make(Gen& g, std::type_identity<cmd::Control>) { return {g.flip()}; }
inline cmd::Annotate make(Gen& g, std::type_identity<cmd::Annotate>) {
    const auto mode = static_cast<AnnotationMode>(g.in(0, 3));
    std::vector<cmd::AnnotationPoint> points;
    if (mode == AnnotationMode::Laser || mode == AnnotationMode::Pen) {
        points.resize(g.in<std::size_t>(1, 64));
        for (auto& p : points) p = {g.any<std::uint16_t>(), g.any<std::uint16_t>()};
    }
    return {mode, g.in<std::uint8_t>(0, 15), points, g.flip() ? 0u : g.any<std::uint32_t>()};
}
inline cmd::Resolution make(Gen& g, std::type_identity<cmd::Resolution>) {
    const std::uint8_t screen = g.in<std::uint8_t>(0, 15);
    switch (g.in(0, 2)) {
        case 0: return {screen, 0, 0};
        case 1: return {screen, g.in<std::uint16_t>(640, 16384), g.in<std::uint16_t>(480, 16384)};
        default: return {screen, g.in<std::uint16_t>(480, 16384), g.in<std::uint16_t>(640, 16384)};
    }
}

// A command of variant I made by its generator.
template <std::size_t I>
session::Command make_command(Gen& g) {
    using V = std::variant_alternative_t<I, cmd::Variant>;
    return session::Command(std::in_place_index<I>, make(g, std::type_identity<V>{}));
}

}  // namespace velmora::test

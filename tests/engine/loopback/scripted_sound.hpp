#pragma once
// A scripted sound system for the sound thread: a playback device that
// delivers a steady level in its mix format at the pace of a manual clock,
// with failures, device changes and pauses switched on from the test's
// timeline. The thread runs on the test's own thread; every sleep of it moves
// the clock, runs what is due, and collects packets and statuses as they come.

#include <chrono>
#include <bit>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/loopback/capture.hpp"

namespace velmora::loopback::test {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

struct SeenStatus {
    std::chrono::milliseconds at;
    SoundStatus status;
};

struct SeenPacket {
    std::chrono::milliseconds at;
    Packet bytes;
};

class ScriptedSound {
public:
    ScriptedSound() : start_(clock.steady_now()), shared(std::make_shared<SoundShared>(clock)) {}

    // The device, as the test sets it at any time.
    std::optional<std::string> default_id = "speakers";  // none: no playback device
    MixFormat format{MixFormat::Encoding::ieee_float, 32, 2, 48000, 8};
    std::optional<Error> open_error;  // creating the enumerator fails
    std::optional<Error> read_error;  // the next drain fails with it, once
    bool invalidate = false;          // the next drain finds the device gone, once
    bool producing = true;            // no data at all while false
    bool silent_flag = false;         // data flagged as silence
    float level = 0.5f;
    std::function<Status()> gate = [] { return Status{}; };
    std::chrono::milliseconds demand_until = 1s;  // the request side asks for sound until then

    // What happened.
    int attempts = 0, starts = 0, stops = 0;
    std::vector<std::chrono::milliseconds> attempt_times;
    std::vector<SeenStatus> statuses;
    std::vector<SeenPacket> packets;

    ManualClock clock;

    // Runs `action` once the clock reaches `at`.
    void at(std::chrono::milliseconds when, std::function<void()> action) {
        timeline_.emplace_back(when, std::move(action));
    }

    std::chrono::milliseconds now() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock.steady_now() - start_);
    }

    // Runs the thread to its end; answers when it ended.
    std::chrono::milliseconds run() {
        capture_thread(shared, [this] { return gate(); }, env());
        collect();
        return now();
    }

    std::vector<SoundStatus> status_list() const {
        std::vector<SoundStatus> out;
        for (const auto& s : statuses) out.push_back(s.status);
        return out;
    }

private:
    Instant start_;

public:
    std::shared_ptr<SoundShared> shared;

    // The scripted devices alone, for a sound thread that runs on a thread of its own and
    // sleeps for real; the device still plays at the pace of `clock`.
    CaptureEnv devices() {
        CaptureEnv e;
        e.open = [this]() -> Result<std::unique_ptr<DeviceEnumerator>> {
            ++attempts;
            attempt_times.push_back(now());
            if (open_error) return fail(*open_error);
            return std::unique_ptr<DeviceEnumerator>(std::make_unique<Enumerator>(*this));
        };
        return e;
    }

private:
    struct Client;
    struct Device;
    struct Enumerator;

    CaptureEnv env() {
        CaptureEnv e = devices();
        e.sleep = [this](std::chrono::milliseconds d) {
            collect();
            clock.advance(d);
            if (now() < demand_until) shared->demand();
            for (auto& [when, action] : timeline_)
                if (action && now() >= when) std::exchange(action, nullptr)();
        };
        return e;
    }

    void collect() {
        if (auto s = shared->take_status()) statuses.push_back({now(), std::move(*s)});
        for (auto& p : shared->take_packets()) packets.push_back({now(), std::move(p)});
    }

    struct Client final : LoopbackClient {
        Client(ScriptedSound& s, MixFormat f) : sound(s), format(f), since(s.clock.steady_now()) {}
        Result<std::uint32_t> next_packet_size() override {
            if (std::exchange(sound.invalidate, false))
                return fail(Error::platform("The device went away", kErrorDeviceInvalidated));
            if (sound.read_error) {
                Error e = *sound.read_error;
                sound.read_error.reset();
                return fail(std::move(e));
            }
            const auto elapsed = std::chrono::duration<double>(sound.clock.steady_now() - since).count();
            const auto due = static_cast<std::uint64_t>(std::floor(elapsed * format.rate));
            if (!sound.producing) delivered = due;  // what plays while paused is lost
            return static_cast<std::uint32_t>(due - delivered);
        }
        Result<CapturedPacket> get_buffer() override {
            const std::uint32_t frames = *next_packet_size();
            buffer.assign(std::size_t{frames} * format.block_align, 0);
            const std::size_t samples = std::size_t{frames} * format.channels;
            for (std::size_t i = 0; i < samples; ++i) {
                if (format.encoding == MixFormat::Encoding::ieee_float) {
                    const auto bits = std::bit_cast<std::uint32_t>(sound.level);
                    for (int b = 0; b < 4; ++b) buffer[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
                } else {  // 16-bit PCM
                    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(sound.level * 32767)));
                    buffer[2 * i] = static_cast<std::uint8_t>(v);
                    buffer[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
            return CapturedPacket{buffer.data(), frames, sound.silent_flag};
        }
        Status release_buffer(std::uint32_t frames) override {
            delivered += frames;
            return {};
        }
        void stop() override { ++sound.stops; }

        ScriptedSound& sound;
        MixFormat format;
        Instant since;
        std::uint64_t delivered = 0;
        std::vector<std::uint8_t> buffer;
    };

    struct Device final : Endpoint {
        Device(ScriptedSound& s, std::string i) : sound(s), name(std::move(i)) {}
        Result<std::string> id() override { return name; }
        Result<MixFormat> mix_format() override { return sound.format; }
        Result<std::unique_ptr<LoopbackClient>> start_loopback(const MixFormat& f, std::chrono::microseconds) override {
            ++sound.starts;
            return std::unique_ptr<LoopbackClient>(std::make_unique<Client>(sound, f));
        }
        ScriptedSound& sound;
        std::string name;
    };

    struct Enumerator final : DeviceEnumerator {
        explicit Enumerator(ScriptedSound& s) : sound(s) {}
        Result<std::unique_ptr<Endpoint>> default_render_endpoint() override {
            if (!sound.default_id) return fail(Error::platform("No playback device", kErrorNotFound));
            return std::unique_ptr<Endpoint>(std::make_unique<Device>(sound, *sound.default_id));
        }
        ScriptedSound& sound;
    };

    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timeline_;
};

}  // namespace velmora::loopback::test

#include "engine/loopback/capture.hpp"

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/audio/encoder.hpp"
#include "engine/core/thread.hpp"

namespace velmora::loopback {

namespace {

using Instant = std::chrono::steady_clock::time_point;

// What one attempt holds open; released in reverse order of opening (as the members are destroyed).
struct Attempt {
    std::unique_ptr<DeviceEnumerator> enumerator;
    std::unique_ptr<Endpoint> device;
    std::unique_ptr<LoopbackClient> client;
    std::optional<std::string> device_id;
    audio::SampleFormat format = audio::SampleFormat::Float32;
    std::size_t channels = 1;

    void release() {
        client.reset();
        device.reset();
        enumerator.reset();
    }
};

template <class T>
Status require(const std::unique_ptr<T>& object) {
    if (object) return {};
    return fail(Error::platform("The sound system answered without its object", kErrorNoInterface));
}

enum class CaptureEnd { stop, restart, failure };

class SoundThread {
public:
    SoundThread(std::shared_ptr<SoundShared> shared, DesktopGate gate, CaptureEnv env)
        : shared_(std::move(shared)), gate_(std::move(gate)), env_(std::move(env)) {}

    void run() {
        for (;;) {
            if (shared_->should_stop()) return;
            if (!gate_open()) {
                shared_->set_status(false, kNotAvailableText);
                return;
            }
            Attempt attempt;
            if (auto started = start(attempt); !started) {
                attempt.release();
                if (!fail_and_wait(started.error())) return;
                continue;
            }
            if (reported_) {
                shared_->set_status(true, "");
                reported_ = false;
            }
            Error failure;
            const CaptureEnd end = capture(attempt, failure);
            if (end == CaptureEnd::stop) return;
            attempt.client->stop();
            attempt.release();
            reported_ = false;
            if (end == CaptureEnd::failure && !fail_and_wait(failure)) return;
        }
    }

private:
    Instant now() const { return shared_->clock().steady_now(); }
    bool gate_open() const { return !gate_ || gate_().has_value(); }
    void sleep(std::chrono::milliseconds d) {
        if (env_.sleep)
            env_.sleep(d);
        else
            std::this_thread::sleep_for(d);
    }

    Status start(Attempt& a) {
        auto enumerator = env_.open();
        if (!enumerator) return fail(std::move(enumerator.error()));
        a.enumerator = std::move(*enumerator);
        if (auto ok = require(a.enumerator); !ok) return ok;

        auto device = a.enumerator->default_render_endpoint();
        if (!device) return fail(std::move(device.error()));
        a.device = std::move(*device);
        if (auto ok = require(a.device); !ok) return ok;
        a.device_id = default_device_id(*a.device);

        auto mix = a.device->mix_format();
        if (!mix) return fail(std::move(mix.error()));
        auto format = decide_format(*mix);
        if (!format) return fail(std::move(format.error()));
        a.format = *format;
        a.channels = mix->channels;

        auto client = a.device->start_loopback(*mix, kDeviceBuffer);
        if (!client) return fail(std::move(client.error()));
        a.client = std::move(*client);
        if (auto ok = require(a.client); !ok) return ok;

        // The encoder outlives restarts: its ADPCM state, sequence and silent count carry on.
        if (!encoder_)
            encoder_.emplace(mix->rate, mix->channels);
        else
            encoder_->reformat(mix->rate, mix->channels);
        return {};
    }

    CaptureEnd capture(Attempt& a, Error& failure) {
        Instant device_check = now();
        Instant last_data = device_check;
        std::vector<Packet> packets;
        // Packets of the pass so far stay queued whatever ends it.
        auto end_pass = [&](CaptureEnd end) {
            shared_->push_packets(std::move(packets));
            return end;
        };
        for (;;) {
            packets.clear();
            sleep(kPassInterval);
            if (shared_->should_stop()) return CaptureEnd::stop;

            if (now() - device_check >= kDeviceCheckInterval) {
                device_check = now();
                // A refusal ends the thread quietly: the next request's thread reports it.
                if (!gate_open()) return CaptureEnd::stop;
                std::optional<std::string> current;
                if (auto device = a.enumerator->default_render_endpoint(); device && *device)
                    current = default_device_id(**device);
                if (current != a.device_id) return CaptureEnd::restart;
            }

            for (;;) {
                auto size = a.client->next_packet_size();
                if (!size) {
                    if (size.error().code() == kErrorDeviceInvalidated) return end_pass(CaptureEnd::restart);
                    failure = std::move(size.error());
                    return end_pass(CaptureEnd::failure);
                }
                if (*size == 0) break;
                auto packet = a.client->get_buffer();
                if (!packet) {
                    failure = std::move(packet.error());
                    return end_pass(CaptureEnd::failure);
                }
                const std::uint32_t frames = packet->frames;
                samples_.clear();
                if (packet->data == nullptr || packet->silent)
                    samples_.assign(std::size_t{frames} * a.channels, 0.0f);
                else
                    audio::append_samples(
                        a.format,
                        {packet->data, std::size_t{frames} * a.channels * audio::bytes_per_sample(a.format)},
                        samples_);
                if (auto released = a.client->release_buffer(frames); !released) {
                    failure = std::move(released.error());
                    return end_pass(CaptureEnd::failure);
                }
                if (frames > 0) last_data = now();
                encoder_->push(samples_, packets);
            }

            if (packets.empty() && now() - last_data >= kDataGap) encoder_->interrupt();
            shared_->push_packets(std::move(packets));
        }
    }

    // Reports the first failure of a streak, then waits before the next
    // attempt; false when the thread is to end instead.
    bool fail_and_wait(const Error& error) {
        if (!reported_) {
            if (error.code() == kErrorNotFound)
                shared_->set_status(false, kNoOutputText);
            else
                shared_->set_status(false, kCaptureFailedText + error.message());
        }
        if (encoder_) encoder_->interrupt();
        const Instant until = now() + kRetryWait;
        while (now() < until) {
            sleep(std::min<std::chrono::milliseconds>(
                kPassInterval, std::chrono::ceil<std::chrono::milliseconds>(until - now())));
            if (shared_->should_stop()) return false;
        }
        if (shared_->should_stop()) return false;
        reported_ = true;
        return true;
    }

    std::shared_ptr<SoundShared> shared_;
    DesktopGate gate_;
    CaptureEnv env_;
    std::optional<audio::SoundEncoder> encoder_;
    std::vector<float> samples_;  // reused for the whole capture
    bool reported_ = false;       // the current failure streak was reported
};

}  // namespace

void capture_thread(std::shared_ptr<SoundShared> shared, DesktopGate gate, CaptureEnv env) {
    {
        SoundThread thread(shared, std::move(gate), std::move(env));
        thread.run();
    }  // the encoder and every device object go first
    shared->finish();
}

Result<std::shared_ptr<SoundShared>> spawn(DesktopGate gate, CaptureEnv env, const Clock& clock) {
    auto shared = std::make_shared<SoundShared>(clock);
    auto started = spawn_named_thread(kThreadName, [shared, gate = std::move(gate), env = std::move(env)]() mutable {
        capture_thread(shared, std::move(gate), std::move(env));
    });
    if (!started) return fail(started.error());
    return shared;
}

}  // namespace velmora::loopback

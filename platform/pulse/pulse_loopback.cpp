#include "platform/pulse/pulse_loopback.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace velmora::platform::pulse {

namespace {

using std::chrono::steady_clock;

// A server that does not answer within this long is taken as failed.
constexpr std::chrono::seconds kAnswerTimeout{5};

class Connection {
public:
    static Result<std::shared_ptr<Connection>> open(const std::string& server) {
        auto c = std::shared_ptr<Connection>(new Connection());
        if (c->loop_ == nullptr) return fail("Could not create the sound server's main loop");
        c->context_ = pa_context_new(pa_mainloop_get_api(c->loop_), "Velmora");
        if (c->context_ == nullptr) return fail("Could not create a sound server connection");
        if (pa_context_connect(c->context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0)
            return fail(c->error("Could not reach the sound server"));
        auto ready = c->run_until([&] { return pa_context_get_state(c->context_) == PA_CONTEXT_READY; },
                                  "Could not reach the sound server");
        if (!ready) return fail(std::move(ready.error()));
        return c;
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (context_ != nullptr) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_ != nullptr) pa_mainloop_free(loop_);
    }

    pa_context* context() const noexcept { return context_; }
    bool good() const noexcept { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

    Error error(const std::string& what) const {
        return Error(what + " (" + pa_strerror(pa_context_errno(context_)) + ")");
    }

    // Runs the main loop until `done` holds; fails when the connection does or the server is silent.
    Status run_until(const std::function<bool()>& done, const std::string& what) {
        const auto deadline = steady_clock::now() + kAnswerTimeout;
        while (!done()) {
            if (!good()) return fail(error(what));
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - steady_clock::now());
            if (left.count() <= 0) return fail(what + " (the sound server did not answer)");
            if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0)
                return fail(what + " (the sound server's main loop failed)");
        }
        return {};
    }

    // Runs `op` to its end.
    Status finish(pa_operation* op, const std::string& what) {
        if (op == nullptr) return fail(error(what));
        auto done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, what);
        pa_operation_unref(op);
        return done;
    }

    // Handles whatever has arrived, without waiting.
    void pump() {
        for (int i = 0; i < 64 && pa_mainloop_iterate(loop_, 0, nullptr) > 0; ++i) {
        }
    }

private:
    Connection() : loop_(pa_mainloop_new()) {}

    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
};

loopback::MixFormat mix_format_of(const pa_sample_spec& spec) {
    loopback::MixFormat f;
    f.channels = spec.channels;
    f.rate = spec.rate;
    f.block_align = static_cast<std::uint16_t>(pa_frame_size(&spec));
    using Encoding = loopback::MixFormat::Encoding;
    switch (spec.format) {
        case PA_SAMPLE_U8: f.encoding = Encoding::pcm; f.bits_per_sample = 8; break;
        case PA_SAMPLE_S16LE: f.encoding = Encoding::pcm; f.bits_per_sample = 16; break;
        case PA_SAMPLE_S24LE: f.encoding = Encoding::pcm; f.bits_per_sample = 24; break;
        case PA_SAMPLE_S32LE: f.encoding = Encoding::pcm; f.bits_per_sample = 32; break;
        case PA_SAMPLE_FLOAT32LE: f.encoding = Encoding::ieee_float; f.bits_per_sample = 32; break;
        // Big-endian, companded, and 24 bits in the low end of 32: none reads as a plain sample.
        default: f.encoding = Encoding::other; f.bits_per_sample = static_cast<std::uint16_t>(8 * pa_sample_size(&spec)); break;
    }
    return f;
}

class PulseClient final : public loopback::LoopbackClient {
public:
    PulseClient(std::shared_ptr<Connection> connection, pa_stream* stream, std::size_t frame_size)
        : connection_(std::move(connection)), stream_(stream), frame_size_(frame_size) {}
    ~PulseClient() override {
        stop();
        pa_stream_unref(stream_);
    }

    Result<std::uint32_t> next_packet_size() override {
        if (peeked_) return frames_of(*peeked_);
        connection_->pump();
        if (!connection_->good()) return fail(connection_->error("The sound server connection ended"));
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            return fail(Error::platform("The playback device went away", loopback::kErrorDeviceInvalidated));
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0) return fail(connection_->error("Could not read the sound"));
            if (bytes == 0) return 0u;
            if (bytes >= frame_size_) {
                peeked_ = Fragment{static_cast<const std::uint8_t*>(data), bytes};
                return frames_of(*peeked_);
            }
            pa_stream_drop(stream_);  // less than one frame holds no sound
        }
    }

    Result<loopback::CapturedPacket> get_buffer() override {
        if (!peeked_) return fail("No sound packet is waiting");
        // A hole in the recording (no data) is silence of its length.
        return loopback::CapturedPacket{peeked_->data, frames_of(*peeked_), peeked_->data == nullptr};
    }

    Status release_buffer(std::uint32_t) override {
        if (!peeked_) return fail("No sound packet is waiting");
        peeked_.reset();
        if (pa_stream_drop(stream_) < 0) return fail(connection_->error("Could not release the sound"));
        return {};
    }

    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        peeked_.reset();
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    }

private:
    struct Fragment {
        const std::uint8_t* data;
        std::size_t bytes;
    };
    std::uint32_t frames_of(const Fragment& f) const { return static_cast<std::uint32_t>(f.bytes / frame_size_); }

    std::shared_ptr<Connection> connection_;
    pa_stream* stream_;
    std::size_t frame_size_;
    std::optional<Fragment> peeked_;
    bool stopped_ = false;
};

class PulseEndpoint final : public loopback::Endpoint {
public:
    PulseEndpoint(std::shared_ptr<Connection> connection, std::string sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    Result<std::string> id() override { return sink_; }

    Result<loopback::MixFormat> mix_format() override {
        struct Answer {
            std::optional<pa_sample_spec> spec;
            pa_channel_map map{};
            std::string monitor;
        } answer;
        auto done = connection_->finish(
            pa_context_get_sink_info_by_name(
                connection_->context(), sink_.c_str(),
                [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                    if (eol != 0 || info == nullptr) return;
                    auto& a = *static_cast<Answer*>(user);
                    a.spec = info->sample_spec;
                    a.map = info->channel_map;
                    a.monitor = info->monitor_source_name != nullptr ? info->monitor_source_name : "";
                },
                &answer),
            "Could not read the playback device");
        if (!done) return fail(std::move(done.error()));
        if (!answer.spec || answer.monitor.empty())
            return fail(Error::platform("The playback device is gone", loopback::kErrorNotFound));
        spec_ = *answer.spec;
        map_ = answer.map;
        monitor_ = answer.monitor;
        return mix_format_of(spec_);
    }

    Result<std::unique_ptr<loopback::LoopbackClient>> start_loopback(const loopback::MixFormat&,
                                                                     std::chrono::microseconds buffer) override {
        if (monitor_.empty()) return fail("The playback device's format was not read");
        pa_stream* stream = pa_stream_new(connection_->context(), "Velmora sound", &spec_, &map_);
        if (stream == nullptr) return fail(connection_->error("Could not create the sound capture"));
        auto client = std::make_unique<PulseClient>(connection_, stream, pa_frame_size(&spec_));

        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(buffer.count()), &spec_));
        // Small fragments, so that the 10 ms passes find the newest sound.
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec_));
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, monitor_.c_str(), &attr, flags) < 0)
            return fail(connection_->error("Could not start the sound capture"));
        auto ready = connection_->run_until(
            [&] {
                const pa_stream_state_t s = pa_stream_get_state(stream);
                return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
            },
            "Could not start the sound capture");
        if (!ready) return fail(std::move(ready.error()));
        if (pa_stream_get_state(stream) != PA_STREAM_READY)
            return fail(connection_->error("Could not start the sound capture"));
        const pa_sample_spec* actual = pa_stream_get_sample_spec(stream);
        if (actual == nullptr || !pa_sample_spec_equal(actual, &spec_))
            return fail(loopback::kUnsupportedFormatText);
        return std::unique_ptr<loopback::LoopbackClient>(std::move(client));
    }

private:
    std::shared_ptr<Connection> connection_;
    std::string sink_;
    pa_sample_spec spec_{};
    pa_channel_map map_{};
    std::string monitor_;
};

class PulseEnumerator final : public loopback::DeviceEnumerator {
public:
    explicit PulseEnumerator(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    Result<std::unique_ptr<loopback::Endpoint>> default_render_endpoint() override {
        std::string sink;
        auto done = connection_->finish(pa_context_get_server_info(
                                            connection_->context(),
                                            [](pa_context*, const pa_server_info* info, void* user) {
                                                if (info != nullptr && info->default_sink_name != nullptr)
                                                    *static_cast<std::string*>(user) = info->default_sink_name;
                                            },
                                            &sink),
                                        "Could not ask the sound server for its playback device");
        if (!done) return fail(std::move(done.error()));
        if (sink.empty()) return fail(Error::platform("There is no playback device", loopback::kErrorNotFound));
        return std::unique_ptr<loopback::Endpoint>(std::make_unique<PulseEndpoint>(connection_, std::move(sink)));
    }

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace

loopback::OpenEnumerator loopback_devices(std::string server) {
    return [server = std::move(server)]() -> Result<std::unique_ptr<loopback::DeviceEnumerator>> {
        auto connection = Connection::open(server);
        if (!connection) return fail(std::move(connection.error()));
        return std::unique_ptr<loopback::DeviceEnumerator>(std::make_unique<PulseEnumerator>(std::move(*connection)));
    };
}

}  // namespace velmora::platform::pulse

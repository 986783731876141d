/*
 * Plays the part of the system's encoder registry, from enumeration through activation to a
 * working transform and its codec settings. The registry turns each entry into an activation,
 * which creates a transform over the entry's script. Pictures given to the transform become queued
 * outputs and, for an asynchronous script, queued events, which later calls hand out in order.
 * Since the script outlives any one transform, its records add up over repeated activations.
 */
#pragma once
// Scripted H.264 encoder transforms: what each one does is set in a `Script`
// shared with the test, which also records what the encoder asked of it.
// Used where the software encoder cannot show a behaviour (asynchronous
// credits, refusals, textures, failures).

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/encoder/transform.hpp"

namespace velmora::encoder::scripted {

using ScriptBytes = std::vector<std::uint8_t>;

// One answer of process_output. By default it is an Annex B slice that is not a keyframe, so an
// entry made with empty braces is a valid frame.
struct ScriptedOutput {
    Output::Kind kind = Output::sample;
    ScriptBytes bytes = {0, 0, 0, 1, 0x41, 0x9A};
    bool clean_point = false;
    std::int64_t time = 0;
    bool null_sample = false;
};

// What a scripted transform does, and what it was asked; shared with the test.
struct Script {
    bool async = false;
    bool has_codec = true;
    bool d3d11_aware = false;
    std::pair<std::uint32_t, std::uint32_t> streams{1, 1};
    // The largest GOP size accepted; larger ones are refused and not recorded.
    std::uint32_t max_gop = 0xFFFFFFFF;
    bool refuse_peak_rate = false;
    bool refuse_high_profile = false;
    bool refuse_mean_bitrate = false;
    // Applies to each transform object separately: its first output type is accepted and later
    // ones are refused.
    bool refuse_media_types_after_first = false;
    bool fail_activation = false;
    std::uint32_t provides = 0;
    std::uint32_t stream_size = 0;
    int refuse_input = 0;                 // answers of "not accepting" still to give
    bool fail_input = false;              // every picture fails
    bool produce_on_input = true;         // each accepted picture gives one output
    std::deque<ScriptedOutput> outputs;   // waiting outputs
    std::deque<Event> events;             // waiting events (asynchronous)
    // Matters only for an asynchronous script that produces on input. When false, the output is
    // queued but never announced.
    bool have_output_event_on_input = true;
    ScriptBytes sequence_header;

    // Records.
    std::vector<std::pair<CodecProperty, std::uint32_t>> properties;
    std::vector<MediaType> output_types;
    std::vector<Message> messages;
    std::vector<std::shared_ptr<Sample>> inputs;
    int activations = 0, shutdowns = 0, output_type_sets = 0;
    // Set when a keyframe is forced and cleared by the next output produced on input. Outputs
    // queued by a test leave it alone.
    bool key_pending = false;

    // The accepted values of one property in the order they were set, repeats included.
    std::vector<std::uint32_t> values(CodecProperty p) const {
        std::vector<std::uint32_t> v;
        for (auto& [q, x] : properties)
            if (q == p) v.push_back(x);
        return v;
    }
};

class ScriptedCodec final : public CodecApi {
public:
    explicit ScriptedCodec(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Status set(CodecProperty p, std::uint32_t v) override {
        // Refusals come before the recording, so properties holds accepted settings only.
        if (p == CodecProperty::gop_size && v > s_->max_gop) return fail("GOP refused");
        if (p == CodecProperty::rate_control_mode && v == 1 && s_->refuse_peak_rate) return fail("mode refused");
        if (p == CodecProperty::mean_bit_rate && s_->refuse_mean_bitrate) return fail("bitrate refused");
        s_->properties.emplace_back(p, v);
        if (p == CodecProperty::force_key_frame) s_->key_pending = true;
        return {};
    }

private:
    std::shared_ptr<Script> s_;
};

class ScriptedTransform final : public Transform {
public:
    // The codec is built from the member s_, as the parameter has been moved from by then. This
    // needs s_ to be declared before codec_.
    explicit ScriptedTransform(std::shared_ptr<Script> s) : s_(std::move(s)), codec_(s_) {}
    Result<bool> is_async() const override { return s_->async; }
    Status unlock_async() override { return {}; }
    Status set_low_latency() override { return {}; }
    Result<bool> d3d11_aware() const override { return s_->d3d11_aware; }
    Status set_device_manager(const std::shared_ptr<gpu::DeviceManager>& m) override {
        if (!m) return fail("no manager");
        return {};
    }
    CodecApi* codec_api() override { return s_->has_codec ? &codec_ : nullptr; }
    Result<std::pair<std::uint32_t, std::uint32_t>> stream_count() override { return s_->streams; }
    // Neither id is zero and the two differ, so an encoder that assumes stream 0 or mixes them up
    // fails when it sets its types.
    Result<std::pair<std::uint32_t, std::uint32_t>> stream_ids() override { return std::pair{3u, 7u}; }
    Status set_input_type(std::uint32_t stream, const MediaType*) override {
        if (stream != 3) return fail("wrong input stream");
        return {};
    }
    Status set_output_type(std::uint32_t stream, const MediaType& t) override {
        if (stream != 7) return fail("wrong output stream");
        if (t.profile == kProfileHigh && s_->refuse_high_profile) return fail("profile refused");
        if (s_->refuse_media_types_after_first && own_sets_ > 0) return fail("types refused");
        // Counts for this transform alone, while the script's count runs on across activations.
        ++own_sets_;
        ++s_->output_type_sets;
        s_->output_types.push_back(t);
        return {};
    }
    // Needs an output type to have been accepted before, since it returns the last one recorded.
    Result<MediaType> output_available_type(std::uint32_t, std::uint32_t) override { return s_->output_types.back(); }
    Result<MediaType> current_output_type(std::uint32_t) override {
        MediaType t = s_->output_types.back();
        // Taken from the script at each call, so a test can change the header while the encoder
        // runs.
        t.sequence_header = s_->sequence_header;
        return t;
    }
    Status send_message(Message m) override {
        s_->messages.push_back(m);
        return {};
    }
    Result<StreamInfo> output_stream_info(std::uint32_t) override {
        return StreamInfo{s_->provides, s_->stream_size, 16};
    }
    Result<InputResult> process_input(std::uint32_t, const std::shared_ptr<Sample>& sample) override {
        if (s_->fail_input) return fail("The scripted encoder failed");
        // Refused pictures are not recorded, and each refusal uses up one of the count: with 2,
        // the third attempt is accepted.
        if (s_->refuse_input > 0) {
            --s_->refuse_input;
            return InputResult::not_accepting;
        }
        s_->inputs.push_back(sample);
        if (s_->produce_on_input) {
            ScriptedOutput o;
            // Reads and clears the request in one step, so one forced keyframe marks a single
            // output.
            o.clean_point = std::exchange(s_->key_pending, false);
            if (o.clean_point) o.bytes = {0, 0, 0, 1, 0x65, 0x88};
            o.time = sample->time;
            s_->outputs.push_back(o);
            if (s_->async && s_->have_output_event_on_input) s_->events.push_back({kEventHaveOutput, {}});
        }
        return InputResult::accepted;
    }
    Result<Output> process_output(std::uint32_t, const std::shared_ptr<Sample>& provided) override {
        // Checked first, so draining an empty queue is a normal answer and not an error.
        if (s_->outputs.empty()) return Output{Output::need_more_input, nullptr};
        ScriptedOutput o = s_->outputs.front();
        s_->outputs.pop_front();
        if (o.kind != Output::sample) return Output{o.kind, nullptr};
        if (o.null_sample) return Output{Output::sample, nullptr};
        std::shared_ptr<Sample> out = provided;
        // In this mode the caller's sample is ignored; otherwise the caller must supply one large
        // enough.
        if (s_->provides & kOutputProvidesSamples) out = std::make_shared<Sample>();
        if (!out) return fail("no output sample given");
        if (s_->provides & kOutputProvidesSamples) {
            out->bytes = o.bytes;
        } else {
            if (out->bytes.size() < o.bytes.size()) return fail("output sample too small");
            std::copy(o.bytes.begin(), o.bytes.end(), out->bytes.begin());
        }
        // A provided buffer keeps its full size, so length tells how much of it is the frame.
        out->length = o.bytes.size();
        out->clean_point = o.clean_point;
        out->time = o.time;
        return Output{Output::sample, out};
    }
    Result<std::optional<Event>> next_event() override {
        // Only asynchronous transforms have events. An empty queue is a success with no event,
        // which lets the caller poll.
        if (!s_->async) return fail("no events");
        if (s_->events.empty()) return std::optional<Event>{};
        Event e = s_->events.front();
        s_->events.pop_front();
        return std::optional<Event>{e};
    }

private:
    std::shared_ptr<Script> s_;
    ScriptedCodec codec_;
    int own_sets_ = 0;
};

class ScriptedActivation final : public Activation {
public:
    explicit ScriptedActivation(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    Result<std::unique_ptr<Transform>> activate() override {
        // Counted before the failure check, so failed attempts show as well.
        ++s_->activations;
        if (s_->fail_activation) return fail("cannot activate");
        // A new object each time, with its own count of type changes but the same script.
        return std::make_unique<ScriptedTransform>(s_);
    }
    void shutdown() override { ++s_->shutdowns; }

private:
    std::shared_ptr<Script> s_;
};

struct Entry {
    bool hardware;
    std::optional<std::string> name;
    std::shared_ptr<Script> script;
};

class ScriptedRegistry final : public TransformRegistry {
public:
    std::vector<Entry> entries;
    int enumerations = 0;
    Result<std::vector<RegisteredTransform>> enumerate(bool hardware) override {
        ++enumerations;
        std::vector<RegisteredTransform> out;
        // Keeps the order of the entries and wraps each in a new activation, so a later
        // enumeration offers candidates that have not been used.
        for (const Entry& e : entries)
            if (e.hardware == hardware) out.push_back({e.name, std::make_shared<ScriptedActivation>(e.script)});
        return out;
    }
};

}  // namespace velmora::encoder::scripted

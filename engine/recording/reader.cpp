/*
 * Turns a sealed recording file into checked media and a summary. open_recording_fd reads the
 * magic, opens the header message with the private key, and takes both the record cipher and the
 * first chain value from that handshake; the magic then picks the version 1 or version 2 loop. All
 * of them draw on one BufferedInput, so the calls must follow the file's layout: magic, header
 * frame, records. The sink gets media while the reading goes on, so a recording that later proves
 * altered has already handed over its earlier records.
 */
#include "engine/recording/reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "engine/core/fd.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/core/secret.hpp"
#include "engine/noise/handshake_state.hpp"

namespace velmora::recording {
namespace {

constexpr std::string_view kAltered = "The recording was altered or damaged";
constexpr std::string_view kInvalidRecord = "Invalid recording record";
constexpr std::string_view kDataAfterEnd = "Data after the end of the recording";

// True when one more byte can be read.
Result<bool> has_more(BufferedInput& in) {
    // The byte is consumed, so this suits only the check behind a final record, where one more
    // byte is a failure anyway.
    std::uint8_t byte = 0;
    auto n = in.read_some(std::span(&byte, 1));
    if (!n) return fail(std::move(n.error()));
    return *n > 0;
}

Status send(const MediaSink* sink, std::span<const std::uint8_t> media) {
    if (sink == nullptr || media.empty()) return {};
    return (*sink)(media);
}

// Version 1 frames carry no number: the cipher counts its nonce up with each frame, so a missing,
// repeated or swapped frame fails its tag and is reported as altered, not as cut. An empty
// plaintext is the end mark. `records` stays 0 here.
Result<RecordingSummary> read_records_v1(noise::Transport& transport, BufferedInput& in, Header header,
                                         const MediaSink* sink) {
    RecordingSummary summary;
    summary.header = std::move(header);
    summary.version = 1;
    std::vector<std::uint8_t> frame;
    frame.reserve(kMaxFrame);
    std::vector<std::uint8_t> plain(kMaxSealedV1);
    for (;;) {
        auto more = read_frame(in, frame);
        if (!more) return fail(std::move(more.error()));
        if (!*more) {
            summary.complete = false;
            summary.integrity = Integrity::NotClosed;
            return summary;
        }
        // The upper bound keeps the plaintext within `plain`; a frame shorter than the tag cannot
        // be authenticated at all.
        if (frame.size() > kMaxSealedV1) return fail(std::string(kInvalidRecord));
        if (frame.size() < kTagSize) return fail(std::string(kAltered));
        auto n = transport.decrypt(frame, plain);
        if (!n) return fail(std::string(kAltered));
        if (*n > 0) {
            if (auto r = send(sink, std::span(plain.data(), *n)); !r) return fail(std::move(r.error()));
            summary.bytes += *n;
            continue;
        }
        auto after = has_more(in);
        if (!after) return fail(std::move(after.error()));
        if (*after) return fail(std::string(kDataAfterEnd));
        summary.complete = true;
        summary.integrity = Integrity::Closed;
        return summary;
    }
}

// Steps the chain on a thread of its own: hashing one record's plaintext, which costs as much as
// decrypting it, overlaps with decrypting the next record and writing this one's media. Each side
// spins a little before it sleeps: a record takes tens of microseconds, and waking a sleeping
// thread for each of them would cost as much again.
class ChainWorker {
public:
    // A wait() ahead of the first step() returns the seed, so record 0 is compared with it.
    explicit ChainWorker(const Chain& seed) : chain_(seed), thread_([this] { run(); }) {}
    ChainWorker(const ChainWorker&) = delete;
    ChainWorker& operator=(const ChainWorker&) = delete;
    ~ChainWorker() {
        // A pending step has to finish first: the worker's closing store of kIdle would otherwise
        // overwrite kStopping, and join() would never return.
        wait();
        state_.store(kStopping, std::memory_order_release);
        state_.notify_one();
        thread_.join();
    }

    // Starts the step over record `number`'s plaintext, which stays unchanged until the next wait.
    void step(std::uint64_t number, std::span<const std::uint8_t> plain) {
        // Needs a wait() since the last step. Both fields are written before the release store, so
        // the worker sees them complete once it loads kPending.
        number_ = number;
        plain_ = plain;
        state_.store(kPending, std::memory_order_release);
        state_.notify_one();
    }
    // The chain once the step started last has been taken.
    Chain wait() {
        settle_from(kPending);
        return chain_;
    }

private:
    static constexpr int kIdle = 0, kPending = 1, kStopping = 2;

    // Until the state leaves `state`: spinning for up to 200 microseconds, then sleeping.
    void settle_from(int state) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        for (unsigned turn = 0; state_.load(std::memory_order_acquire) == state; ++turn) {
            // The clock is looked at on turns 63, 127 and so on, so the spin can run slightly past
            // its limit. The sleep that follows relies on each store to state_ being followed by
            // notify_one.
            if (turn % 64 == 63 && std::chrono::steady_clock::now() >= until) {
                while (state_.load(std::memory_order_acquire) == state) state_.wait(state, std::memory_order_acquire);
                return;
            }
        }
    }
    void run() {
        for (;;) {
            settle_from(kIdle);
            if (state_.load(std::memory_order_acquire) == kStopping) return;
            // Written before the state returns to idle, so a caller that sees kIdle can copy the
            // finished value.
            chain_ = chain_step(chain_, number_, plain_);
            state_.store(kIdle, std::memory_order_release);
            state_.notify_one();
        }
    }

    std::atomic<int> state_{kIdle};
    // Written by one side while the state says the other does not look at them.
    std::uint64_t number_ = 0;
    std::span<const std::uint8_t> plain_;
    Chain chain_;
    // Declared last so that it starts last: run() uses the members above at once.
    std::thread thread_;
};

Result<RecordingSummary> read_records_v2(noise::Transport& transport, BufferedInput& in, Header header, Chain chain,
                                         const MediaSink* sink) {
    RecordingSummary summary;
    summary.header = std::move(header);
    summary.version = 2;
    std::vector<std::uint8_t> sealed;
    sealed.reserve(kMaxFrame);
    // Two plaintexts in turn: one being hashed while the next is decrypted into the other.
    std::array<std::vector<std::uint8_t>, 2> plains{std::vector<std::uint8_t>(kMaxSealed),
                                                    std::vector<std::uint8_t>(kMaxSealed)};
    // Declared after `plains` and so destroyed before them: on an early return the destructor
    // waits for a running hash before the buffer under it is freed.
    ChainWorker chains(chain);
    std::uint64_t expected = 0;
    std::optional<std::uint64_t> last_time;
    // Every ending that is not an error passes through here. `expected` is by then the number of
    // accepted media records.
    const auto finish = [&](Integrity integrity) {
        summary.records = expected;
        summary.integrity = integrity;
        summary.complete = integrity == Integrity::Closed;
        if (!summary.endedAt) summary.endedAt = last_time;
        return summary;
    };
    for (std::size_t turn = 0;; ++turn) {
        // Turn 2 decrypts into the buffer of turn 0, whose hash was waited for in turn 1, so no
        // plaintext is overwritten while the worker reads it.
        std::vector<std::uint8_t>& plain = plains[turn % 2];
        auto head = read_sealed_head(in);
        if (!head) return fail(std::move(head.error()));
        if (!*head) return finish(Integrity::NotClosed);
        // Checked before the resize, so a damaged length cannot demand up to 4 GiB. The tighter
        // bounds wait until the bytes are read, so that a record cut off by the end of the file
        // counts as not closed first.
        if ((*head)->size > kMaxFrame) return fail(std::string(kInvalidRecord));
        sealed.resize((*head)->size);
        // Only a record that runs past the end of the file ends the reading with what came before
        // it: that is what a write that failed or was killed leaves. A whole record that does not
        // open was changed after it was written.
        auto whole = read_exact_or_end(in, sealed);
        if (!whole) return fail(std::move(whole.error()));
        if (!*whole) return finish(Integrity::NotClosed);
        // The reads of kind, time and chain below have no length check of their own and rely on
        // the lower bound.
        if ((*head)->size < kMinSealed || (*head)->size > kMaxSealed) return fail(std::string(kInvalidRecord));
        // The number stored in the file is the nonce, so a record opens even when others before it
        // are gone, while a changed number fails the tag. With records 0, 1 and 3, the last one
        // opens, but 2 was expected: the reading ends as cut with `records` at 2.
        transport.receive_cipher().set_nonce((*head)->number);
        auto n = transport.decrypt(sealed, plain);
        if (!n) return fail(std::string(kAltered));
        const std::span<const std::uint8_t> p(plain.data(), *n);
        // The worker has been stepping the chain over the previous record. This record carries
        // that value at byte 9, behind one byte of kind and eight of time.
        chain = chains.wait();
        if ((*head)->number != expected || !std::equal(chain.begin(), chain.end(), p.begin() + 9)) {
            return finish(Integrity::Cut);
        }
        const std::uint64_t time = get_le<std::uint64_t>(p.data() + 1);
        const std::uint8_t kind = p[0];
        if (kind == static_cast<std::uint8_t>(RecordKind::Media)) {
            last_time = time;
            // Comes before `expected` goes up, as the chain takes in the record's own number. From
            // here on the worker and the sink both only read `p`.
            chains.step(expected, p);
            const auto media = p.subspan(kRecordHead);
            if (auto r = send(sink, media); !r) return fail(std::move(r.error()));
            summary.bytes += media.size();
            ++expected;
            continue;
        }
        if (kind != static_cast<std::uint8_t>(RecordKind::Trailer)) return fail(std::string(kInvalidRecord));
        if (p.size() != kTrailerPlain) return fail("Invalid recording trailer");
        auto after = has_more(in);
        if (!after) return fail(std::move(after.error()));
        if (*after) return fail(std::string(kDataAfterEnd));
        summary.endedAt = time;
        // After three media records the trailer must say 3 and their total size. A mismatch
        // reports Cut but keeps the trailer's time.
        const bool counts_match = get_le<std::uint64_t>(p.data() + kRecordHead) == expected &&
                                  get_le<std::uint64_t>(p.data() + kRecordHead + 8) == summary.bytes;
        return finish(counts_match ? Integrity::Closed : Integrity::Cut);
    }
}

}  // namespace

Result<std::size_t> BufferedInput::read_some(std::span<std::uint8_t> out) {
    if (out.empty()) return std::size_t{0};
    // What is left in the buffer is given out first. With 100 bytes left, a request for 20000
    // returns 100, and the next one, for 19900, is read straight into the caller's memory.
    if (begin_ == end_) {
        // A large read goes straight to the caller's buffer.
        std::uint8_t* target = out.size() >= kCapacity ? out.data() : buffer_.data();
        const std::size_t want = out.size() >= kCapacity ? out.size() : kCapacity;
        ssize_t n;
        do {
            n = ::read(fd_, target, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return fail_errno("Cannot read the recording");
        if (target == out.data()) return static_cast<std::size_t>(n);
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        if (n == 0) return std::size_t{0};
    }
    const std::size_t take = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, take);
    begin_ += take;
    return take;
}

Result<bool> read_exact_or_end(BufferedInput& in, std::span<std::uint8_t> out) {
    // read_some may give less than asked, so it is repeated for the rest. On false the front of
    // `out` may already be overwritten; an empty `out` is true without reading.
    std::size_t done = 0;
    while (done < out.size()) {
        auto n = in.read_some(out.subspan(done));
        if (!n) return fail(std::move(n.error()));
        if (*n == 0) return false;
        done += *n;
    }
    return true;
}

Result<bool> read_frame(BufferedInput& in, std::vector<std::uint8_t>& out) {
    std::array<std::uint8_t, 4> length{};
    auto got = read_exact_or_end(in, length);
    if (!got || !*got) return got;
    // The lowest byte comes first: 2C 01 00 00 is 300. A length of 0 passes and leaves `out`
    // empty, so a minimum is the caller's to check.
    const std::uint32_t size = get_le<std::uint32_t>(length.data());
    if (size > kMaxFrame) return fail(std::string(kInvalidRecord));
    out.resize(size);
    return read_exact_or_end(in, out);
}

Result<std::optional<SealedHead>> read_sealed_head(BufferedInput& in) {
    std::array<std::uint8_t, 12> head{};
    auto got = read_exact_or_end(in, head);
    if (!got) return fail(std::move(got.error()));
    if (!*got) return std::nullopt;
    // Bytes 0 to 3 hold the length and 4 to 11 the number, as Recorder::write_record lays them
    // out.
    return SealedHead{get_le<std::uint32_t>(head.data()), get_le<std::uint64_t>(head.data() + 4)};
}

Result<Header> read_header(std::span<const std::uint8_t> bytes) {
    auto header = json::from_text<Header>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!header) return fail(header.error().to_error().message());
    return std::move(*header);
}

Result<RecordingSummary> open_recording_fd(int fd, std::string_view private_key, const MediaSink* sink) {
    BufferedInput in(fd);
    // Parsed before the first read, so a bad key text is reported even when the file is no
    // recording.
    auto key = parse_private_key(private_key);
    if (!key) return fail(std::move(key.error()));

    std::array<std::uint8_t, kMagicSize> magic{};
    auto got = read_exact_or_end(in, magic);
    if (!got) return fail("Not a Velmora recording", std::move(got.error()));
    if (!*got) return fail("Not a Velmora recording", Error("Unexpected end of file"));
    const std::string_view magic_text(reinterpret_cast<const char*>(magic.data()), magic.size());
    if (magic_text != kMagicV2 && magic_text != kMagicV1) return fail("Not a Velmora recording");
    const bool v2 = magic_text == kMagicV2;

    auto pair = crypto::x25519_from_private(key->span());
    // Wiped before the result is checked, so the failing path wipes it too; the derived pair goes
    // on into the handshake.
    key->wipe();
    if (!pair) return fail(std::move(pair.error()));
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::responder;
    config.local_static = std::move(*pair);
    auto handshake = noise::HandshakeState::create(std::move(config));
    if (!handshake) return fail(std::move(handshake.error()));

    std::vector<std::uint8_t> message;
    auto frame = read_frame(in, message);
    if (!frame) return fail(std::move(frame.error()));
    if (!*frame) return fail("The recording is empty");
    if (message.size() > kMaxHeaderMessage) return fail("Invalid recording header");
    auto payload = handshake->read_message(message);
    // The message is authenticated under the recipient's key, so a wrong key and a damaged header
    // message cannot be told apart and share this text.
    if (!payload) return fail("This key does not open this recording");
    auto header = read_header(*payload);
    if (!header) return fail(std::move(header.error()));

    // The hash covers the header message, which ties the seed to this one recording;
    // Recorder::create derives the same value. Version 1 makes no use of it.
    const Chain chain = chain_seed(handshake->handshake_hash());
    auto transport = handshake->split();
    if (!transport) return fail(std::move(transport.error()));
    if (!v2) return read_records_v1(*transport, in, std::move(*header), sink);
    return read_records_v2(*transport, in, std::move(*header), chain, sink);
}

Result<RecordingSummary> open_recording(const std::filesystem::path& path, std::string_view private_key,
                                        const MediaSink* sink) {
    // Owns the descriptor until the reading is over; open_recording_fd only borrows it.
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return fail_errno("Cannot open the recording");
    return open_recording_fd(file.get(), private_key, sink);
}

json::Value describe(const RecordingSummary& summary) {
    json::Value d = json::Object{};
    d["complete"] = summary.complete;
    d["integrity"] = integrity_to_json(summary.integrity);
    d["version"] = static_cast<unsigned>(summary.version);
    d["bytes"] = static_cast<unsigned long long>(summary.bytes);
    d["technician"] = summary.header.technician;
    d["host"] = summary.header.host;
    d["sessionId"] = summary.header.sessionId;
    d["startedAt"] = static_cast<unsigned long long>(summary.header.startedAt);
    d["endedAt"] = summary.endedAt ? json::Value(static_cast<unsigned long long>(*summary.endedAt)) : json::Value();
    return d;
}

std::optional<PlaybackOpening> open_recording_for_playback(const std::filesystem::path& path,
                                                           std::span<const std::string> private_keys) {
    for (const std::string& key : private_keys) {
        // Without a sink the records are still decrypted and checked. Any failure, an unreadable
        // file as much as a wrong key, moves on to the next key, while a recording that is cut or
        // not closed counts as opened.
        auto summary = open_recording(path, key, nullptr);
        if (!summary) continue;
        return PlaybackOpening{describe(*summary), RecordingSpan{summary->header.startedAt, summary->endedAt}};
    }
    return std::nullopt;
}

}  // namespace velmora::recording

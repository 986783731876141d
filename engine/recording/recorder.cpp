/*
 * Writes a version 2 recording and keeps track of which records are wholly in the file. create()
 * writes the magic and the header message and derives the cipher and the chain from the handshake;
 * write_record then seals records into the BufferedOutput. As bytes may wait in that buffer, the
 * ends of records queue in pending_, and settle() compares them with the bytes that reached the
 * file after each later write or flush.
 */
#include "engine/recording/recorder.hpp"

#include <unistd.h>

#include <cerrno>

#include "engine/core/little_endian.hpp"
#include "engine/json/codec.hpp"
#include "engine/noise/handshake_state.hpp"

namespace velmora::recording {

BufferedOutput::BufferedOutput(Fd file) : file_(std::move(file)) { buffer_.reserve(kCapacity); }

BufferedOutput::~BufferedOutput() {
    if (file_) (void)flush();
}

Status BufferedOutput::write_through(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // The system may take only part of the bytes. written_ grows with each part, so it stays
        // right when a later part fails, and settle() depends on that.
        const ssize_t n = ::write(file_.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail_errno("Cannot write the recording");
        if (n == 0) return fail("Write accepted no bytes");
        done += static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

Status BufferedOutput::write(std::span<const std::uint8_t> bytes) {
    // With 8000 bytes held, 300 more push those out and are then held themselves, while 9000 more
    // go straight to the file behind them.
    if (buffer_.size() + bytes.size() <= kCapacity) {
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
        return {};
    }
    if (auto r = flush(); !r) return r;
    if (bytes.size() >= kCapacity) return write_through(bytes);
    buffer_.assign(bytes.begin(), bytes.end());
    return {};
}

Status BufferedOutput::flush() {
    if (buffer_.empty()) return {};
    auto r = write_through(buffer_);
    // What could not be written is dropped with the error: a retry would write it out of order.
    buffer_.clear();
    return r;
}

Recorder::Recorder(BufferedOutput output, noise::Transport transport, const Chain& chain)
    : output_(std::move(output)), transport_(std::move(transport)), chain_(chain) {
    plain_.reserve(kMaxPlain);
    sealed_.resize(kMaxSealed);
}

Result<Recorder> Recorder::create(Fd file, const crypto::X25519PublicKey& recording_key, const Header& header) {
    BufferedOutput output(std::move(file));
    const std::string text = json::to_text(header);
    // This and the handshake come before the first write, so their failures put no bytes in the
    // file.
    if (text.size() > kMaxHeaderJson) return fail("Recording header too large");

    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::initiator;
    config.remote_static = recording_key;
    auto handshake = noise::HandshakeState::create(std::move(config));
    if (!handshake) return fail(std::move(handshake.error()));
    auto message = handshake->write_message(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!message) return fail(std::move(message.error()));

    std::array<std::uint8_t, kMagicSize + 4> head{};
    std::copy(kMagicV2.begin(), kMagicV2.end(), head.begin());
    put_le(head.data() + kMagicSize, static_cast<std::uint32_t>(message->size()));
    if (auto r = output.write(head); !r) return fail(std::move(r.error()));
    if (auto r = output.write(*message); !r) return fail(std::move(r.error()));

    const Chain chain = chain_seed(handshake->handshake_hash());
    auto transport = handshake->split();
    if (!transport) return fail(std::move(transport.error()));
    Recorder recorder(std::move(output), std::move(*transport), chain);
    // The header ends where the first record begins: a file cut back to there reads as empty.
    recorder.pending_.push_back(RecordEnd{recorder.output_.position(), 0, 0});
    return recorder;
}

Recorder::~Recorder() {
    // Uses the recorder's own flush, since the one in BufferedOutput's destructor would not cut
    // off a torn record.
    if (output_.fd() >= 0 && !ended_) (void)flush();
}

Status Recorder::settle(Status written) {
    // With ends pending at 300, 900 and 1500 and 1000 bytes written when the disk fills, the end
    // at 900 is kept and the file is cut back to it. If not even the header got in, kept_ is still
    // zero and the file becomes empty.
    std::size_t in_file = 0;
    while (in_file < pending_.size() && pending_[in_file].at <= output_.written()) kept_ = pending_[in_file++];
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(in_file));
    if (written) return written;
    // What follows the last whole record would make the file unreadable from there on, and
    // later records written after it would not be read either.
    // A cut that fails leaves a torn record last, which readers take for the end as well.
    [[maybe_unused]] const int cut = ::ftruncate(output_.fd(), static_cast<off_t>(kept_.at));
    pending_.clear();
    // The numbers given back here may already have served as nonces; ended_ keeps write_record
    // from sealing other data under them.
    next_record_ = kept_.records;
    media_bytes_ = kept_.media;
    ended_ = written.error();
    return written;
}

Status Recorder::flush() {
    if (ended_) return fail(*ended_);
    return settle(output_.flush());
}

Status Recorder::write_record(RecordKind kind, std::span<const std::uint8_t> data) {
    if (ended_) return fail(*ended_);
    plain_.clear();
    plain_.push_back(static_cast<std::uint8_t>(kind));
    std::array<std::uint8_t, 8> time{};
    put_le(time.data(), now_seconds());
    plain_.insert(plain_.end(), time.begin(), time.end());
    plain_.insert(plain_.end(), chain_.begin(), chain_.end());
    plain_.insert(plain_.end(), data.begin(), data.end());

    // Nothing is written until sealing has succeeded, so a failure up to there leaves the recorder
    // usable.
    if (plain_.size() > noise::kMaxPlaintextSize) return fail("Noise message too large");
    sealed_.resize(plain_.size() + kTagSize);
    transport_.send_cipher().set_nonce(next_record_);
    auto n = transport_.encrypt(plain_, sealed_);
    if (!n) return fail(std::move(n.error()));

    std::array<std::uint8_t, 12> head{};
    put_le(head.data(), static_cast<std::uint32_t>(*n));
    put_le(head.data() + 4, next_record_);
    // The record has no entry in pending_ yet, so a failure in either write cuts off its head as
    // well.
    if (auto r = settle(output_.write(head)); !r) return r;
    if (auto r = settle(output_.write(std::span(sealed_.data(), *n))); !r) return r;

    // Steps with the record's own number, before it goes up, as the reader does.
    chain_ = chain_step(chain_, next_record_, plain_);
    ++next_record_;
    // append_media raises media_bytes_ only after this returns, so the piece is added here ahead
    // of it.
    pending_.push_back(RecordEnd{output_.position(), next_record_,
                                 media_bytes_ + (kind == RecordKind::Media ? data.size() : 0)});
    return {};
}

Status Recorder::append_media(std::span<const std::uint8_t> media) {
    // 130000 bytes become records of 60000, 60000 and 10000. Empty media adds no record but still
    // flushes.
    for (std::size_t at = 0; at < media.size(); at += kMaxChunk) {
        const auto piece = media.subspan(at, std::min(kMaxChunk, media.size() - at));
        if (auto r = write_record(RecordKind::Media, piece); !r) return r;
        media_bytes_ += piece.size();
    }
    return flush();
}

Status Recorder::finish() {
    // Taken before the trailer raises the number: after three media records it is record 3 and
    // says 3. It has to be the last record, as the reader refuses bytes behind it.
    std::array<std::uint8_t, kTrailerData> counts{};
    put_le(counts.data(), next_record_);
    put_le(counts.data() + 8, media_bytes_);
    if (auto r = write_record(RecordKind::Trailer, counts); !r) return r;
    return flush();
}

}  // namespace velmora::recording

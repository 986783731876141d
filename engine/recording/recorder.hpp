#pragma once
// One open recording of version 2: it owns the file, seals each record with the initiator's
// sending cipher at the record's number and steps the chain. Releasing a recorder pushes out what
// its buffer holds and closes the file without a trailer, so such a file reads as not closed.
// A write that fails (a full disk) ends the recording: the file is cut back to the end of its
// last whole record, so it still reads up to there, and every later call gives that write's error.
// Not synchronised: its owner serialises the calls.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/noise/transport.hpp"
#include "engine/recording/format.hpp"

namespace velmora::recording {

// A file written in order through a buffer of 8192 bytes.
class BufferedOutput {
public:
    static constexpr std::size_t kCapacity = 8192;
    explicit BufferedOutput(Fd file);
    BufferedOutput(BufferedOutput&&) noexcept = default;
    BufferedOutput& operator=(BufferedOutput&&) noexcept = default;
    // Flushes what is left, ignoring a failure; the file is closed by its Fd.
    ~BufferedOutput();

    Status write(std::span<const std::uint8_t> bytes);
    Status flush();
    int fd() const noexcept { return file_.get(); }
    // The bytes that reached the file, a write cut short counting what of it landed.
    std::uint64_t written() const noexcept { return written_; }
    // Where the next byte written goes: written() and what the buffer holds.
    std::uint64_t position() const noexcept { return written_ + buffer_.size(); }

private:
    Status write_through(std::span<const std::uint8_t> bytes);

    Fd file_;
    std::vector<std::uint8_t> buffer_;
    std::uint64_t written_ = 0;
};

class Recorder {
public:
    // Writes the magic and the sealed header into `file` (created new by the caller) and gives the
    // recorder placed after it. "Recording header too large" for a header JSON over 4096 bytes;
    // the Noise layer's and the system's errors otherwise.
    static Result<Recorder> create(Fd file, const crypto::X25519PublicKey& recording_key, const Header& header);

    Recorder(Recorder&&) noexcept = default;
    Recorder& operator=(Recorder&&) noexcept = default;
    // Pushes out what the buffer holds, cut back as a failed write is.
    ~Recorder();

    // Seals one record (kind, time, chain, data) as record `next_record`. A failure writes nothing
    // of the record when sealing fails, and leaves the chain and the number as they were.
    Status write_record(RecordKind kind, std::span<const std::uint8_t> data);
    // Cuts `media` into records of at most 60000 bytes in order and flushes once; `media_bytes`
    // grows by each record written, so a failure leaves what was written counted.
    Status append_media(std::span<const std::uint8_t> media);
    // The trailer with the record and byte counts, then a flush.
    Status finish();
    Status flush();

    std::uint64_t next_record() const noexcept { return next_record_; }
    std::uint64_t media_bytes() const noexcept { return media_bytes_; }

private:
    // The end of a record in the file, with the counts once it is in.
    struct RecordEnd {
        std::uint64_t at = 0;
        std::uint64_t records = 0;
        std::uint64_t media = 0;
    };

    Recorder(BufferedOutput output, noise::Transport transport, const Chain& chain);
    // The outcome of a write of the output: the records now wholly in the file are kept, and a
    // failure ends the recording with the file cut back to the last of them.
    Status settle(Status written);

    BufferedOutput output_;
    RecordEnd kept_;                  // the last record end known to be in the file
    std::vector<RecordEnd> pending_;  // ends of records written since, in order
    std::optional<Error> ended_;      // the write error that ended the recording
    noise::Transport transport_;
    std::vector<std::uint8_t> plain_;
    std::vector<std::uint8_t> sealed_;
    Chain chain_;
    std::uint64_t next_record_ = 0;
    std::uint64_t media_bytes_ = 0;
};

}  // namespace velmora::recording

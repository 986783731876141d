// The recording reader on damaged files with a fixed key. The input either edits a recording of
// each version that the run writes once (byte changes, a cut, bytes added) or is a whole file of
// its own. No crash; a reading of a changed file never reads as closed, and whatever media a
// reading delivers is the start of the media that was written.

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/fd.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/noise/handshake_state.hpp"
#include "engine/recording/reader.hpp"
#include "engine/recording/recorder.hpp"

namespace {

using namespace velmora;
using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> private_bytes() {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(0x40 + i);
    return k;
}

crypto::X25519PublicKey public_key() {
    const auto k = private_bytes();
    return *crypto::x25519_public_from_private(std::span<const std::uint8_t, 32>(k));
}

Bytes media() {
    Bytes m(70000);
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    return m;
}

Fd memory_file() { return Fd(::memfd_create("recording", MFD_CLOEXEC)); }

Bytes contents(int fd) {
    Bytes out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
    if (::pread(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) std::abort();
    return out;
}

const recording::Header kHeader{"session", "tech", "host", 1, "video/webm"};

Bytes written_v2() {
    Fd file = memory_file();
    Fd copy(::dup(file.get()));
    auto recorder = recording::Recorder::create(std::move(file), public_key(), kHeader);
    if (!recorder) std::abort();
    const Bytes m = media();
    if (!recorder->append_media(std::span(m.data(), 1000)) || !recorder->append_media(std::span(m).subspan(1000)) ||
        !recorder->finish())
        std::abort();
    return contents(copy.get());
}

Bytes written_v1() {
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::initiator;
    config.remote_static = public_key();
    auto hs = noise::HandshakeState::create(std::move(config));
    const std::string header = json::to_text(kHeader);
    auto message = hs->write_message(std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size()));
    auto transport = hs->split();
    Bytes out(recording::kMagicV1.begin(), recording::kMagicV1.end());
    const auto frame = [&](std::span<const std::uint8_t> bytes) {
        std::array<std::uint8_t, 4> n{};
        put_le(n.data(), static_cast<std::uint32_t>(bytes.size()));
        out.insert(out.end(), n.begin(), n.end());
        out.insert(out.end(), bytes.begin(), bytes.end());
    };
    frame(*message);
    const Bytes m = media();
    frame(*transport->encrypt(std::span(m.data(), 60000)));
    frame(*transport->encrypt(std::span(m).subspan(60000)));
    frame(*transport->encrypt({}));
    return out;
}

struct Reading {
    Result<recording::RecordingSummary> summary;
    Bytes delivered;
};

Reading read(const Bytes& file) {
    static const std::string key = base64::encode(private_bytes());
    Fd fd = memory_file();
    if (!file.empty() && ::write(fd.get(), file.data(), file.size()) != static_cast<ssize_t>(file.size())) std::abort();
    ::lseek(fd.get(), 0, SEEK_SET);
    Reading r{fail("unread"), {}};
    const recording::MediaSink sink = [&](std::span<const std::uint8_t> m) -> Status {
        r.delivered.insert(r.delivered.end(), m.begin(), m.end());
        return {};
    };
    r.summary = recording::open_recording_fd(fd.get(), key, &sink);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Bytes v2 = written_v2();
    static const Bytes v1 = written_v1();
    static const Bytes m = media();
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);

    if ((mode & 0x80) != 0) {
        // A whole file: only the absence of faults can be checked.
        (void)read(Bytes(rest.begin(), rest.end()));
        return 0;
    }
    Bytes file = (mode & 1) != 0 ? v1 : v2;
    const Bytes& original = (mode & 1) != 0 ? v1 : v2;
    // Edits of 4 bytes each: a 24-bit place and the byte to put there; a place past the end cuts
    // the file there, and a last incomplete edit appends its bytes.
    while (rest.size() >= 4) {
        const std::size_t at = rest[0] | (rest[1] << 8) | (static_cast<std::size_t>(rest[2]) << 16);
        if (at < file.size()) {
            file[at] = rest[3];
        } else {
            file.resize(at % (file.size() + 1));
        }
        rest = rest.subspan(4);
    }
    file.insert(file.end(), rest.begin(), rest.end());

    const Reading r = read(file);
    if (r.summary) {
        if (r.delivered.size() > m.size() || !std::equal(r.delivered.begin(), r.delivered.end(), m.begin())) std::abort();
        if (r.summary->bytes != r.delivered.size()) std::abort();
        if (file != original && r.summary->integrity == recording::Integrity::Closed) std::abort();
        if (file == original && r.summary->integrity != recording::Integrity::Closed) std::abort();
    } else if (file == original) {
        std::abort();
    }
    return 0;
}

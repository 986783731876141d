// Decrypting a 512 MiB recording to its video file, against a bare ChaCha20-Poly1305 open of
// records of the same sizes (one pre-keyed EVP context, a nonce change per record) that reads
// them from a file of the same layout and writes the same plaintext to the same disk.

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "bench/support/ratios.hpp"
#include "desktop/recording/decrypt.hpp"
#include "engine/core/base64.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"
#include "engine/recording/recorder.hpp"
#include "support/process.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

constexpr std::size_t kMedia = std::size_t{512} << 20;
constexpr std::size_t kChunk = recording::kMaxChunk;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "recording_bench: %s\n", what);
    std::exit(1);
}

// The two paths are built from dir, so dir has to be declared before them. private_key is base64
// text, the form in which it is handed to decrypt_recording_to_file, while reference_key is used
// as raw bytes.
struct Files {
    test::TempDir dir;
    fs::path recording = dir / "bench.kz4wrec";
    fs::path reference = dir / "bench.reference";
    std::string private_key;
    std::array<std::uint8_t, 32> reference_key{9, 8, 7};
};

// Sixteen chunks of test bytes. The i >> 11 term moves the pattern on by one every 2048 bytes:
// byte 0 is 0 and byte 2048 is 0 + 1 = 1, where i * 131 alone would repeat every 256 bytes.
std::vector<std::uint8_t> piece() {
    std::vector<std::uint8_t> v(kChunk * 16);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    return v;
}

struct Evp {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Evp(const std::array<std::uint8_t, 32>& key, int enc) {
        if (ctx == nullptr || EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nullptr, enc, nullptr) != 1)
            die("EVP setup failed");
    }
    ~Evp() { EVP_CIPHER_CTX_free(ctx); }
};

// The recording through the recorder, and beside it the reference file: for each record of the
// recording a 12-byte head and sealed bytes of the same length, sealed by bare EVP.
Files& files() {
    // Runs once, on the first call, and serves both benchmarks. They call it ahead of their timed
    // loops, so writing the two files is not measured.
    static Files* made = [] {
        auto* f = new Files;
        auto pair = crypto::x25519_generate();
        if (!pair) die("no key");
        f->private_key = base64::encode(std::span<const std::uint8_t>(pair->private_key.span()));
        Fd out(::open(f->recording.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        auto recorder = recording::Recorder::create(std::move(out), pair->public_key,
                                                    recording::Header{"s", "t", "h", 1, "video/webm"});
        if (!recorder) die("recorder failed");
        const auto media = piece();
        for (std::size_t done = 0; done < kMedia; done += media.size()) {
            // Shortens the last piece if the piece size does not divide kMedia, so that exactly
            // 536870912 bytes go in.
            const std::size_t n = std::min(media.size(), kMedia - done);
            if (!recorder->append_media(std::span(media.data(), n))) die("recording failed");
        }
        if (!recorder->finish()) die("trailer failed");

        Evp evp(f->reference_key, 1);
        Fd ref(::open(f->reference.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        std::vector<std::uint8_t> plain(recording::kMaxPlain, 5), record(12 + recording::kMaxSealed);
        // One record for each full chunk and one more for the remainder. If kChunk divides kMedia,
        // the remainder is 0 and the last record holds just kRecordHead bytes of plaintext.
        for (std::uint64_t n = 0; n < kMedia / kChunk + 1; ++n) {
            const std::size_t size = n < kMedia / kChunk ? recording::kMaxPlain : recording::kRecordHead + kMedia % kChunk;
            // The head is the sealed size, tag included, in four bytes and the record number in
            // eight. A plaintext of 1000 bytes gives a size of 1016 and 1028 bytes in the file.
            // The number also makes the nonce, so no two records share one under this key.
            put_le(record.data(), static_cast<std::uint32_t>(size + 16));
            put_le(record.data() + 4, n);
            int len = 0;
            std::uint8_t tail[16];
            const auto nonce = crypto::noise_nonce(n);
            if (EVP_CipherInit_ex2(evp.ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1 ||
                EVP_CipherUpdate(evp.ctx, record.data() + 12, &len, plain.data(), static_cast<int>(size)) != 1 ||
                EVP_CipherFinal_ex(evp.ctx, tail, &len) != 1 ||
                EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_GET_TAG, 16, record.data() + 12 + size) != 1)
                die("EVP seal failed");
            if (::write(ref.get(), record.data(), 12 + size + 16) != static_cast<ssize_t>(12 + size + 16))
                die("reference write failed");
        }
        return f;
    }();
    return *made;
}

// Picks the outputs by extension and so spares the recording and the reference, which later passes
// read again. An output with another extension would stay behind, and every pass writes 512 MiB.
void remove_videos(const Files& f) {
    for (const auto& e : fs::directory_iterator(f.dir.path()))
        if (e.path().extension() == ".webm" || e.path().extension() == ".out") fs::remove(e.path());
}

void decrypt_recording(benchmark::State& state) {
    Files& f = files();
    const std::vector<std::string> keys{f.private_key};
    for (auto _ : state) {
        auto done = desktop::recordings::decrypt_recording_to_file(f.recording, keys, true);
        if (!done) die(done.error().chain().c_str());
        // A decryption that stopped early would look fast, so the size it reports must be exactly
        // kMedia.
        if (done->description.find("bytes")->as_u64() != kMedia) die("decryption gave another size");
        state.PauseTiming();
        remove_videos(f);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMedia));
}

void bare_open_and_write(benchmark::State& state) {
    Files& f = files();
    Evp evp(f.reference_key, 0);
    std::vector<std::uint8_t> record(recording::kMaxSealed), plain(recording::kMaxPlain);
    for (auto _ : state) {
        Fd in(::open(f.reference.c_str(), O_RDONLY | O_CLOEXEC));
        Fd out(::open((f.dir / "bare.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        std::array<std::uint8_t, 12> head{};
        std::size_t written = 0;
        // At the end of the file read returns 0, which ends the loop. A partial head ends it too,
        // and then the check of `written` below notices the missing bytes.
        while (::read(in.get(), head.data(), head.size()) == static_cast<ssize_t>(head.size())) {
            const std::uint32_t size = get_le<std::uint32_t>(head.data());
            if (::read(in.get(), record.data(), size) != static_cast<ssize_t>(size)) die("reference read failed");
            const auto nonce = crypto::noise_nonce(get_le<std::uint64_t>(head.data() + 4));
            int len = 0;
            std::uint8_t tail[16];
            // The tag is the last 16 bytes of the sealed record, so the ciphertext is size - 16
            // long. The final call checks the tag, and the plaintext is written only after that
            // has succeeded.
            if (EVP_CipherInit_ex2(evp.ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1 ||
                EVP_CIPHER_CTX_ctrl(evp.ctx, EVP_CTRL_AEAD_SET_TAG, 16, record.data() + size - 16) != 1 ||
                EVP_CipherUpdate(evp.ctx, plain.data(), &len, record.data(), static_cast<int>(size - 16)) != 1 ||
                EVP_CipherFinal_ex(evp.ctx, tail, &len) != 1)
                die("EVP open failed");
            // A sealed size of 1016 means 1000 bytes of plaintext, of which the first kRecordHead
            // are not video and are left out. Over all records the rest must add up to kMedia.
            const std::size_t media = size - 16 - recording::kRecordHead;
            if (::write(out.get(), plain.data() + recording::kRecordHead, media) != static_cast<ssize_t>(media))
                die("write failed");
            written += media;
        }
        if (written != kMedia) die("reference short");
        state.PauseTiming();
        // Closes the output before it is deleted, since an open file would keep its disk space.
        // The timer is paused, so neither step counts.
        out = Fd();
        remove_videos(f);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMedia));
}

BENCHMARK(decrypt_recording)->Unit(benchmark::kMillisecond);
BENCHMARK(bare_open_and_write)->Unit(benchmark::kMillisecond);

}  // namespace

// Both names in the table are registered function names and have to change together with the
// functions.
int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv, {{"Recording decryption to a video / bare open and write, 512 MiB", "decrypt_recording",
                      "bare_open_and_write", 1.3}});
}

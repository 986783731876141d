#pragma once
// A test publisher for downloaded programs: the publisher-check fixtures of
// tests/engine/signature (a test root and authority with CRLs and the maker's
// code-signing certificate, made by the openssl command), and programs made
// from a real ELF program with a product name and version note and a
// detached CMS signature by the maker.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/signature/product_name.hpp"
#include "engine/signature/publisher.hpp"
#include "support/process.hpp"

namespace velmora::test {

struct SignedProgram {
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> signature;  // DER CMS over the program
};

// Who signs: the name of the issuing authority and the maker's organisation (country GB).
struct TestMaker {
    std::string authority = "Test Code Signing 1";
    std::string organisation = "CALDRITH TEST LTD";
};

class TestPublisher {
public:
    explicit TestPublisher(TestMaker maker = {}) : maker_(std::move(maker)) {
        write(dir_ / "note.bin", signature::product_name_note("Velmora"));
        run({"bash", std::string(VELMORA_SOURCE_DIR) + "/tests/engine/signature/make_fixtures.sh",
             dir_.path().string(), (dir_ / "note.bin").string(), maker_.authority, maker_.organisation});
    }

    signature::PublisherCheck check() const {
        signature::PublisherCheck c;
        c.trust.certificates = {root()};
        c.trust.crls = crls();
        c.publisher = signature::Publisher{std::string(40, '0'), maker_.organisation, "GB", maker_.authority};
        return c;
    }
    // The trusted root (PEM) and the authorities' CRLs, for a trust store of files elsewhere.
    std::filesystem::path root() const { return dir_ / "root.pem"; }
    std::vector<std::filesystem::path> crls() const { return {dir_ / "root.crl", dir_ / "inter.crl"}; }

    // A copy of `base` naming itself `product` at `version`, with `trailer` appended to it,
    // signed by the maker (or by a stranger, whom the check refuses).
    SignedProgram make(std::string_view product, signature::ProductVersion version,
                       const std::filesystem::path& base = "/usr/bin/true", bool by_maker = true,
                       std::string_view trailer = {}) {
        const std::string n = std::to_string(++made_);
        const auto program = dir_ / ("program-" + n);
        auto note = signature::product_name_note(product);
        const auto version_note = signature::product_version_note(version);
        note.insert(note.end(), version_note.begin(), version_note.end());
        write(dir_ / ("note-" + n), note);
        std::filesystem::copy_file(base, program);
        run({"objcopy", "--add-section", ".note.velmora=" + (dir_ / ("note-" + n)).string(), "--set-section-flags",
             ".note.velmora=noload,readonly", program.string()});
        if (!trailer.empty()) {
            auto bytes = bytes_of(program);
            bytes.insert(bytes.end(), trailer.begin(), trailer.end());
            write(program, bytes);
        }
        const std::string who = by_maker ? "maker" : "stranger";
        run({"openssl", "cms", "-sign", "-binary", "-md", "sha256", "-in", program.string(), "-signer",
             (dir_ / (who + ".pem")).string(), "-inkey", (dir_ / (who + ".key")).string(), "-certfile",
             (dir_ / "inter.pem").string(), "-outform", "DER", "-out", program.string() + ".p7s"});
        return {bytes_of(program), bytes_of(program.string() + ".p7s")};
    }

    // The same signed by the maker, of exactly `size` bytes (a multiple of 8, the alignment of the
    // section table, and at least a page more than /usr/bin/true): /usr/bin/true with a section of
    // filler, sized once and then corrected by what objcopy's layout added.
    SignedProgram make_of_size(std::string_view product, signature::ProductVersion version, std::uint64_t size) {
        const std::string n = std::to_string(++made_);
        const auto base = dir_ / ("sized-" + n);
        const auto filler_file = dir_ / ("filler-" + n);
        std::uint64_t filler = size - std::filesystem::file_size("/usr/bin/true") - 4096;
        for (int attempt = 0;; ++attempt) {
            std::vector<std::uint8_t> filler_bytes(static_cast<std::size_t>(filler));
            for (std::size_t i = 0; i < filler_bytes.size(); ++i)
                filler_bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
            write(filler_file, filler_bytes);
            std::filesystem::remove(base);
            run({"objcopy", "--add-section", ".velmora.filler=" + filler_file.string(), "--set-section-flags",
                 ".velmora.filler=noload,readonly", "/usr/bin/true", base.string()});
            SignedProgram program = make(product, version, base);
            if (program.program.size() == size || attempt == 3) {
                std::filesystem::remove(filler_file);
                if (program.program.size() != size)
                    throw std::runtime_error("a program of " + std::to_string(size) + " bytes could not be made");
                return program;
            }
            filler = filler + size - program.program.size();
        }
    }

private:
    static void run(const std::vector<std::string>& argv) {
        auto r = run_process(argv);
        if (!r.ok()) throw std::runtime_error(argv[0] + " failed: " + r.err);
    }
    static void write(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
        write_text_file(path, std::string(bytes.begin(), bytes.end()));
    }
    static std::vector<std::uint8_t> bytes_of(const std::filesystem::path& path) {
        const std::string text = read_text_file(path);
        return {text.begin(), text.end()};
    }
    TestMaker maker_;
    TempDir dir_;
    int made_ = 0;
};

}  // namespace velmora::test

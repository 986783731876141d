#include "desktop/updates/packages.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/core/fd.hpp"

#include "engine/crypto/sha256.hpp"
#include "host/update/manifest.hpp"
#include "host/update/version.hpp"

namespace velmora::updates {
namespace fs = std::filesystem;
namespace asio = boost::asio;
using desktop::runtime::LaunchMode;

desktop::runtime::TryLock PACKAGE_PERMIT;

namespace {

void remove_folder(const fs::path& folder) noexcept {
    std::error_code ec;
    // A protected folder lost its write permission; its owner gives it back before emptying it.
    ::chmod(folder.c_str(), 0700);
    fs::remove_all(folder, ec);
}

// What an attempt killed before its copy was in place left in Downloads: a "Velmora-<version>-"
// folder of six letters or digits that holds nothing, or only the staging file of the program,
// and that no attempt holds locked any more (each holds its own folder's lock until its copy is
// in place). A folder that holds anything else is the person's.
void remove_killed_attempts(const fs::path& downloads) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(downloads, ec)) {
        const std::string name = entry.path().filename().string();
        const auto dash = name.rfind('-');
        if (!name.starts_with("Velmora-") || dash == std::string::npos || name.size() - dash != 7) continue;
        std::error_code type_ec;
        if (entry.symlink_status(type_ec).type() != fs::file_type::directory) continue;
        const Fd folder(::open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::vector<fs::path> inside;
        for (const auto& e : fs::directory_iterator(entry.path(), type_ec)) inside.push_back(e.path());
        if (type_ec) continue;
        if (!inside.empty()) {
            const fs::path partial = staging_path(entry.path() / kPellwinProgram);
            if (inside.size() != 1 || inside[0] != partial) continue;
            // A folder an earlier version of the program made holds no lock; its staging file does.
            const Fd held(::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
            (void)::unlink(partial.c_str());
        }
        (void)::rmdir(entry.path().c_str());
    }
}

// A new folder for one attempt's copy, locked (flock) by the descriptor returned until the copy is
// in place, so that no other attempt takes it for a killed one's. One that another attempt removed
// between its making and its lock is given up for another.
Result<std::pair<fs::path, Fd>> make_locked_folder(const fs::path& downloads, std::string_view version) {
    constexpr int kTries = 8;
    for (int tries = 0; tries < kTries; ++tries) {
        auto folder = make_unique_folder(downloads, "Velmora-" + std::string(version) + "-");
        if (!folder) return fail(std::move(folder.error()));
        Fd held(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!held) {
            if (errno == ENOENT) continue;
            auto failed = fail_errno("Cannot open " + folder->string());
            (void)::rmdir(folder->c_str());
            return failed;
        }
        // Held by the attempt that is removing it.
        if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) continue;
            auto failed = fail_errno("Cannot lock " + folder->string());
            (void)::rmdir(folder->c_str());
            return failed;
        }
        struct stat st {};
        if (::fstat(held.get(), &st) != 0) return fail_errno("Cannot read " + folder->string());
        if (st.st_nlink > 0) return std::pair{std::move(*folder), std::move(held)};
    }
    return fail("Cannot create a folder in " + downloads.string() + ": each new one was removed at once");
}

struct Catalogued {
    Releases releases;
    update::Packages packages;
};

asio::awaitable<Result<Catalogued>> catalog_of(const PackageServices& s) {
    auto client = s.client();
    if (!client) co_return fail(std::move(client.error()));
    const Releases releases{s.releases, **client};
    auto catalog = co_await fetch_catalog(releases, s.launch_mode());
    if (!catalog) co_return fail(std::move(catalog.error()));
    co_return Catalogued{releases, std::move(*catalog)};
}

// The program file and the publisher signature beside it.
struct ReleaseProgram {
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> signature;
};

// The program at `path`, checked against its catalogue entry before anything else is fetched.
asio::awaitable<Result<ReleaseProgram>> fetch_program(Releases releases, std::string path,
                                                      const update::Artifact& declared) {
    auto bytes = co_await fetch_release_file(releases, path, kMaxPackage);
    if (!bytes) co_return fail(std::move(bytes.error()));
    if (auto v = update::verify_artifact(*bytes, declared); !v) co_return fail(std::move(v.error()));
    auto signature = co_await fetch_release_file(releases, path + std::string(signature::kSignatureSuffix),
                                                 kMaxSignatureFile);
    if (!signature) co_return fail(std::move(signature.error()));
    co_return ReleaseProgram{std::move(*bytes), std::move(*signature)};
}

}  // namespace

std::string pellwin_package_path(std::string_view version) {
    return "/downloads/releases/" + std::string(version) + "/" + std::string(kPellwinProgram);
}

std::string host_package_path(std::string_view version) {
    return "/downloads/releases/" + std::string(version) + "/" + std::string(kHostSetupProgram);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_release_file(Releases releases, std::string path,
                                                                     std::uint64_t limit) {
    FetchRule rule;
    rule.max_bytes = static_cast<std::size_t>(limit);
    rule.limit = kPackageRequestLimit;
    rule.too_large = kPackageTooLarge;
    auto fetching = fetch_from_origins(releases.client, releases.source.origins, std::move(path), std::move(rule));
    co_return co_await std::move(fetching);
}

asio::awaitable<Result<update::Packages>> fetch_catalog(Releases releases, LaunchMode mode) {
    if (mode != LaunchMode::pellwin) co_return fail(std::string(kOpenPellwin));
    auto bytes = co_await fetch_release_file(releases, std::string(kCatalogPath), kMaxCatalog);
    if (!bytes) co_return fail(std::move(bytes.error()));
    const auto trusted = releases.source.trusted();
    auto opened = update::open_package_catalogue(
        trusted, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!opened) co_return fail(std::move(opened.error()));
    co_return std::move(opened->packages);
}

asio::awaitable<Result<json::Value>> check_pellwin_update(const PackageServices& s) {
    auto catalogued = co_await catalog_of(s);
    if (!catalogued) co_return fail(std::move(catalogued.error()));
    const update::Packages& catalog = catalogued->packages;
    auto newer = update::catalogue_is_newer(catalog, s.current_version);
    if (!newer) co_return fail(std::move(newer.error()));
    json::Object answer;
    answer.emplace("available", *newer);
    answer.emplace("version", catalog.version);
    answer.emplace("currentVersion", s.current_version);
    co_return json::Value(std::move(answer));
}

Result<fs::path> stage_pellwin(const fs::path& downloads, std::string_view version, std::span<const std::uint8_t> bytes,
                               std::span<const std::uint8_t> signature, const signature::PublisherCheck& publisher) {
    // A home whose Downloads folder was never made gets it, as the person's file manager would make it.
    std::error_code made;
    fs::create_directories(downloads, made);
    if (made)
        return fail(Error::platform("Cannot create the Downloads folder " + downloads.string() + ": " + made.message(),
                                    made.value()));
    remove_killed_attempts(downloads);
    auto attempt = make_locked_folder(downloads, version);
    if (!attempt) return fail(std::move(attempt.error()));
    const auto& [folder, lock] = *attempt;
    const fs::path program = folder / kPellwinProgram;
    auto handle = stage_package(program, bytes, signature, "Velmora", publisher);
    if (!handle) {
        remove_folder(folder);
        return fail(std::move(handle.error()));
    }
    // The copy is the person's now: it stays, and its handle and the folder's lock close here.
    return program;
}

asio::awaitable<Result<json::Value>> download_pellwin_update(const PackageServices& s) {
    auto permit = s.permit->try_write();
    if (!permit) co_return fail(std::string(kDownloadBusy));
    auto catalogued = co_await catalog_of(s);
    if (!catalogued) co_return fail(std::move(catalogued.error()));
    const Releases& releases = catalogued->releases;
    const update::Packages& catalog = catalogued->packages;
    auto newer = update::catalogue_is_newer(catalog, s.current_version);
    if (!newer) co_return fail(std::move(newer.error()));
    if (!*newer) co_return fail(std::string(kPellwinCurrent));
    auto program = co_await fetch_program(releases, pellwin_package_path(catalog.version), catalog.pellwin);
    if (!program) co_return fail(std::move(program.error()));
    auto downloads = s.downloads_folder();
    if (!downloads) co_return fail(std::string(kUnknownPath));

    auto handle = async::spawn_blocking(
        s.blocking, [downloads = std::move(*downloads), version = catalog.version, program = std::move(*program),
                     publisher = s.publisher]() -> Result<fs::path> {
            return stage_pellwin(downloads, version, program.bytes, program.signature, publisher);
        });
    auto joined = co_await handle.join();
    if (!joined) co_return fail(joined.error().text);
    if (!*joined) co_return fail(std::move(joined->error()));
    co_return json::Value((*joined)->string());
}

Status run_host_setup(const fs::path& temporary, std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> signature,
                      const signature::PublisherCheck& publisher,
                      const std::function<Status(const os::StagedInstaller& setup)>& run_installer) {
    auto folder = make_unique_folder(temporary, ".tmp");
    if (!folder) return fail(std::move(folder.error()));
    const fs::path setup = *folder / kHostSetupProgram;
    Status result;
    {
        auto handle = stage_package(setup, bytes, signature, "Velmora Host", publisher);
        const crypto::Sha256Digest digest = crypto::sha256(bytes);
        bytes = {};
        // The staged file stays open while the setup program runs; what runs is the bytes checked.
        result = handle ? run_installer(os::StagedInstaller{setup, handle->get(), digest})
                        : Status(fail(std::move(handle.error())));
    }
    remove_folder(*folder);
    return result;
}

asio::awaitable<Result<json::Value>> install_host_from_pellwin(const PackageServices& s) {
    auto permit = s.permit->try_write();
    if (!permit) co_return fail(std::string(kInstallBusy));
    auto catalogued = co_await catalog_of(s);
    if (!catalogued) co_return fail(std::move(catalogued.error()));
    const Releases& releases = catalogued->releases;
    const update::Packages& catalog = catalogued->packages;
    auto current = update::is_at_least(catalog, s.current_version);
    if (!current) co_return fail(std::move(current.error()));
    if (!*current) co_return fail(std::string(kHostPackageOlder));
    auto program = co_await fetch_program(releases, host_package_path(catalog.version), catalog.host_installer);
    if (!program) co_return fail(std::move(program.error()));
    auto temporary = s.temporary_folder();
    if (!temporary) co_return fail(std::move(temporary.error()));

    auto handle = async::spawn_blocking(
        s.blocking, [temporary = std::move(*temporary), program = std::move(*program), publisher = s.publisher,
                     run = s.run_installer]() mutable -> Status {
            return run_host_setup(temporary, std::move(program.bytes), std::move(program.signature), publisher, run);
        });
    auto joined = co_await handle.join();
    if (!joined) co_return fail(joined.error().text);
    if (!*joined) co_return fail(std::move(joined->error()));
    co_return json::Value(nullptr);
}

}  // namespace velmora::updates

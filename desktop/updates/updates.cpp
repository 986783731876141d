/*
 * Carries an update from the feed to a checked installer on disk. check_release reads the stable
 * feed and, if asked, a ring's; select_update turns a newer manifest into an AvailableUpdate;
 * download fetches the installer and its signature, checks them and has stage_package write them
 * out. The resulting DownloadedUpdate owns its staging folder and deletes it unless keep() was
 * called. The folder and staging helpers also serve the package commands, which use the same
 * staging name and lock to tell a live attempt from a killed one.
 */
#include "desktop/updates/updates.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "engine/crash_report/write_file_synced.hpp"
#include "host/update/packages.hpp"
#include "host/update/product_version.hpp"
#include "host/update/version.hpp"

namespace velmora::updates {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// How much of a staged file is read back and compared at a time.
constexpr std::size_t kReadBackPiece = std::size_t{1} << 20;

// errno is copied first, because strerror and the string building may change it.
Error errno_error(const std::string& what) {
    const int e = errno;
    return Error::platform(what + ": " + std::strerror(e), e);
}

// Rebuilds the feed entry from the chosen update, so that the installer check sees the declared
// values, with the url as the feed wrote it and not the resolved download_url.
update::Platform declared_entry(const AvailableUpdate& u) {
    update::Platform entry;
    entry.url = u.url;
    entry.signature = u.signature;
    entry.sha256 = u.sha256;
    entry.length = u.length;
    entry.signatures = u.signatures;
    return entry;
}

// 27 bytes that the packaging step finds and rewrites; kept in the file even though only its
// view is read.
[[gnu::used]] char kMarkerBytes[] = "velmora-package-kind----NSS";
// sizeof counts the closing zero byte, so 28 - 1 = 27 must equal the width; a marker of another
// length does not build.
static_assert(sizeof kMarkerBytes - 1 == kPackageKindWidth);

}  // namespace

const std::string_view kPackageKindMarker(kMarkerBytes, kPackageKindWidth);

// true stands for the Viewer and false for the installed Host; neither is a failure. The marker is
// tested before the mode, so a program without the NSS ending gets the setup message in every
// mode.
Result<bool> update_product(std::string_view marker, desktop::runtime::LaunchMode mode) {
    if (marker.size() != kPackageKindWidth || !marker.ends_with("NSS"))
        return fail("Install the Viewer or Host with its setup program to use in-app updates");
    if (mode == desktop::runtime::LaunchMode::viewer) return true;
    if (mode == desktop::runtime::LaunchMode::installed_host) return false;
    return fail("Pellwin uses a fresh download from your technician");
}

Result<bool> update_product() { return update_product(kPackageKindMarker, desktop::runtime::detect_launch_mode()); }

// With is_viewer true and no ring this gives /downloads/updates/viewer.json; with false and the
// ring "beta", /downloads/updates/beta/host.json.
std::string feed_path(bool is_viewer, std::optional<std::string_view> ring) {
    std::string path = "/downloads/updates/";
    if (ring) path += std::string(*ring) + "/";
    path += is_viewer ? "viewer" : "host";
    return path + ".json";
}

// A feed that arrives but cannot be read counts like a failed fetch: the next origin is tried.
// Each origin gets the full kFeedLimit, so three dead ones can take three times that. Only the
// last error is reported.
asio::awaitable<Result<Manifest>> fetch_manifest(Releases releases, std::string path) {
    std::optional<Error> last;
    for (const std::string& origin : releases.source.origins) {
        FetchRule rule;
        rule.max_bytes = kMaxFeedSize;
        rule.limit = kFeedLimit;
        auto body = co_await fetch_release(releases.client, origin + path, rule);
        if (!body) {
            last = std::move(body.error());
            continue;
        }
        auto manifest = read_release_manifest(
            std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
        if (manifest) co_return manifest;
        last = std::move(manifest.error());
    }
    // Every failed pass sets an error, so none here means that the list of origins was empty.
    if (!last) co_return fail("No release origin");
    co_return fail(std::move(*last));
}

asio::awaitable<Result<Manifest>> check_release(Releases releases, bool is_viewer, std::optional<std::string> ring) {
    auto stable = co_await fetch_manifest(releases, feed_path(is_viewer, std::nullopt));
    // A stable feed that fails ends the check here; a ring is never asked to stand in for it.
    if (!stable || !ring) co_return stable;
    auto ringed = co_await fetch_manifest(releases, feed_path(is_viewer, *ring));
    // A ring that cannot be read or is not ahead leaves the stable release in force.
    if (!ringed) co_return stable;
    // The ring must be strictly ahead: stable 2.4.0 with ring 2.4.1 gives the ring's manifest,
    // while 2.4.0 on both, or a comparison that fails, gives the stable one.
    auto newer = update::is_newer_version(ringed->version, stable->version);
    if (newer && *newer) co_return ringed;
    co_return stable;
}

Result<std::optional<AvailableUpdate>> select_update(const Manifest& manifest, bool is_viewer,
                                                     std::string_view running_version, const ReleaseSource& source) {
    auto newer = update::is_newer_version(manifest.version, running_version);
    if (!newer) return fail(std::move(newer.error()));
    // Up to date is a success with an empty optional. This comes before the platform lookup, so a
    // feed without this platform's package is an error only when its version is newer.
    if (!*newer) return std::optional<AvailableUpdate>();
    auto entry = manifest.platform(kPlatformKey);
    if (!entry) return fail(std::move(entry.error()));
    const update::Platform& p = **entry;
    auto url = update::release_download_url(p.url, source.origin_views());
    if (!url) return fail(std::move(url.error()));
    AvailableUpdate u;
    u.length = p.length;
    // Both forms of the address are kept: this one goes back into the declared entry for the
    // installer check, download_url is the one fetched.
    u.url = p.url;
    u.signatures = p.signatures;
    u.signature = p.signature;
    u.sha256 = p.sha256;
    u.version = manifest.version;
    u.current_version = std::string(running_version);
    u.download_url = std::move(*url);
    u.notes = manifest.notes;
    u.is_viewer = is_viewer;
    return std::optional<AvailableUpdate>(std::move(u));
}

DownloadedUpdate::DownloadedUpdate(std::string v, fs::path i, fs::path s, Fd h, bool viewer)
    : version(std::move(v)), installer(std::move(i)), staging_folder(std::move(s)), installer_handle(std::move(h)),
      is_viewer(viewer) {}

DownloadedUpdate::DownloadedUpdate(DownloadedUpdate&& o) noexcept
    : version(std::move(o.version)), installer(std::move(o.installer)), staging_folder(std::move(o.staging_folder)),
      installer_handle(std::move(o.installer_handle)), is_viewer(o.is_viewer), kept_(o.kept_) {
    // A moved-from path may still hold text, so it is cleared by hand; otherwise both objects
    // could own the folder, and the end of the old one would delete it under the new one.
    o.staging_folder.clear();
}

DownloadedUpdate& DownloadedUpdate::operator=(DownloadedUpdate&& o) noexcept {
    if (this != &o) {
        // The folder held so far must go before its path is overwritten, as nothing else here
        // would remove it later. One marked by keep() stays on disk.
        discard();
        version = std::move(o.version);
        installer = std::move(o.installer);
        staging_folder = std::move(o.staging_folder);
        installer_handle = std::move(o.installer_handle);
        is_viewer = o.is_viewer;
        kept_ = o.kept_;
        o.staging_folder.clear();
    }
    return *this;
}

DownloadedUpdate::~DownloadedUpdate() { discard(); }

// Turns later discard() calls into no-ops, the destructor's included, so the folder outlives this
// object.
void DownloadedUpdate::keep() noexcept { kept_ = true; }

void DownloadedUpdate::discard() noexcept {
    if (kept_ || staging_folder.empty()) return;
    // The handle is let go before the folder that holds its file is deleted. A failed removal is
    // ignored, and the path is cleared after it, so a second call does nothing.
    installer_handle = Fd();
    std::error_code ec;
    fs::remove_all(staging_folder, ec);
    staging_folder.clear();
}

fs::path temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    // Only an absolute TMPDIR counts. Unset, empty or relative, it gives /tmp, so the result never
    // depends on the working directory.
    if (tmp != nullptr && *tmp == '/') return tmp;
    return "/tmp";
}

Result<fs::path> make_unique_folder(const fs::path& parent, std::string_view prefix) {
    // Six draws from 62 characters give 62^6, about 56.8 billion names, so a clash is rare and a
    // few retries settle it.
    static constexpr std::string_view kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 draw(seed());
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    for (std::uint32_t tries = 0; tries < kMaxFolderNames; ++tries) {
        std::string name(prefix);
        for (int i = 0; i < 6; ++i) name += kLetters[pick(draw)];
        const fs::path folder = parent / name;
        // mkdir makes the folder or fails in one step, so success means that it is new and open to
        // its owner only. Just a taken name is worth another draw; a missing or read-only parent
        // fails at once.
        if (::mkdir(folder.c_str(), 0700) == 0) return folder;
        if (errno != EEXIST) return fail(errno_error("Cannot create a folder in " + parent.string()));
    }
    return fail("too many temporary files exist");
}

fs::path staging_path(const fs::path& path) {
    fs::path partial = path;
    // += lengthens the file name itself, where / would add a path component. The staging file thus
    // lies in the same folder as its final name, and the later rename stays within one file
    // system.
    partial += kStagingSuffix;
    return partial;
}

Result<Fd> stage_package(const fs::path& path, std::span<const std::uint8_t> bytes,
                         std::span<const std::uint8_t> signature, std::string_view product,
                         const signature::PublisherCheck& check) {
    // Written under a temporary name, owner-only and locked while this attempt runs, and renamed
    // to its own only once checked: a program under its name is always a whole, checked one.
    const fs::path partial = staging_path(path);
    struct stat taken {};
    // lstat does not follow links, so even a dangling link counts as a taken name. Since the call
    // succeeded, errno is set by hand for the message.
    if (::lstat(path.c_str(), &taken) == 0) {
        errno = EEXIST;
        return fail(errno_error("Cannot create " + path.string()));
    }
    // O_EXCL refuses a file or link that already exists, so the bytes only ever go into a file
    // made by this call. After most failures below the partial file stays; the callers remove its
    // whole folder.
    Fd out(::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return fail(errno_error("Cannot create " + partial.string()));
    // The lock belongs to this descriptor and ends when it closes on return. Until then
    // remove_killed_attempts, which tries the same lock, leaves the file alone.
    if (::flock(out.get(), LOCK_EX | LOCK_NB) != 0) return fail(errno_error("Cannot lock " + partial.string()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take fewer bytes than offered, so each pass goes on from what is done; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error("Cannot write " + partial.string()));
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0) return fail(errno_error("Cannot flush " + partial.string()));
    // A second, read-only descriptor does the reading back and is the one returned, so the caller
    // holds the checked file without being able to write to it, and the writing one closes here.
    Fd in(::open(partial.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in) return fail(errno_error("Cannot open " + partial.string()));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(errno_error("Cannot read " + partial.string()));
    if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return fail("Staged package length changed");
    // Compared a piece at a time, so the check holds no second copy of the program; reading one
    // byte past the expected end shows a file that grew.
    std::vector<std::uint8_t> piece(std::min<std::size_t>(bytes.size() + 1, kReadBackPiece));
    std::size_t got = 0;
    for (;;) {
        // want is never zero, so a read of 0 bytes can only mean the end of the file. For a
        // program of 3 MiB the loop reads three pieces of 1 MiB, then asks for 1 byte and gets 0;
        // an empty one starts with that 1-byte read.
        const std::size_t want = std::min(piece.size(), bytes.size() + 1 - got);
        const ssize_t n = ::pread(in.get(), piece.data(), want, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_error("Cannot read " + partial.string()));
        if (n == 0) break;
        const auto read = static_cast<std::size_t>(n);
        // The length is tested first, so the comparison never runs past the end of the expected
        // bytes.
        if (got + read > bytes.size() || !std::equal(piece.begin(), piece.begin() + n, bytes.subspan(got).begin()))
            return fail("Staged package differs from the signed catalog");
        got += read;
    }
    // Catches a file that became shorter after its size was taken: the loop then ends early with
    // all pieces equal.
    if (got != bytes.size()) return fail("Staged package differs from the signed catalog");
    // The file holds exactly these bytes, so the publisher check reads them from memory.
    if (auto signed_ok = signature::verify_signed_program_of(bytes, signature, product, check); !signed_ok)
        return fail(std::move(signed_ok.error()));
    // The file becomes executable only after the checks passed, and the second fsync puts the new
    // mode on disk before the rename gives it its name.
    if (::fchmod(out.get(), 0700) != 0 || ::fsync(out.get()) != 0)
        return fail(errno_error("Cannot make " + partial.string() + " runnable"));
    if (auto named = crash_report::rename_synced(partial, path, false); !named) {
        // The name was taken meanwhile: what is there stays, this copy goes.
        if (named.error().code() == EEXIST) (void)::unlink(partial.c_str());
        return fail(std::move(named.error()));
    }
    // The descriptor read and checked is the one of the file now under its name.
    return in;
}

asio::awaitable<Result<DownloadedUpdate>> download(AvailableUpdate u, Releases releases, DownloadPlace place) {
    // The steady clock keeps the time limit unaffected by changes to the system time.
    const auto started = std::chrono::steady_clock::now();
    FetchRule rule;
    rule.max_bytes = kMaxDownload;
    rule.limit = place.limit;
    rule.timed_out = "Update download timed out";
    rule.progress = place.progress;
    const std::string url(u.download_url.buffer());
    auto bytes = co_await fetch_release(releases.client, url, rule);
    if (!bytes) co_return fail(std::move(bytes.error()));
    // The signature file counts against the same time limit.
    const auto left = place.limit - (std::chrono::steady_clock::now() - started);
    // With a limit of 300 s and 280 s spent on the installer, the signature gets 20 s. With
    // nothing left the download ends here, with the same text as a timeout during a fetch.
    if (left <= std::chrono::steady_clock::duration::zero()) co_return fail("Update download timed out");
    FetchRule signature_rule;
    signature_rule.max_bytes = kMaxSignatureFile;
    signature_rule.limit = left;
    signature_rule.timed_out = "Update download timed out";
    auto signature = co_await fetch_release(releases.client, url + std::string(signature::kSignatureSuffix),
                                            signature_rule);
    if (!signature) co_return fail(std::move(signature.error()));

    const auto trusted = releases.source.trusted();
    const auto flavour = u.is_viewer ? update::Flavour::Viewer : update::Flavour::Host;
    // These checks read the installer from memory before any folder is made, so one refused here
    // never reaches the disk.
    auto verified = update::check_update_installer(trusted, flavour, u.version, u.current_version, declared_entry(u),
                                                   *bytes);
    if (!verified) co_return fail(std::move(verified.error()));
    if (auto v = update::verify_installer_version(*bytes, u.version); !v) co_return fail(std::move(v.error()));

    auto folder = make_unique_folder(place.parent, "Velmora-update-");
    if (!folder) co_return fail(std::move(folder.error()));
    // For version 2.5.0 the name is Velmora-2.5.0-setup.exe. read_release_manifest accepts only
    // x.y.z versions, so one from there brings no path separator into it.
    const fs::path installer = *folder / ("Velmora-" + u.version + "-setup.exe");
    auto handle = stage_package(installer, *bytes, *signature, u.is_viewer ? "Velmora Viewer" : "Velmora Host",
                                place.publisher);
    // No DownloadedUpdate owns the folder yet, so it has to be removed by hand, with any partial
    // file in it.
    if (!handle) {
        std::error_code ec;
        fs::remove_all(*folder, ec);
        co_return fail(std::move(handle.error()));
    }
    // From here the returned object owns the folder: dropped without keep(), it deletes the
    // installer too.
    co_return DownloadedUpdate(u.version, installer, *folder, std::move(*handle), u.is_viewer);
}

}  // namespace velmora::updates

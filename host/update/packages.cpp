/*
 * Opens the signed package catalogue, checks an update installer before use and limits download
 * locations to the release directory. The catalogue follows the same path as the Host manifest and
 * borrows its validation for the version and files. For locations, the text is first normalised as
 * the URL Standard reads it, then parsed into a Location, compared with the origins, and rebuilt
 * as a new URL from the compared parts. Origins pass through the same parser, so both sides are
 * compared in one form.
 */
#include "host/update/packages.hpp"

#include <boost/url/parse.hpp>

#include <vector>

#include "host/update/version.hpp"

namespace velmora::update {
namespace {

// Folds ASCII letters alone, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// "%2e" is an escaped dot, which the URL Standard treats as a dot in these segments.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignoring_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
           equals_ignoring_case(s, "%2e%2e");
}

// What the URL Standard does to the text before it reads a special URL: no
// surrounding spaces or C0 controls, no tabs or line breaks anywhere, and
// backslashes before the query read as slashes.
std::string url_standard_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string out;
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    const std::size_t colon = out.find(':');
    const std::string_view scheme = std::string_view(out).substr(0, colon);
    const bool special = colon != std::string::npos &&
                         (equals_ignoring_case(scheme, "https") || equals_ignoring_case(scheme, "http") ||
                          equals_ignoring_case(scheme, "wss") || equals_ignoring_case(scheme, "ws") ||
                          equals_ignoring_case(scheme, "ftp") || equals_ignoring_case(scheme, "file"));
    if (special) {
        for (std::size_t i = colon; i < out.size() && out[i] != '?' && out[i] != '#'; ++i)
            if (out[i] == '\\') out[i] = '/';
    }
    return out;
}

// The path with its dot segments (also written %2e) resolved, as the URL Standard reads it.
std::string resolved_path(std::string_view path) {
    std::vector<std::string_view> segments;
    if (path.starts_with('/')) path.remove_prefix(1);
    bool trailing_slash = false;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
        if (is_double_dot(segment)) {
            // A double dot at the root has nothing to remove and is ignored: "/a/../../b" pushes
            // a, drops it, skips the second pair and gives "/b".
            if (!segments.empty()) segments.pop_back();
            // A dot segment in last place names a directory: "/a/b/.." drops b and ends as "/a/".
            trailing_slash = last;
        } else if (is_single_dot(segment)) {
            trailing_slash = last;
        } else {
            // Empty segments are kept, so "/a//b" stays as it is and "/a/" keeps its final slash.
            segments.push_back(segment);
            trailing_slash = false;
        }
        if (last) break;
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (std::string_view s : segments) {
        out += '/';
        out += s;
    }
    if (trailing_slash || out.empty()) out += '/';
    return out;
}

// The parts of a URL in comparable form: scheme and host in lower case, the default https port
// dropped, the path resolved.
struct Location {
    std::string scheme;
    std::string host;
    bool has_port = false;
    std::string port;  // empty: the scheme's default
    bool has_credentials = false;
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};

Result<Location> parse_location(std::string_view text) {
    // The parsed view points into this string, so it must live until the fields have been copied
    // into loc.
    const std::string prepared = url_standard_text(text);
    auto parsed = boost::urls::parse_uri(prepared);
    if (!parsed) return fail("Invalid URL: " + parsed.error().message());
    const boost::urls::url_view& u = *parsed;
    Location loc;
    for (char c : u.scheme()) loc.scheme += lower(c);
    for (char c : u.host()) loc.host += lower(c);
    // An empty port, or 443 with https, counts as no port, so locations with and without ":443"
    // compare equal.
    loc.has_port = u.has_port() && !u.port().empty() && !(loc.scheme == "https" && u.port() == "443");
    if (loc.has_port) loc.port = u.port();
    loc.has_credentials = !u.encoded_user().empty() || !u.encoded_password().empty();
    loc.path = resolved_path(u.encoded_path());
    loc.has_query = u.has_query();
    loc.has_fragment = u.has_fragment();
    return loc;
}

}  // namespace

Result<OpenedPackages> open_package_catalogue(std::span<const TrustedKey> trusted, std::string_view document) {
    auto envelope = read_signed_declaration(document);
    if (!envelope) return fail(std::move(envelope.error()));
    auto opened = open_signed_declaration(trusted, *envelope, ReleaseKind::Packages, kHostMinisignKeyId);
    if (!opened) return fail(std::move(opened.error()));
    const std::string_view payload(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
    auto packages = json::read<Packages>(payload);
    if (!packages) return fail(std::move(packages.error()));
    if (packages->product != kPackagesProduct || packages->schema != 1) return fail("Wrong package catalog");
    // The Host's product name and schema numbers are filled in so that those rules hold by
    // construction; validate then judges just the catalogue's version and its two files.
    const Manifest rules{std::string(kHostManifestProduct), 1, 1, packages->version,
                         ArtifactPair{packages->pellwin, packages->host_installer}};
    if (auto v = rules.validate(); !v) return fail(std::move(v.error()));
    return OpenedPackages{std::move(*packages), std::move(opened->key_id)};
}

Result<bool> catalogue_is_newer(const Packages& packages, std::string_view version) {
    return is_newer_version(packages.version, version);
}

Result<bool> is_at_least(const Packages& packages, std::string_view minimum) {
    auto order = compare_version_texts(packages.version, minimum);
    if (!order) return fail(std::move(order.error()));
    // Zero counts as at least, unlike catalogue_is_newer, which needs a strictly later version.
    return *order >= 0;
}

Result<std::string> check_update_installer(std::span<const TrustedKey> trusted, Flavour flavour,
                                           std::string_view candidate, std::string_view running,
                                           const Platform& entry, std::span<const std::uint8_t> installer) {
    // The version checks need no look at the bytes, so an old or too distant candidate is refused
    // before the installer is examined.
    auto newer = is_newer_version(candidate, running);
    if (!newer) return fail(std::move(newer.error()));
    if (!*newer) return fail("Update is not newer than this version");
    auto span = within_upgrade_span(candidate, running);
    if (!span) return fail(std::move(span.error()));
    if (!*span)
        return fail("Update " + std::string(candidate) + " is too far ahead of " + std::string(running) +
                    "; it was not installed");
    // Checked before the declaration, whose verification may hash the whole installer.
    if (installer.size() > kMaxInstallerSize) return fail("Update exceeds package size limit");
    return verify_installer_declaration(trusted, flavour, candidate, entry, installer);
}

Result<boost::urls::url> release_download_url(std::string_view text) {
    return release_download_url(text, RELEASE_ORIGINS);
}

Result<boost::urls::url> release_download_url(std::string_view text, std::span<const std::string_view> origins) {
    auto location = parse_location(text);
    if (!location) return fail(std::move(location.error()));
    bool on_release_origin = false;
    for (std::string_view origin : origins) {
        auto o = parse_location(origin);
        // An origin that does not parse, or has no host, matches nothing. Its scheme is not
        // compared; https is demanded of the location below.
        if (o && !o->host.empty() && o->host == location->host && o->port == location->port)
            on_release_origin = true;
    }
    const std::string& path = location->path;
    // The prefix is tested on the resolved path: "/downloads/releases/../x" has become
    // "/downloads/x" and fails.
    const bool accepted = on_release_origin && location->scheme == "https" && !location->has_credentials && path.starts_with("/downloads/releases/") &&
                          path.find("/../") == std::string::npos && !location->has_query &&
                          !location->has_fragment;
    if (!accepted) return fail("Update location is outside the release directory");
    // Built from the checked parts instead of the input text, so the caller gets exactly the host,
    // port and path that were compared.
    boost::urls::url url;
    url.set_scheme("https");
    url.set_encoded_host(location->host);
    if (location->has_port) url.set_port(location->port);
    url.set_encoded_path(path);
    return url;
}

}  // namespace velmora::update

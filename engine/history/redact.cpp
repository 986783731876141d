#include "engine/history/redact.hpp"

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "engine/core/utf8.hpp"

namespace velmora::history {
namespace {

constexpr std::array<std::string_view, 18> kSecretNames = {
    "password", "passwd", "pwd", "pass", "secret", "token", "apikey", "api_key", "accesskey", "access_key",
    "client_secret", "sas", "sig", "signature", "auth", "credential", "credentials", "key"};

constexpr std::array<std::string_view, 19> kSecretValueOptions = {
    "-key", "-pass", "-token", "--pass", "-secret", "-apikey", "--token", "--secret", "--apikey", "-password",
    "--api-key", "--password", "-accesstoken", "-clientsecret", "--client-secret", "--oauth2-bearer",
    "--http-password", "--proxy-password", "-plaintextpassword"};

// GitHub classic, OAuth and server-to-server tokens, GitHub fine-grained tokens, Slack bot and
// user tokens, AWS long-term key ids, OpenAI-style keys, and JSON Web Tokens ('{"' in Base64url).
constexpr std::array<std::string_view, 9> kTokenShapes = {"ghp_",  "gho_",  "ghs_", "github_pat_", "xoxb-",
                                                         "xoxp-", "akia", "sk-",  "eyj"};

// PowerShell's scopes of a variable name; one is stripped before the name is tested.
constexpr std::array<std::string_view, 6> kScopes = {"env:", "global:", "script:", "local:", "private:", "variable:"};

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_quote(char c) { return c == '"' || c == '\''; }

// The scalar at `at` is white space; `length` gets its byte length.
bool white_space_at(std::string_view text, std::size_t at, std::size_t& length) {
    std::size_t next = at;
    const char32_t c = utf8::next(text, next);
    length = next - at;
    return c != utf8::kIllFormed && utf8::is_white_space(c);
}

// The end of the token that starts at `at`.
std::size_t token_end(std::string_view line, std::size_t at) {
    char quote = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (c == '\\' || c == '`') {
            at += 1;
            if (at < line.size()) {
                std::size_t n = 0;
                white_space_at(line, at, n);
                at += n == 0 ? 1 : n;
            }
            continue;
        }
        if (quote != 0) {
            if (c == quote) quote = 0;
            at += 1;
            continue;
        }
        if (is_quote(c)) {
            quote = c;
            at += 1;
            continue;
        }
        std::size_t n = 0;
        if (white_space_at(line, at, n)) break;
        at += n == 0 ? 1 : n;
    }
    return at;
}

struct LineFlags {
    bool transfer = false;
    bool login = false;
    bool mysql = false;
    bool sql_server = false;
    bool secure_string = false;
    bool net_user = false;
};

LineFlags line_flags(std::string_view line) {
    const std::string l = lowered(line);
    LineFlags f;
    f.transfer = contains(l, "curl") || contains(l, "wget");
    f.login = contains(l, "docker login") || contains(l, "podman login") || contains(l, "sshpass") ||
              contains(l, "helm registry login");
    f.mysql = contains(l, "mysql") || contains(l, "mariadb");
    f.sql_server = contains(l, "sqlcmd") || contains(l, "osql") || contains(l, "bcp ");
    f.secure_string = contains(l, "convertto-securestring") || contains(l, "-asplaintext");
    std::size_t at = 0;
    std::size_t n = 0;
    while (at < l.size() && white_space_at(l, at, n)) at += n;
    const std::string_view rest = std::string_view(l).substr(at);
    f.net_user = rest.starts_with("net user ") || rest.starts_with("net.exe user ");
    return f;
}

// The JSON rule: secret-named members of inline JSON get "[hidden]" as their value.
std::optional<Redacted> redact_json(std::string_view t) {
    Redacted out;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = t.find('"', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = t.find('"', open + 1);
        if (close == std::string_view::npos) break;
        const std::string_view key = t.substr(open + 1, close - open - 1);
        std::size_t after = close + 1;
        std::size_t n = 0;
        while (after < t.size() && white_space_at(t, after, n)) after += n;
        if (after >= t.size() || t[after] != ':' || !is_secret_name(key)) {
            out.text += t.substr(at, close + 1 - at);
            at = close + 1;
            continue;
        }
        std::size_t value = after + 1;
        while (value < t.size() && white_space_at(t, value, n)) value += n;
        std::size_t end = value;
        if (value < t.size() && t[value] == '"') {
            end = value + 1;
            bool closed = false;
            while (end < t.size()) {
                if (t[end] == '\\') {
                    end += 2;
                    continue;
                }
                if (t[end] == '"') {
                    end += 1;
                    closed = true;
                    break;
                }
                end += 1;
            }
            if (!closed) end = t.size();
            end = std::min(end, t.size());
        } else {
            end = t.find_first_of(",}]", value);
            if (end == std::string_view::npos) end = t.size();
        }
        if (end == value) {
            out.text += t.substr(at, close + 1 - at);
            at = close + 1;
            continue;
        }
        out.text += t.substr(at, value - at);
        out.text += "\"";
        out.text += kHidden;
        out.text += "\"";
        out.count += 1;
        at = end;
    }
    out.text += t.substr(at);
    if (out.count == 0) return std::nullopt;
    return out;
}

// The Cookie-header rule.
std::optional<std::string> redact_cookie_header(std::string_view T, std::string_view t) {
    std::string_view r = t;
    if (r.starts_with("--header="))
        r.remove_prefix(9);
    else if (r.starts_with("-h"))
        r.remove_prefix(2);
    if (r.empty()) return std::nullopt;
    const char q = r.front();
    std::size_t skip = 0;
    while (skip < r.size() && is_quote(r[skip])) ++skip;
    const std::string_view rest = r.substr(skip);
    if (!(rest.size() >= 7 && rest.starts_with("cookie:")) && !(rest.size() >= 11 && rest.starts_with("set-cookie:")))
        return std::nullopt;
    // `rest` is a stretch of `t`, which has the positions of `T`.
    const std::size_t rest_at = static_cast<std::size_t>(rest.data() - t.data());
    const std::size_t value_start = rest_at + rest.find("cookie:") + 7;
    std::size_t value_end = T.size();
    if (is_quote(q) && value_start < T.size() && T.back() == q) value_end = T.size() - 1;
    const std::string_view value = value_start <= value_end ? T.substr(value_start, value_end - value_start) : "";
    if (utf8::trim_white_space(value).empty()) return std::nullopt;
    return std::string(T.substr(0, value_start)) + " " + std::string(kHidden) + std::string(T.substr(value_end));
}

bool in(std::string_view value, std::span<const std::string_view> set) {
    for (std::string_view s : set)
        if (value == s) return true;
    return false;
}

}  // namespace

bool is_secret_name(std::string_view name) {
    std::size_t start = 0;
    while (start < name.size() && std::string_view("-/\"$'@{").find(name[start]) != std::string_view::npos) ++start;
    std::size_t end = name.size();
    while (end > start && is_quote(name[end - 1])) --end;
    std::string n = lowered(name.substr(start, end - start));
    for (char& c : n)
        if (c == '-') c = '_';
    // A PowerShell scope in front of a variable name ($env:DB_PWD) hides none of it: the short
    // names then match as a whole part of the name between underscores, too.
    bool scoped = false;
    for (std::string_view scope : kScopes) {
        if (n.starts_with(scope)) {
            n.erase(0, scope.size());
            scoped = true;
            break;
        }
    }
    if (n.empty()) return false;
    for (std::string_view secret : kSecretNames) {
        if (n == secret) return true;
        if (secret.size() >= 5 && contains(n, secret)) return true;
    }
    if (scoped) {
        std::size_t part = 0;
        while (part <= n.size()) {
            std::size_t stop = n.find('_', part);
            if (stop == std::string::npos) stop = n.size();
            const std::string_view piece = std::string_view(n).substr(part, stop - part);
            for (std::string_view secret : kSecretNames)
                if (piece == secret) return true;
            part = stop + 1;
        }
    }
    return false;
}

bool looks_like_token(std::string_view value) {
    std::size_t start = 0;
    while (start < value.size() && is_quote(value[start])) ++start;
    std::size_t end = value.size();
    while (end > start && is_quote(value[end - 1])) --end;
    const std::string v = lowered(value.substr(start, end - start));
    if (v.size() < 16) return false;
    for (std::string_view shape : kTokenShapes)
        if (v.starts_with(shape)) return true;
    return false;
}

std::string redact_user_password(std::string_view value, std::uint64_t& count) {
    count += 1;
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos) return std::string(kHidden);
    return std::string(value.substr(0, colon)) + ":" + std::string(kHidden);
}

std::string redact_query_param(std::string_view param, std::uint64_t& count) {
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) return std::string(param);
    const std::string_view name = param.substr(0, eq);
    const std::string_view value = param.substr(eq + 1);
    if (value.empty() || !is_secret_name(name)) return std::string(param);
    std::size_t quotes = value.size();
    while (quotes > 0 && is_quote(value[quotes - 1])) --quotes;
    count += 1;
    return std::string(name) + "=" + std::string(kHidden) + std::string(value.substr(quotes));
}

Redacted redact_url(std::string_view input) {
    Redacted out{std::string(input), 0};
    const std::size_t scheme = out.text.find("://");
    if (scheme != std::string::npos) {
        const std::size_t authority = scheme + 3;
        std::size_t authority_end = out.text.find_first_of("/?", authority);
        if (authority_end == std::string::npos) authority_end = out.text.size();
        const std::string_view auth = std::string_view(out.text).substr(authority, authority_end - authority);
        const std::size_t at_sign = auth.rfind('@');
        if (at_sign != std::string_view::npos) {
            const std::string_view user = auth.substr(0, at_sign);
            std::optional<std::string> changed;
            if (const std::size_t colon = user.find(':'); colon != std::string_view::npos)
                changed = std::string(user.substr(0, colon)) + ":" + std::string(kHidden);
            else if (looks_like_token(user))
                changed = std::string(kHidden);
            if (changed) {
                out.text = out.text.substr(0, authority) + *changed + out.text.substr(authority + at_sign);
                out.count = 1;
            }
        }
    }
    const std::size_t question = out.text.find('?');
    if (question != std::string::npos) {
        const std::string query = out.text.substr(question + 1);
        std::string joined;
        std::uint64_t redacted = 0;
        std::size_t at = 0;
        while (true) {
            const std::size_t amp = query.find('&', at);
            const std::string_view param =
                std::string_view(query).substr(at, amp == std::string::npos ? std::string::npos : amp - at);
            if (at != 0) joined += '&';
            joined += redact_query_param(param, redacted);
            if (amp == std::string::npos) break;
            at = amp + 1;
        }
        if (redacted > 0) {
            out.text = out.text.substr(0, question + 1) + joined;
            out.count += redacted;
        }
    }
    return out;
}

Redacted redact_line(std::string_view line) {
    const LineFlags flags = line_flags(line);
    Redacted out;
    std::optional<std::string> previous;
    std::string p;
    std::size_t index = 0;
    bool pending = false;
    std::size_t at = 0;
    const std::string hidden(kHidden);
    while (true) {
        std::size_t n = 0;
        const std::size_t space_start = at;
        while (at < line.size() && white_space_at(line, at, n)) at += n;
        out.text += line.substr(space_start, at - space_start);
        if (at >= line.size()) break;
        const std::size_t end = token_end(line, at);
        const std::string_view T = line.substr(at, end - at);
        at = end;
        const std::string t = lowered(T);
        const bool has_p = previous.has_value();
        const std::string_view P = has_p ? std::string_view(*previous) : std::string_view();

        std::optional<std::string> output;
        std::uint64_t add = 1;
        const auto take = [&](std::string text, std::uint64_t count = 1) {
            output = std::move(text);
            add = count;
        };
        if (pending && T != "=") {
            take(hidden);
        } else if (flags.secure_string && is_quote(T.front())) {
            take(hidden);
        } else if (flags.secure_string && has_p && (p == "-string" || p == "convertto-securestring") &&
                   T.front() != '-') {
            take(hidden);
        } else if (has_p && (p.ends_with("bearer") || p.ends_with("basic"))) {
            take(hidden);
        } else if (has_p && p == "token" && P.front() == 'T') {
            take(hidden);
        } else if (flags.sql_server && P == "-P" && T.front() != '-') {
            take(hidden);
        } else if (flags.net_user && index == 3 && T.front() != '/' && T != "*") {
            take(hidden);
        } else if (flags.login && p == "-p" && T.front() != '-') {
            take(hidden);
        } else if (flags.transfer && has_p && (P == "-b" || p == "--cookie")) {
            take(hidden);
        } else if (flags.transfer && T.size() >= 3 && T.starts_with("-u")) {
            std::uint64_t c = 0;
            take("-u" + redact_user_password(T.substr(2), c));
        } else if (flags.transfer && T.size() >= 3 && T.starts_with("-b")) {
            take("-b" + hidden);
        } else if (flags.transfer && T.size() >= 10 && t.starts_with("--cookie=")) {
            take(std::string(T.substr(0, 9)) + hidden);
        } else if (flags.sql_server && T.size() >= 3 && T.starts_with("-P")) {
            take("-P" + hidden);
        } else if (flags.mysql && T.size() >= 3 && T.starts_with("-p")) {
            take("-p" + hidden);
        } else if (flags.transfer && has_p && (p == "-u" || p == "--user" || p == "--proxy-user")) {
            std::uint64_t c = 0;
            take(redact_user_password(T, c));
        }
        if (!output && flags.transfer) {
            const std::size_t eq = T.find('=');
            if (eq != std::string_view::npos && eq > 0) {
                const std::string before = lowered(T.substr(0, eq));
                if (before == "--user" || before == "--proxy-user") {
                    std::uint64_t c = 0;
                    take(std::string(T.substr(0, eq)) + "=" + redact_user_password(T.substr(eq + 1), c));
                }
            }
        }
        if (!output && contains(T, "{") && contains(T, ":")) {
            if (auto json = redact_json(T)) take(std::move(json->text), json->count);
        }
        if (!output && has_p && in(p, kSecretValueOptions) && T.front() != '-') take(hidden);
        if (!output && (contains(t, "://") || contains(T, "?"))) {
            Redacted url = redact_url(T);
            if (url.count > 0) take(std::move(url.text), url.count);
        }
        if (!output) {
            if (auto cookie = redact_cookie_header(T, t)) take(std::move(*cookie));
        }
        if (!output) {
            for (char separator : {'=', ':'}) {
                const std::size_t k = T.find(separator);
                if (k == std::string_view::npos) continue;
                const std::string_view after = T.substr(k + 1);
                if (after.empty() || after.starts_with("//")) continue;
                if (!is_secret_name(T.substr(0, k))) continue;
                take(std::string(T.substr(0, k + 1)) + hidden);
                break;
            }
        }
        if (!output && contains(T, "&") && contains(T, "=")) {
            Redacted url = redact_url("?" + std::string(T));
            if (url.count > 0) take(url.text.substr(1), url.count);
        }
        if (!output) {
            for (std::string_view word : {std::string_view("bearer "), std::string_view("basic "),
                                          std::string_view("token ")}) {
                const std::size_t found = t.find(word);
                if (found == std::string::npos) continue;
                const std::size_t start = found + word.size();
                std::size_t stop = T.find_first_of("\"'", start);
                if (stop == std::string_view::npos) stop = T.size();
                if (stop == start) continue;
                take(std::string(T.substr(0, start)) + hidden + std::string(T.substr(stop)));
                break;
            }
        }
        if (!output && looks_like_token(T)) take(hidden);

        if (output) {
            out.text += *output;
            out.count += add;
        } else {
            out.text += T;
        }
        if (T == "=")
            pending = pending || (has_p && is_secret_name(P));
        else
            pending = false;
        previous = std::string(T);
        p = t;
        index += 1;
    }
    return out;
}

}  // namespace velmora::history

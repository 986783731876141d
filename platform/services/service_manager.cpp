#include "platform/services/service_manager.hpp"

namespace velmora::platform {

Error service_error(std::string message, int code) { return Error::platform(std::move(message), code); }

namespace {

bool needs_quotes(std::string_view part) {
    return part.empty() || part.find_first_of(" \t\n\v\"") != std::string_view::npos;
}

}  // namespace

std::string quote_command_line(std::string_view program, std::initializer_list<std::string_view> arguments) {
    std::string line;
    auto add = [&line](std::string_view part) {
        if (!line.empty()) line += ' ';
        if (!needs_quotes(part)) {
            line += part;
            return;
        }
        // Windows' rules: backslashes before a quote are doubled, a quote is escaped.
        line += '"';
        std::size_t backslashes = 0;
        for (char c : part) {
            if (c == '\\') {
                ++backslashes;
            } else if (c == '"') {
                line.append(backslashes * 2 + 1, '\\');
                backslashes = 0;
            } else {
                line.append(backslashes, '\\');
                backslashes = 0;
            }
            if (c != '\\') line += c;
        }
        line.append(backslashes * 2, '\\');
        line += '"';
    };
    add(program);
    for (auto a : arguments) add(a);
    return line;
}

Result<std::vector<std::string>> split_command_line(std::string_view line) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i == line.size()) break;
        std::string part;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') ++n, ++i;
                if (i < line.size() && line[i] == '"') {
                    part.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        part += '"';
                        continue;
                    }
                    --i;  // the quote itself is read next
                    continue;
                }
                part.append(n, '\\');
                --i;
            } else if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == ' ' || c == '\t')) {
                break;
            } else {
                part += c;
            }
        }
        if (quoted) return fail(service_error("The service's command line has an unclosed quote", kErrorInvalidParameter));
        parts.push_back(std::move(part));
    }
    if (parts.empty()) return fail(service_error("The service's command line is empty", kErrorInvalidParameter));
    return parts;
}

}  // namespace velmora::platform

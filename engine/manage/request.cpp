#include "engine/manage/request.hpp"

namespace velmora::manage {
namespace {

// A checked JSON value without the white space between its tokens.
std::string compact_json(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool in_string = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (in_string) {
            out.push_back(c);
            if (c == '\\') {
                out.push_back(value[++i]);  // a checked text never ends inside an escape
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '"') in_string = true;
        out.push_back(c);
    }
    return out;
}

}  // namespace

Result<Request> deserialize_request(std::vector<RequestMember> members) {
    for (RequestMember& m : members) m.value = compact_json(m.value);
    return Request{std::move(members)};
}

Status validate_request(const Request&) { return {}; }

void write_request_members(json::Writer& w, const Request& request) {
    for (const RequestMember& m : request.members) {
        w.key(m.name);
        w.raw(m.value);
    }
}

}  // namespace velmora::manage

#pragma once
// Management requests written as JSON objects in tests: the object's members
// as the command reader hands them to the request reader.

#include <string_view>
#include <vector>

#include "engine/json/parser.hpp"
#include "engine/manage/request.hpp"

namespace velmora::test {

// The members of one JSON object, each value as its text; empty when the
// text is not one object.
inline std::vector<manage::RequestMember> members_of(std::string_view object) {
    json::Parser p(object);
    std::vector<manage::RequestMember> out;
    if (p.peek_ws() != '{' || !p.enter()) return {};
    p.bump();
    bool first = true, has = false;
    std::string_view key;
    std::string scratch;
    for (;;) {
        if (!p.object_next_key(first, has, key, scratch)) return {};
        if (!has) break;
        std::string name(key);
        if (!p.object_colon()) return {};
        p.peek_ws();
        const std::size_t start = p.index();
        if (!p.skip_value()) return {};
        out.push_back({std::move(name), std::string(object.substr(start, p.index() - start))});
    }
    return out;
}

inline Result<manage::Request> read_request(std::string_view object) {
    return manage::deserialize_request(members_of(object));
}

}  // namespace velmora::test

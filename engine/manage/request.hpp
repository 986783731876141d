#pragma once
// Management requests as the manage command carries them: the members of the
// command object other than "type" and "requestId" ("op" and the operation's
// own members), standing beside them rather than nested.
//
// The operations themselves are read and checked elsewhere; until their
// reader exists a request keeps its members exactly as they arrived, each
// value as compact JSON text, so that nothing is lost and the command writes
// back what it read.

#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/writer.hpp"

namespace velmora::manage {

// One member of a request: the name with escapes resolved, and the value as
// JSON text that was read and checked once already.
struct RequestMember {
    std::string name;
    std::string value;
    friend bool operator==(const RequestMember&, const RequestMember&) = default;
};

struct Request {
    std::vector<RequestMember> members{};  // in the order met, values compact
    friend bool operator==(const Request&, const Request&) = default;
};

// Reads a request from the members of a manage command other than "type" and
// "requestId", in the order met.
Result<Request> deserialize_request(std::vector<RequestMember> members);

// Checks the arguments of a read request; nothing when they are valid.
Status validate_request(const Request& request);

// Writes the request's members into the command object being written, after "requestId".
void write_request_members(json::Writer& w, const Request& request);

}  // namespace velmora::manage

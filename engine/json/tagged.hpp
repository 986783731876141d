#pragma once
// The first pass over an internally tagged union (a command's "type", a worker
// request's "op"): an object with its tag anywhere among its members, or an
// array with the tag first. The tag is read the moment it is met; every other
// value is checked as text and noted, to be read as the tagged variant's record
// afterwards (HeldObject, HeldArray).

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "engine/json/codec.hpp"

namespace velmora::json {

struct TaggedFrame {
    bool object_form = true;
    std::vector<HeldMember> members;   // object form: the members other than the tag
    std::vector<std::size_t> elements;  // array form: the elements after the tag
};

// Reads the tag at the reading point into the variant's index.
using TagReader = bool (*)(Parser&, std::size_t&);

// A tag given as a name: one of `names` exactly, else the unknown-variant
// fault listing them all; any other value is "… expected variant identifier".
bool read_tag_name(Parser& p, std::span<const std::string_view> names, std::size_t& index);

// At the union's value (not yet read). A second tag is "duplicate field `tag`",
// none "missing field `tag`"; a value that is neither object nor array is the
// invalid-type fault naming `expecting`. Frame faults are recorded with
// `fail_value`: at the reading point in a text, without a place in a held value.
bool read_tagged_frame(Parser& p, std::string_view tag, std::string_view expecting, TagReader read_tag,
                       std::size_t& index, TaggedFrame& frame);

}  // namespace velmora::json

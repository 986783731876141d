/*
 * Loads a JSON vector file from the source tree and turns its hex strings into bytes; an
 * unopenable file, malformed JSON, bad hex or a missing key throws, so a broken vector stops the
 * test instead of passing unnoticed.
 */
#pragma once
// Reading the public test-vector files of tests/data/vectors with Boost.JSON,
// a reader independent of the product's own JSON code.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/hex.hpp"

namespace velmora::test {

inline boost::json::value load_vector_file(const std::string& relative) {
    const std::string path = std::string(VELMORA_SOURCE_DIR) + "/tests/data/vectors/" + relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return boost::json::parse(text.str());
}

inline std::vector<std::uint8_t> hex_bytes(std::string_view text) {
    auto bytes = hex::decode(text);
    if (!bytes) throw std::runtime_error("bad hex in vector file: " + std::string(text));
    return *bytes;
}

inline std::vector<std::uint8_t> hex_field(const boost::json::object& o, std::string_view key) {
    return hex_bytes(o.at(key).as_string());
}

inline bool has_flag(const boost::json::object& test, std::string_view flag) {
    // A case without a "flags" array makes at() throw, so false means that the list is there and
    // lacks the flag.
    for (const auto& f : test.at("flags").as_array()) {
        if (f.as_string() == flag) return true;
    }
    return false;
}

// The span borrows the characters of text and copies nothing, so they must outlive it.
inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace velmora::test

#pragma once
// Two command texts that benchmarks read, and the same members declared as
// plain records, for timing the strict reader alone on the same bytes.

#include <cstdint>
#include <string>
#include <type_traits>

#include "engine/json/codec.hpp"

namespace velmora::bench {

struct PointerLike {
    std::string type;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint8_t button = 0;
    bool down = false;
};
constexpr auto json_schema(std::type_identity<PointerLike>) {
    using namespace velmora::json;
    return record<PointerLike>("struct PointerLike", field("type", &PointerLike::type), field("x", &PointerLike::x),
                               field("y", &PointerLike::y), field("button", &PointerLike::button),
                               field("down", &PointerLike::down));
}

struct FileWriteLike {
    std::string type;
    std::string request_id;
    std::string transfer_id;
    std::uint64_t offset = 0;
    std::string data;
};
constexpr auto json_schema(std::type_identity<FileWriteLike>) {
    using namespace velmora::json;
    return record<FileWriteLike>("struct FileWriteLike", field("type", &FileWriteLike::type),
                                 field("requestId", &FileWriteLike::request_id),
                                 field("transferId", &FileWriteLike::transfer_id),
                                 field("offset", &FileWriteLike::offset), field("data", &FileWriteLike::data));
}

// A pointer command, and a file write of 57 KB whose data is base64 text.
inline const std::string kPointerText = R"({"type":"pointer","x":32768,"y":1200,"button":1,"down":true})";

inline std::string file_write_text() {
    std::string data;
    for (std::size_t i = 0; data.size() < 57'000; ++i)
        data += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    return R"({"type":"fileWrite","requestId":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
           R"("transferId":"t-42","offset":1048576,"data":")" + data + "\"}";
}

}  // namespace velmora::bench

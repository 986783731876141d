// The strict reader against Boost.JSON's plain parse of the same bytes.

#include <boost/json.hpp>

#include <string>

#include "bench/support/ratios.hpp"
#include "engine/json/json.hpp"

namespace {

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

const std::string kSmall = R"({"type":"pointer","x":32768,"y":1200,"button":1,"down":true})";

std::string large_text() {
    std::string data;
    for (std::size_t i = 0; data.size() < 57'000; ++i) data += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i % 64];
    return R"({"type":"fileWrite","requestId":"0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0",)"
           R"("transferId":"t-42","offset":1048576,"data":")" + data + "\"}";
}
const std::string kLarge = large_text();

template <class T>
void strict(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto r = velmora::json::from_text<T>(text);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void boost_parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        boost::json::error_code ec;
        auto v = boost::json::parse(text, ec);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void strict_small(benchmark::State& s) { strict<PointerLike>(s, kSmall); }
void strict_large(benchmark::State& s) { strict<FileWriteLike>(s, kLarge); }
void boost_small(benchmark::State& s) { boost_parse(s, kSmall); }
void boost_large(benchmark::State& s) { boost_parse(s, kLarge); }
BENCHMARK(strict_small);
BENCHMARK(boost_small);
BENCHMARK(strict_large);
BENCHMARK(boost_large);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"strict reader / Boost.JSON parse, small command", "strict_small", "boost_small", 2.0},
         {"strict reader / Boost.JSON parse, 57 KB text", "strict_large", "boost_large", 2.0}});
}

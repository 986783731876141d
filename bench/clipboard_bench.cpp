// The clipboard bundle and its filter at their sizes: a 64 MiB bundle
// encoded and decoded (the decode filters and rebuilds the picture) against
// a memcpy of the same size, and 1 MiB of HTML sanitised against a plain
// scan of its bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "bench/support/ratios.hpp"
#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/core/little_endian.hpp"

namespace {

using namespace velmora::clipboard;

// A 32-bit picture of 4096 x 4095 pixels: just under 64 MiB as a bundle.
const ClipboardContents& big_contents() {
    static const ClipboardContents contents = [] {
        const std::uint32_t width = 4096, height = 4095;
        Bytes dib(40 + std::size_t{width} * height * 4);
        velmora::put_le<std::uint32_t>(dib.data(), 40);
        velmora::put_le<std::uint32_t>(dib.data() + 4, width);
        velmora::put_le<std::uint32_t>(dib.data() + 8, height);
        velmora::put_le<std::uint16_t>(dib.data() + 12, 1);
        velmora::put_le<std::uint16_t>(dib.data() + 14, 32);
        for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 13);
        ClipboardContents c;
        c.text = "A picture";
        c.picture = std::move(dib);
        return c;
    }();
    return contents;
}

const Bytes& big_bundle() {
    static const Bytes bundle = *bundle::encode(big_contents());
    return bundle;
}

// Markup as an office program copies it: styles, entities, web links, a few local references.
const std::string& html_mib() {
    static const std::string html = [] {
        const std::string block =
            "<tr><td class=\"c1\" style=\"font-family:Calibri, sans-serif;color:#1F497D\">Quarterly &amp; yearly"
            " figures&nbsp;&#8364;</td><td><a href=\"https://intranet.example.com/reports/q3?id=42&amp;v=2\">"
            "report</a> <img src=\"file:///C:/Users/me/AppData/Local/Temp/msohtml1/01/clip_image002.png\"></td>"
            "<td>r&eacute;sum&eacute; \xC3\xA9t\xC3\xA9 &lt;draft&gt; \\\"quoted\\\" 100%</td></tr>\r\n";
        std::string out = "<html><body><table>";
        while (out.size() + block.size() < (1u << 20) - 32) out += block;
        out += "</table></body></html>";
        return out;
    }();
    return html;
}

void encode_64mib(benchmark::State& state) {
    for (auto _ : state) {
        auto bytes = bundle::encode(big_contents());
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_bundle().size()));
}

void decode_64mib(benchmark::State& state) {
    for (auto _ : state) {
        auto contents = bundle::decode(big_bundle());
        benchmark::DoNotOptimize(contents->picture->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_bundle().size()));
}

void memcpy_64mib(benchmark::State& state) {
    const Bytes& from = big_bundle();
    for (auto _ : state) {
        Bytes to(from.size());
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * big_bundle().size()));
}

void sanitize_1mib(benchmark::State& state) {
    const std::string& html = html_mib();
    for (auto _ : state) {
        auto out = bundle::sanitize_markup(html);
        benchmark::DoNotOptimize(out->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void scan_1mib(benchmark::State& state) {
    const std::string& html = html_mib();
    for (auto _ : state) {
        std::size_t tags = 0;
        for (char c : html) tags += c == '<';
        benchmark::DoNotOptimize(tags);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

BENCHMARK(encode_64mib)->Unit(benchmark::kMillisecond);
BENCHMARK(decode_64mib)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_64mib)->Unit(benchmark::kMillisecond);
BENCHMARK(sanitize_1mib)->Unit(benchmark::kMicrosecond);
BENCHMARK(scan_1mib)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return velmora::bench::run_with_ratios(
        argc, argv,
        {{"bundle encode / memcpy, 64 MiB", "encode_64mib", "memcpy_64mib", 20.0},
         {"bundle decode and filter / memcpy, 64 MiB", "decode_64mib", "memcpy_64mib", 20.0},
         {"HTML sanitiser / byte scan, 1 MiB", "sanitize_1mib", "scan_1mib", 20.0}});
}

#pragma once
// The Viewer's file requests in a session: one request and its "fileResult", a whole upload
// into the PC's file area and a whole download from it, each checked by its SHA-256.

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "support/test_viewer.hpp"

namespace velmora::e2e::test {

// Sends file request `request` (its requestId `id`) and takes the "fileResult" value, or its error.
inline boost::asio::awaitable<Result<json::Value>> file_result(testing::TestViewer& v,
                                                               const session::Command& request, std::string_view id) {
    auto sent = co_await v.send(request);
    if (!sent) co_return std::unexpected(sent.error());
    auto answer = co_await v.message("fileResult");
    if (!answer) co_return std::unexpected(answer.error());
    const json::Value* answered = answer->find("requestId");
    if (answered == nullptr || answered->as_string() == nullptr || *answered->as_string() != id)
        co_return fail("an answer to another request: " + json::to_text(*answer));
    if (const json::Value* error = answer->find("error"))
        co_return fail(error->as_string() != nullptr ? *error->as_string() : json::to_text(*error));
    const json::Value* value = answer->find("value");
    co_return value != nullptr ? *value : json::Value(nullptr);
}
inline std::uint64_t u64_of(const json::Value& v, std::string_view member) {
    const json::Value* m = v.find(member);
    return m != nullptr ? m->as_u64().value_or(0) : 0;
}

// Uploads `bytes` as `name` into the file area, writing up to `stop_at`
// and finishing only when that is the end; the offset the Host began at.
// With `frames` the chunks go raw in file frames, else as base64 text.
inline boost::asio::awaitable<Result<std::uint64_t>> upload(testing::TestViewer& v, std::string name,
                                                            std::vector<std::uint8_t> bytes, std::size_t stop_at,
                                                            bool frames = false) {
    constexpr std::size_t kChunk = 16384;
    session::Command::FileBegin b;
    b.request_id = "b";
    b.name = name;
    b.total = bytes.size();
    b.sha256 = hex::encode(crypto::sha256(bytes));
    const session::Command beginning = b;
    auto begun = co_await file_result(v, beginning, "b");
    if (!begun) co_return std::unexpected(begun.error());
    const json::Value* id = begun->find("transferId");
    if (id == nullptr || id->as_string() == nullptr) co_return fail("no transfer: " + json::to_text(*begun));
    const std::uint64_t from = u64_of(*begun, "offset");
    const std::size_t end = std::min(stop_at, bytes.size());
    for (std::size_t at = from; at < end; at += kChunk) {
        const std::size_t n = std::min(kChunk, end - at);
        const auto chunk = std::span(bytes).subspan(at, n);
        const session::Command writing =
            frames ? session::Command::FileWrite{"w", *id->as_string(), at, "", std::vector<std::uint8_t>(chunk.begin(), chunk.end())}
                   : session::Command::FileWrite{"w", *id->as_string(), at, base64::encode(chunk), std::nullopt};
        auto written = co_await file_result(v, writing, "w");
        if (!written) co_return std::unexpected(written.error());
    }
    if (end < bytes.size()) co_return from;
    const session::Command finishing = session::Command::FileFinish{"f", *id->as_string(), false};
    auto finished = co_await file_result(v, finishing, "f");
    if (!finished) co_return std::unexpected(finished.error());
    co_return from;
}

// Downloads `name` from the file area, checking the Host's SHA-256 of it;
// with `frames` each chunk comes back raw in a file frame.
inline boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download(testing::TestViewer& v, std::string name,
                                                                          bool frames = false) {
    session::Command::FileOpen o;
    o.request_id = "o";
    o.name = name;
    const session::Command opening = o;
    auto opened = co_await file_result(v, opening, "o");
    if (!opened) co_return std::unexpected(opened.error());
    const json::Value* id = opened->find("downloadId");
    if (id == nullptr || id->as_string() == nullptr) co_return fail("no download: " + json::to_text(*opened));
    std::vector<std::uint8_t> out;
    for (;;) {
        session::Command::FileRead r;
        r.request_id = "r";
        r.name = name;
        r.offset = out.size();
        r.download_id = *id->as_string();
        r.binary = frames;
        const session::Command reading = r;
        auto chunk = co_await file_result(v, reading, "r");
        if (!chunk) co_return std::unexpected(chunk.error());
        const json::Value* data = chunk->find("data");
        if (data == nullptr || data->as_string() == nullptr) co_return fail("no data: " + json::to_text(*chunk));
        auto bytes = base64::decode(*data->as_string());
        if (!bytes) co_return std::unexpected(bytes.error());
        out.insert(out.end(), bytes->begin(), bytes->end());
        const json::Value* eof = chunk->find("eof");
        if (eof == nullptr || eof->as_bool() == nullptr || !*eof->as_bool()) continue;
        const json::Value* sha = chunk->find("sha256");
        if (sha == nullptr || sha->as_string() == nullptr || *sha->as_string() != hex::encode(crypto::sha256(out)))
            co_return fail("the Host's hash differs: " + json::to_text(*chunk));
        co_return out;
    }
}

}  // namespace velmora::e2e::test

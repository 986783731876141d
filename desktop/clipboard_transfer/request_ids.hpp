#pragma once
// The numbers the front-end gives its clipboard requests, and the requests it cancelled. A send
// carries its number to the remote PC and back; it looks at the cancelled list once, just before
// it changes the remote clipboard.

#include <cstdint>
#include <optional>

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::size_t kMaxCancelledRequests = 64;

// 1, 2, ..., 4294967295, 1, ... for the whole process; never 0.
std::uint32_t next_paste_request();

// Marks `request` cancelled; with 64 marks already kept the oldest goes first.
void cancel_request(std::uint32_t request);

// Whether `request` was cancelled, taking one mark of it; false without a request.
bool take_cancelled_request(std::optional<std::uint32_t> request);

// Tests: the counter as if the program had handed out `last` just now.
void set_paste_request_counter(std::uint32_t last);

}  // namespace velmora::desktop::clipboard_transfer

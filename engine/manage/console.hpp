#pragma once
// The output of a console command run: decoding what the console program
// writes (UTF-8, or the OEM code page once a byte is not UTF-8), the run's
// shared output of at most 1 MiB, and the pieces of it that commandOutput
// answers. The runs themselves are the service's; a connection's state keeps
// them here.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::manage {

inline constexpr std::size_t kConsoleOutputBytes = 1024 * 1024;
inline constexpr std::size_t kOutputChunkBytes = 32768;
inline constexpr unsigned kDefaultOemCodePage = 437;

// What a run printed, shared by the run, its readers and its supervisor.
struct ConsoleOutput {
    std::mutex lock;
    std::string text;  // UTF-8, standard output and error interleaved as their pieces arrived
    std::optional<std::int32_t> exit_code;
    bool truncated = false;
    bool finished = false;  // the process ended and everything it wrote was read
    bool timed_out = false;
    bool cancelled = false;
};

// Appends under the output's lock what fits of `piece`; `truncated` when not all did.
void append_console_output(ConsoleOutput& output, std::string_view piece);

// One reader's decoding state.
struct OutputDecoder {
    explicit OutputDecoder(unsigned page) : code_page(page) {}
    std::string pending;
    bool code_page_mode = false;
    unsigned code_page;
};

// Whether `byte` starts a two-byte character of the double-byte code page (932, 936, 949,
// 950); false for every other page.
bool is_lead_byte(unsigned code_page, unsigned char byte) noexcept;

// The text of `bytes` in `code_page`, with U+FFFD for bytes the page does not map; read as
// UTF-8 (invalid sequences as U+FFFD) when the page is not known here.
std::string decode_code_page(unsigned code_page, std::string_view bytes);

// The text of one more piece read from a pipe; an incomplete character at its end waits
// for the next piece.
std::string decode_console_output(OutputDecoder& decoder, std::string_view piece);
// What the decoder still holds once the pipe ended.
std::string finish_console_output(OutputDecoder& decoder);

// The piece of at most 32768 bytes from `offset` (the output locked by the caller) and the
// offset after it. A piece never ends inside a character unless the run is complete there.
struct OutputChunk {
    std::string text;
    std::size_t next = 0;
};
OutputChunk output_chunk(const ConsoleOutput& output, std::size_t offset);

// What ending a run's job needs: ending it kills everything the command started. Letting
// the last holder go ends it too.
class ConsoleJob {
public:
    virtual ~ConsoleJob() = default;
    // Ends every process in the job with exit code 1; failures are the caller's to ignore.
    virtual Status terminate() = 0;
};

struct ConsoleRun {
    std::shared_ptr<ConsoleOutput> output;
    std::shared_ptr<ConsoleJob> job;
    std::chrono::steady_clock::time_point started;
};

// A connection's console runs, by id.
struct ConsoleRuns {
    std::mutex lock;
    std::map<std::uint32_t, ConsoleRun> runs;
    std::uint32_t last_id = 0;
};

// "Unknown command run", keeping why the id did not read as a number.
Error unknown_command_run_error(std::string_view reason);
// The run id as an unsigned 32-bit decimal number, a leading "+" allowed.
Result<std::uint32_t> parse_run_id(std::string_view text);

}  // namespace velmora::manage

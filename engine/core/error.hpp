#pragma once
// Errors carried by every fallible operation: one message text, an optional
// cause and, where a platform call failed, its code.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // A failed platform call: `code` is the errno-style value the call reported.
    static Error platform(std::string message, int code) {
        Error e(std::move(message));
        e.code_ = code;
        return e;
    }

    const std::string& message() const noexcept { return message_; }
    const Error* cause() const noexcept { return cause_.get(); }
    std::optional<int> code() const noexcept { return code_; }

    // Wraps this error as the cause of a new one.
    Error context(std::string message) const& { return Error(std::move(message), *this); }
    Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

    // "outer: cause: cause's cause" with a platform code shown once where it was set.
    std::string chain() const;

    friend bool operator==(const Error& a, const Error& b) {
        if (a.message_ != b.message_ || a.code_ != b.code_) return false;
        if (!a.cause_ || !b.cause_) return !a.cause_ && !b.cause_;
        return *a.cause_ == *b.cause_;
    }

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
    std::optional<int> code_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
    return std::unexpected(Error(std::move(message), std::move(cause)));
}
// The errno of the failed call that just happened.
std::unexpected<Error> fail_errno(std::string message);

}  // namespace velmora

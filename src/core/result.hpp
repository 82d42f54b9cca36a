#pragma once
// Errors as values: a message plus the ordered causes below it.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vorn::core {

struct Error {
    std::string message;
    // Outermost cause first: causes[0] is what `message` was wrapped around.
    std::vector<std::string> causes;

    Error() = default;
    explicit Error(std::string msg) : message(std::move(msg)) {}
    Error(std::string msg, std::vector<std::string> why) : message(std::move(msg)), causes(std::move(why)) {}

    // A new error with `outer` as its message and this one as its first cause.
    [[nodiscard]] Error wrap(std::string outer) const&;
    [[nodiscard]] Error wrap(std::string outer) &&;

    // "message: cause: cause" on one line, for logs and single-line displays.
    [[nodiscard]] std::string chain() const;

    // The console report: "Error: msg", then, when there are causes, a blank line, "Caused by:"
    // and one line per cause: indented by four spaces when there is one; when there are
    // several, each after its index (from 0) right-aligned in five columns and ": ".
    // Continuation lines of a multi-line cause are indented by four (one cause) or seven
    // (several) spaces. No line break at the end.
    [[nodiscard]] std::string report() const;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}
[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

// Wraps the error of `r` (if any) under `outer`.
template <class T>
Result<T> context(Result<T> r, std::string outer) {
    if (r) return r;
    return std::unexpected<Error>(std::move(r.error()).wrap(std::move(outer)));
}

inline Status ok() { return {}; }

// An operating-system failure (an errno value) as an error: "Permission denied (os error 13)".
Error os_error(int errnum);

}  // namespace vorn::core

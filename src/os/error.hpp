// Operating-system errors as values, shown as "{description} (os error {number})".
#pragma once

#include <cerrno>
#include <expected>
#include <string>

namespace os {

struct Error {
    int code = 0; // the errno value
    // "{description} (os error {number})", e.g. "No such file or directory (os error 2)".
    std::string text() const;
    friend bool operator==(const Error&, const Error&) = default;
};

template <typename T = void> using Result = std::expected<T, Error>;

// The error of the last failed system call (errno).
inline std::unexpected<Error> last_error() {
    return std::unexpected(Error{errno});
}

std::string error_text(int code);

} // namespace os

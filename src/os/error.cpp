#include "os/error.hpp"

#include <cstring>

namespace os {

std::string error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* description = ::strerror_r(code, buffer, sizeof buffer);
    return std::string(description) + " (os error " + std::to_string(code) + ")";
}

std::string Error::text() const {
    return error_text(code);
}

} // namespace os

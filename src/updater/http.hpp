// HTTPS GET requests for the update client, on libcurl.
#pragma once

#include "updater/settings.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace updater {

// The product token and version that every request of the update client carries as its User-Agent.
inline constexpr std::string_view user_agent = "mirok-updater/1.0";

// Receives the body of an answer whose status is from 200 to 299.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Called once before the first chunk, with the announced Content-Length when there is one.
    virtual std::expected<void, std::string> begin(std::optional<std::uint64_t> length) = 0;
    virtual std::expected<void, std::string> write(std::span<const std::uint8_t> chunk) = 0;
};

struct HttpError {
    enum class Kind {
        setup,     // the network client could not be set up for the request
        no_answer, // connection, TLS or protocol failure, or a redirect that could not be followed
        body,      // a success answer whose body could not be read to its end
        too_large, // a success answer whose body is larger than the caller takes
    };
    Kind kind;
    std::string message;
};

// Sends a GET request with the given Accept value, over HTTPS only (redirects included), verifying the
// server's certificate, with proxies from the environment. Gives the final status; the body of a success
// answer goes to sink, the body of any other answer is not read. A transfer that receives nothing for the
// settings' stall limit fails; none has an overall time limit. A success answer whose Content-Length is
// above `body_limit` fails before any of its body is read, and one whose body runs past it fails as soon
// as it does.
std::expected<long, HttpError> http_get(const Settings& settings, const std::string& url,
                                        std::string_view accept, BodySink& sink, std::uint64_t body_limit);

// "64 KiB", "1 GiB" or "1000 bytes": a size as the update client's messages write it.
std::string size_text(std::uint64_t bytes);

// Succeeds when text reads as an absolute address (a scheme and a host).
std::expected<void, std::string> check_absolute_url(std::string_view text);

} // namespace updater

// Host parsing: domains (through UTS #46 to ASCII), IPv4 in its number forms, IPv6, and the opaque
// hosts of non-special schemes. Results are the serialised host.
#pragma once

#include "url/url.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace url::detail {

enum class HostKind { domain, opaque };

// Writes the serialised host to out; out holds no meaningful value after a failure.
std::expected<void, ParseError> parse_host(std::string_view input, HostKind kind, std::string& out);

} // namespace url::detail

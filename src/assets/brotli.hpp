// Brotli decompression of one stored asset.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace assets {

// Decompresses one complete brotli stream into a new buffer. None when the stream is damaged, ends
// early, or is followed by further bytes.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream);

} // namespace assets

#include "assets/brotli.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace assets {

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder)
        return std::nullopt;

    // Start with the stored length and grow as the output needs; text compresses well, so the buffer
    // usually doubles a few times.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
    std::size_t produced = 0;
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    for (;;) {
        std::uint8_t* next_out = out.data() + produced;
        std::size_t avail_out = out.size() - produced;
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        produced = out.size() - avail_out;
        switch (result) {
        case BROTLI_DECODER_RESULT_SUCCESS:
            if (avail_in != 0)
                return std::nullopt; // bytes after the end of the stream
            out.resize(produced);
            return out;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
            out.resize(out.size() * 2);
            break;
        case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: // the stream was cut short
        case BROTLI_DECODER_RESULT_ERROR:
            return std::nullopt;
        }
    }
}

} // namespace assets

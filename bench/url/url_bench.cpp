// Parsing throughput over the shared URL parsing data and a list of addresses the shell sees.
// Inputs with a base parse their base on every call too, as a browser's URL(input, base) does, so
// the figures compare with run.sh's Node measurement of the same inputs.
#include "url/url.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct Input {
    std::string text;
    // Left empty when the entry has no string base; the input is then parsed on its own.
    std::optional<std::string> base;
};

std::vector<Input> load_data_file() {
    std::vector<Input> inputs;
    std::ifstream file(MIROK_URL_TESTDATA);
    // A missing file yields no inputs, and run then skips the benchmark with an error.
    if (!file)
        return inputs;
    for (const auto& entry : nlohmann::json::parse(file)) {
        // Entries that are not objects are skipped.
        if (!entry.is_object())
            continue;
        Input input{entry["input"], std::nullopt};
        // A base that is absent or not a string leaves the input without a base.
        if (entry["base"].is_string())
            input.base = entry["base"].get<std::string>();
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<Input> load_typical() {
    std::vector<Input> inputs;
    std::ifstream file(MIROK_URL_TYPICAL);
    for (std::string line; std::getline(file, line);)
        if (!line.empty())
            inputs.push_back({line, std::nullopt});
    return inputs;
}

enum class Serialise { no, yes };

void run(benchmark::State& state, const std::vector<Input>& inputs, Serialise serialise) {
    if (inputs.empty()) {
        state.SkipWithError("no inputs");
        return;
    }
    std::size_t bytes = 0;
    for (const auto& input : inputs)
        bytes += input.text.size() + (input.base ? input.base->size() : 0);
    for (auto _ : state) {
        for (const auto& input : inputs) {
            // When the base fails to parse, its error becomes the result, and the input itself is
            // not parsed.
            auto result = [&]() -> std::expected<url::Url, url::ParseError> {
                if (!input.base)
                    return url::parse(input.text);
                const auto base = url::parse(*input.base);
                if (!base)
                    return std::unexpected(base.error());
                return url::parse(input.text, &*base);
            }();
            // href is built only for successful parses, so failing inputs cost the same with or
            // without serialising.
            if (serialise == Serialise::yes && result) {
                auto href = result->href();
                benchmark::DoNotOptimize(href);
            }
            benchmark::DoNotOptimize(result);
        }
    }
    // Items are counted as iterations times inputs. With 500 inputs and 1000 iterations that is
    // 500000 parses reported.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * inputs.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

const std::vector<Input>& data_file() {
    // Loaded once, on first use, and shared by both benchmarks that use the same list, outside
    // their timed loops.
    static const auto inputs = load_data_file();
    return inputs;
}
const std::vector<Input>& typical() {
    static const auto inputs = load_typical();
    return inputs;
}

void parse_data_file(benchmark::State& state) {
    run(state, data_file(), Serialise::no);
}
void parse_typical(benchmark::State& state) {
    run(state, typical(), Serialise::no);
}
void parse_and_href_data_file(benchmark::State& state) {
    run(state, data_file(), Serialise::yes);
}
void parse_and_href_typical(benchmark::State& state) {
    run(state, typical(), Serialise::yes);
}

// Reports wall-clock time rather than CPU time.
BENCHMARK(parse_data_file)->UseRealTime();
BENCHMARK(parse_typical)->UseRealTime();
BENCHMARK(parse_and_href_data_file)->UseRealTime();
BENCHMARK(parse_and_href_typical)->UseRealTime();

} // namespace

BENCHMARK_MAIN();

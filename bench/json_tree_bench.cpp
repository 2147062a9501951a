// Loading and saving a JSON tree, each beside rapidjson's own parse or
// write of the same text: the limit the tree layer sits on.
#include <benchmark/benchmark.h>

#include <string>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "zu/property_tree/json.h"

namespace {

// Builds the test text once per benchmark: an object whose SOUND array holds 500 entries. Entry 3
// reads {"FREQUENCY":2003,"KEEPMS":200,"NAME":"tone 3","GAIN":0.3}.
std::string sampleText() {
    std::string text = "{\"SOUND\":[";
    for (int i = 0; i < 500; ++i) {
        if (i) text += ',';
        text += "{\"FREQUENCY\":" + std::to_string(2000 + i) + ",\"KEEPMS\":200,\"NAME\":\"tone " +
                std::to_string(i) + "\",\"GAIN\":0." + std::to_string(i % 10) + "}";
    }
    text += "]}";
    return text;
}

void RapidjsonParse(benchmark::State& state) {
    const std::string text = sampleText();
    for (auto _ : state) {
        // A fresh document is made each iteration, so its allocations are timed just as the fresh
        // tree's are in TreeLoad.
        rapidjson::Document d;
        d.Parse(text.c_str());
        benchmark::DoNotOptimize(d.IsObject());
    }
    // Throughput is the input text's size, the same figure for all four benchmarks.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(RapidjsonParse);

void TreeLoad(benchmark::State& state) {
    const std::string text = sampleText();
    for (auto _ : state) {
        zu::property_tree::Tree tree;
        zu::property_tree::loadFromJsonString(tree, text);
        benchmark::DoNotOptimize(tree.size());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(TreeLoad);

void RapidjsonWrite(benchmark::State& state) {
    const std::string text = sampleText();
    rapidjson::Document d;
    // Parsing happens once before the loop, so only the writer's walk over the document is timed.
    d.Parse(text.c_str());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        d.Accept(writer);
        benchmark::DoNotOptimize(buffer.GetSize());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(RapidjsonWrite);

void TreeSave(benchmark::State& state) {
    const std::string text = sampleText();
    zu::property_tree::Tree tree;
    // The tree is loaded once outside the loop, and out is the same string on every call, so only
    // saving is timed.
    zu::property_tree::loadFromJsonString(tree, text);
    std::string out;
    for (auto _ : state) {
        zu::property_tree::saveToCompactJsonString(tree, out);
        benchmark::DoNotOptimize(out.size());
    }
    // Counts the input text's size rather than the output's, so both write rates rest on the same
    // byte count.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(TreeSave);

}  // namespace

BENCHMARK_MAIN();

// Parsing and encoding a typical outcome record, beside a plain copy of the
// same bytes (the floor any parser that copies values stands on).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "zu/tlv/tlv.h"

namespace {

// Builds 25 tags: 24 tags 0xDF8100 to 0xDF8117 whose values grow by 3 bytes from 4 (4, 7, ... 73)
// and are filled with their own index, then one 300-byte 0xFF8105 of 0x5A, so 924 + 300 = 1224
// value bytes before headers.
std::vector<std::uint8_t> sampleRecord() {
    zu::tlv::Tags tags;
    for (std::uint32_t i = 0; i < 24; ++i)
        tags.push_back(zu::tlv::Tag(0xDF8100 + i, std::vector<std::uint8_t>(4 + i * 3, static_cast<std::uint8_t>(i))));
    tags.push_back(zu::tlv::Tag(0xFF8105, std::vector<std::uint8_t>(300, 0x5A)));
    return tags.serialize();
}

void BM_Parse(benchmark::State& state) {
    const auto bytes = sampleRecord();
    // Throughput is counted over the serialized record's length, so it compares directly with
    // BM_CopyFloor's.
    for (auto _ : state) benchmark::DoNotOptimize(zu::tlv::parse(bytes));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Serialize(benchmark::State& state) {
    // Parsing happens once before the loop, so only serialize is timed; no byte count is reported.
    const auto tags = zu::tlv::parse(sampleRecord());
    for (auto _ : state) benchmark::DoNotOptimize(tags.serialize());
}

void BM_CopyFloor(benchmark::State& state) {
    const auto bytes = sampleRecord();
    for (auto _ : state) {
        // The copy is allocated inside the loop, so the floor includes one allocation per record,
        // as a parser that copies values pays.
        std::vector<std::uint8_t> copy(bytes.size());
        std::memcpy(copy.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_Parse);
BENCHMARK(BM_Serialize);
BENCHMARK(BM_CopyFloor);
BENCHMARK_MAIN();

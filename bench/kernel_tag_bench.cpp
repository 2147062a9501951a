// Reading a READ RECORD response template (about 200 bytes, 15 objects) into
// a Tag tree and writing it back, beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_info.h"

namespace {

// Builds a 70 template with a length in the 81 form, which holds one length byte, so the content
// must stay at most 255 bytes.
std::vector<std::uint8_t> recordTemplate() {
    const std::vector<std::uint8_t> content = Tag::StringToHex(
        "5A 08 54 13 33 00 89 60 10 11"
        "5F 24 03 25 12 31"
        "5F 25 03 20 01 01"
        "5F 28 02 06 43"
        "5F 34 01 01"
        "9F 07 02 FF 00"
        "9F 08 02 00 02"
        "8E 0C 00 00 00 00 00 00 00 00 42 03 1F 03"
        "8C 15 9F 02 06 9F 03 06 9F 1A 02 95 05 5F 2A 02 9A 03 9C 01 9F 37 04"
        "8D 0C 91 0A 8A 02 95 05 9F 37 04 9F 4C 08"
        "8F 01 05"
        "9F 32 01 03"
        "92 24 00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF01020304"
        "9F 0D 05 B8 50 BC 08 00"
        "9F 0E 05 00 00 00 00 00"
        "9F 0F 05 B8 70 BC 98 00"
        "57 13 54 13 33 00 89 60 10 11 D2 51 22 01 00 00 00 00 00 00 0F");
    std::vector<std::uint8_t> tlv;
    tlv.reserve(3 + content.size());
    // The header is tag 70, then 81 (one length byte follows), then the content's length.
    for (std::uint8_t b : {std::uint8_t(0x70), std::uint8_t(0x81), std::uint8_t(content.size())}) tlv.push_back(b);
    tlv.insert(tlv.end(), content.begin(), content.end());
    return tlv;
}

void BM_PlainCopy(benchmark::State& state) {
    const std::vector<std::uint8_t> in = recordTemplate();
    std::vector<std::uint8_t> out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        // DoNotOptimize and ClobberMemory keep the compiler from dropping the copy, since out is
        // never read.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Counts the whole TLV, including its 3 header bytes, the same as the tag benchmarks.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}
BENCHMARK(BM_PlainCopy);

// The way a kernel does it: pooled tags, the pool emptied afterwards.
void BM_TagRoundTripPooled(benchmark::State& state) {
    // The known-tag table is set up and kernel 2 selected before any tag is created in the loop.
    TagInfoMap::InitializeKnownTags();
    TagInfoMap::SelectKernel(2);
    const std::vector<std::uint8_t> in = recordTemplate();
    for (auto _ : state) {
        // Only the value after the 3 header bytes is passed in, and the name is given apart. The
        // pool is emptied every iteration, so the cost of releasing the tree is timed and memory
        // does not grow.
        Tag* t = Tag::Create(std::string("\x70", 1), in.data() + 3, std::uint32_t(in.size() - 3), true);
        std::vector<std::uint8_t> out = t->GetTLV();
        benchmark::DoNotOptimize(out.data());
        Tag::clearPool();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}
BENCHMARK(BM_TagRoundTripPooled);

void BM_TagRoundTripUnpooled(benchmark::State& state) {
    TagInfoMap::InitializeKnownTags();
    TagInfoMap::SelectKernel(2);
    const std::vector<std::uint8_t> in = recordTemplate();
    for (auto _ : state) {
        // Created outside the pool, so each tree is freed by its own delete, for comparison with
        // clearing the pool.
        Tag* t = Tag::Create(std::string("\x70", 1), in.data() + 3, std::uint32_t(in.size() - 3), false);
        std::vector<std::uint8_t> out = t->GetTLV();
        benchmark::DoNotOptimize(out.data());
        delete t;
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
}
BENCHMARK(BM_TagRoundTripUnpooled);

}  // namespace

BENCHMARK_MAIN();

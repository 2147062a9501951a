// Card and host bytes through the Tag reader: one-step reads, tree building,
// encoding back and a second parse of the encoding.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel_core/tag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint32_t len = static_cast<std::uint32_t>(size);
    for (int variant = 0; variant < 2; ++variant) {
        int pos = 0;
        for (int guard = 0; guard < 4096; ++guard) {
            std::string name;
            int off = 0;
            std::uint32_t n = 0;
            const int rc = variant == 0 ? Tag::Read(data, len, pos, name, off, n) : Tag::Read2(data, len, pos, name, off, n);
            if (rc != TAG_READ_OK) break;
            if (off < 0 || std::uint64_t(off) + n > size) __builtin_trap();
        }
    }
    // Unpooled, so the tree is freed here and leaks show.
    Tag* tree = Tag::Create(std::string("\x70", 1), data, len, false);
    if (tree != nullptr) {
        const std::vector<std::uint8_t> tlv = tree->GetTLV();
        if (tlv.size() != tree->GetTLVSize()) __builtin_trap();
        Tag* again = Tag::Create(std::string("\x70", 1), tlv.data() + (tlv.size() - tree->Length()), tree->Length(), false);
        // Names longer than three bytes are stored empty, so the second parse
        // may differ; it must still be safe.
        if (again != nullptr) (void)again->GetTLV();
        delete again;
        // A clone files children under their own (possibly emptied) names, so
        // only the size is sure to match.
        Tag* copy = Tag::Clone(tree, false);
        if (copy->GetTLV().size() != tlv.size()) __builtin_trap();
        delete copy;
        delete tree;
    }
    Tag* pooled = Tag::Create(std::string("\xBF\x0C", 2), data, len, true);
    if (pooled != nullptr) (void)pooled->GetTLV();
    Tag::clearPool();
    return 0;
}

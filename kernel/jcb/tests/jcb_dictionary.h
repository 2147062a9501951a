// The rows of kernel id 5 for the JCB kernel's tests and fuzz target: the
// shipped dictionary has none, since no kernel id starts the JCB kernel.
// Each row takes the global slot, lengths and format of the Mastercard,
// contact or Visa row of the same tag; card data may come in a card
// answer, terminal data in the activation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kernel_core/tag_info.h"

namespace jcb_test {

// Raw tag name of a number written as in the dictionary.
inline std::string rawName(std::uint32_t number) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8)
        if (!out.empty() || ((number >> shift) & 0xFF) != 0) out.push_back(char((number >> shift) & 0xFF));
    return out;
}

inline void addKernel5Rows() {
    static const bool done = [] {
        const std::uint32_t card[] = {0x84,   0x50,   0x87,   0x9F38, 0x5F2D, 0x9F11, 0x9F12, 0x82,   0x94,
                                      0x57,   0x5A,   0x5F24, 0x5F25, 0x5F28, 0x5F34, 0x5F20, 0x8C,   0x8D,
                                      0x8E,   0x8F,   0x90,   0x92,   0x9F32, 0x9F46, 0x9F47, 0x9F48, 0x9F4A,
                                      0x9F07, 0x9F08, 0x9F0D, 0x9F0E, 0x9F0F, 0x9F27, 0x9F36, 0x9F26, 0x9F10,
                                      0x9F4B, 0x9F50, 0x9F60, 0x9F5F, 0x9F5C, 0x9F6E, 0x9F24, 0x9F19, 0x9F7C,
                                      0x9F42, 0x9F44, 0x9F1F};
        const std::uint32_t terminal[] = {0x9F02, 0x9F03, 0x9A,   0x9C,   0x9F21, 0x5F2A, 0x5F36,
                                          0x9F1A, 0x9F35, 0x9F33, 0x9F40, 0x8A,   0x91,   0x9F4E, 0x9B};
        // JCB's own meaning of tags other schemes use otherwise: the
        // cardholder verification status, the issuer update parameter, the
        // balance and the mag-stripe DOL.
        struct Own {
            std::uint32_t number;
            unsigned minLen, maxLen;
            unsigned short format;
        };
        const Own own[] = {{0x9F50, 1, 1, TVF_B}, {0x9F60, 1, 1, TVF_B}, {0x9F5F, 6, 6, TVF_N}, {0x9F5C, 0, 252, TVF_B}};
        auto add = [&own](std::uint32_t number, unsigned flags) {
            const std::string name = rawName(number);
            for (int source : {2, 0xFE, 3, 0xFD}) {
                TagInfoByName* map = TagInfoMap::MapOf(source);
                if (map == nullptr) continue;
                auto it = map->find(name);
                if (it == map->end()) continue;
                const TagInfo& row = *it->second;
                unsigned minLen = unsigned(row.minLen), maxLen = unsigned(row.maxLen);
                unsigned short format = row.format;
                for (const Own& o : own) {
                    if (o.number != number) continue;
                    minLen = o.minLen;
                    maxLen = o.maxLen;
                    format = o.format;
                }
                TagInfoMap::Add(5, row.index, name, flags, minLen, maxLen, row.Template1(), row.Template2(), format);
                return;
            }
        };
        for (std::uint32_t n : card) add(n, TF_K | TF_RA);
        for (std::uint32_t n : terminal) add(n, TF_ACT);
        return true;
    }();
    (void)done;
}

}  // namespace jcb_test

// The tag dictionary: one record per row, a global table by tag index shared
// by all kernels and one name-keyed map per kernel id, one of them current.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kernel_core_export.h"

// Format codes: (major << 8) | minor digits.
enum TagValueFormat : std::uint16_t {
    TVF_B = 0x100,
    TVF_N = 0x200,
    TVF_CN = 0x300,
    TVF_AN = 0x400,
    TVF_ANS = 0x500,
    TVF_ONE_OF_TWO = 0x600,
    TVF_OTHER = 0xFF00,
};
inline constexpr std::uint16_t TVF_MAJOR_CODE(std::uint16_t format) { return format & 0xFF00; }

// Flag bits of a row.
enum TagFlags : std::uint16_t {
    TF_K = 0x01,    // card / kernel source
    TF_DET = 0x02,  // data exchange (terminal source for the Visa kernel)
    TF_ACT = 0x04,  // activation data (issuer response data for the Visa kernel)
    TF_RA = 0x08,   // card response
    TF_EMV_PATH = 0x10,
    TF_MSD_PATH = 0x20,
};

constexpr int kTagIndexCount = 371;

class KERNEL_CORE_EXPORT TagInfo {
public:
    TagInfo(std::string name, unsigned char flags, unsigned minLen, unsigned maxLen, std::string template1,
            std::string template2, unsigned short format, int index);

    // Writes a 4-byte name field: 1 to 3 bytes then zeros; all zero otherwise.
    static void set_name(char* out, std::string s);
    // The four name bytes as a little-endian number.
    std::uint32_t iname() const;

    // Name strings (bytes before the first zero). Helpers of the library and
    // its tests, compiled into each user: not part of the exported interface.
    KERNEL_CORE_NO_EXPORT std::string Name() const { return FieldName(name); }
    KERNEL_CORE_NO_EXPORT std::string Template1() const { return FieldName(template1); }
    KERNEL_CORE_NO_EXPORT std::string Template2() const { return FieldName(template2); }

    char name[4];
    char template1[4];
    char template2[4];
    std::int16_t minLen;
    std::int16_t maxLen;
    std::uint16_t format;
    std::uint16_t flags;
    std::int16_t index;

private:
    KERNEL_CORE_NO_EXPORT static std::string FieldName(const char* f) {
        std::size_t n = 0;
        while (n < 4 && f[n] != 0) ++n;
        return std::string(f, n);
    }
};

// Orders name strings as strings of unsigned bytes (a prefix first), like
// std::less<std::string>, without a library call per comparison: every
// tag naming does a dictionary lookup.
struct TagNameLess {
    bool operator()(const std::string& a, const std::string& b) const noexcept {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        const auto* x = reinterpret_cast<const unsigned char*>(a.data());
        const auto* y = reinterpret_cast<const unsigned char*>(b.data());
        for (std::size_t i = 0; i < n; ++i) {
            if (x[i] != y[i]) return x[i] < y[i];
        }
        return a.size() < b.size();
    }
};

typedef std::map<const std::string, std::shared_ptr<TagInfo>, TagNameLess> TagInfoByName;

class KERNEL_CORE_EXPORT TagInfoMap {
public:
    static std::shared_ptr<TagInfo> known_tags_info_table[kTagIndexCount];
    static TagInfoByName mc_map;
    static TagInfoByName visa_map;
    static TagInfoByName amex_map;
    static TagInfoByName jcb_map;
    static TagInfoByName discover_map;
    static TagInfoByName upay_map;
    static TagInfoByName gmt_map;
    static TagInfoByName mir_map;
    static TagInfoByName contact_map;
    // The current map; null until the first SelectKernel and after each
    // InitializeKnownTags. Switched by one thread while others name tags.
    static std::atomic<TagInfoByName*> map;

    // Rebuilds the table from the built-in rows. Runs before any payment.
    static void InitializeKnownTags();
    static void Add(int kernel, int index, std::string name, unsigned flags, unsigned minLen, unsigned maxLen,
                    std::string template1, std::string template2, unsigned short format);
    static void SelectKernel(int kernel);
    static std::shared_ptr<TagInfo> GetTagInfo(std::string name);
    static std::shared_ptr<TagInfo> GetTagInfo(int index);
    // GetTagInfo(name) without the shared pointer: what naming a tag uses.
    // For names of 1 to 3 bytes a flat table by packed tag number answers
    // it, and the records it returns live as long as the library.
    KERNEL_CORE_NO_EXPORT static const TagInfo* Find(const char* name, std::size_t length);
    // Name of the record at index; std::logic_error when the slot is empty.
    static std::string GetTagInfo_Name(int index);

    // The map of a kernel id, or null for an id without one. Compiled into
    // each user (the library and tests that fill a map): not exported.
    KERNEL_CORE_NO_EXPORT static TagInfoByName* MapOf(int kernel) {
        switch (kernel) {
            case 2: return &mc_map;
            case 3: return &visa_map;
            case 4: return &amex_map;
            case 5: return &jcb_map;
            case 6: return &discover_map;
            case 7: return &upay_map;
            case 0xFC: return &gmt_map;
            case 0xFD: return &mir_map;
            case 0xFE: return &contact_map;
            default: return nullptr;
        }
    }
};

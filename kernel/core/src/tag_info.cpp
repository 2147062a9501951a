#include "kernel_core/tag_info.h"

#include <cstring>
#include <stdexcept>

#include "kernel_core/logging.h"

std::shared_ptr<TagInfo> TagInfoMap::known_tags_info_table[kTagIndexCount];
TagInfoByName TagInfoMap::mc_map;
TagInfoByName TagInfoMap::visa_map;
TagInfoByName TagInfoMap::amex_map;
TagInfoByName TagInfoMap::jcb_map;
TagInfoByName TagInfoMap::discover_map;
TagInfoByName TagInfoMap::upay_map;
TagInfoByName TagInfoMap::gmt_map;
TagInfoByName TagInfoMap::mir_map;
TagInfoByName TagInfoMap::contact_map;
std::atomic<TagInfoByName*> TagInfoMap::map{nullptr};

namespace {

struct Row {
    int kernel;
    int index;
    const char* name;
    unsigned flags;
    unsigned minLen;
    unsigned maxLen;
    const char* template1;
    const char* template2;
    unsigned short format;
};

// The built-in rows, in the order they are added: the blocks of kernels 2,
// 3, 0xFE, 0xFD, 7 and 0xFC. Names never hold a zero byte.
const Row kRows[] = {
#include "tag_rows.inc"
};

std::string fieldName(const char* f) {
    std::size_t n = 0;
    while (n < 4 && f[n] != 0) ++n;
    return std::string(f, n);
}

}  // namespace

TagInfo::TagInfo(std::string n, unsigned char fl, unsigned minL, unsigned maxL, std::string t1, std::string t2,
                 unsigned short fmt, int idx)
    : minLen(static_cast<std::int16_t>(minL)),
      maxLen(static_cast<std::int16_t>(maxL)),
      format(fmt),
      flags(fl),
      index(static_cast<std::int16_t>(idx)) {
    set_name(name, n);
    set_name(template1, t1);
    set_name(template2, t2);
}

void TagInfo::set_name(char* out, std::string s) {
    std::memset(out, 0, 4);
    if (!s.empty() && s.size() <= 3) std::memcpy(out, s.data(), s.size());
}

std::uint32_t TagInfo::iname() const {
    const auto* b = reinterpret_cast<const unsigned char*>(name);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
           (std::uint32_t(b[3]) << 24);
}

std::string TagInfo::Name() const { return fieldName(name); }
std::string TagInfo::Template1() const { return fieldName(template1); }
std::string TagInfo::Template2() const { return fieldName(template2); }

TagInfoByName* TagInfoMap::MapOf(int kernel) {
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

void TagInfoMap::Add(int kernel, int index, std::string name, unsigned flags, unsigned minLen, unsigned maxLen,
                     std::string template1, std::string template2, unsigned short format) {
    auto rec = std::make_shared<TagInfo>(name, static_cast<unsigned char>(flags), minLen, maxLen, template1,
                                         template2, format, index);
    if (index >= 0 && index < kTagIndexCount) std::atomic_store(&known_tags_info_table[index], rec);
    // The first row of a name wins in a kernel's map, the last row of an index
    // in the table. Ids 4, 5 and 6 get their own maps so test rows can fill them.
    if (TagInfoByName* m = MapOf(kernel)) m->emplace(name, rec);
}

void TagInfoMap::SelectKernel(int kernel) {
    LX2_DEBUG("Set kernel to %02X", kernel);
    if (TagInfoByName* m = MapOf(kernel)) map.store(m);
}

std::shared_ptr<TagInfo> TagInfoMap::GetTagInfo(const std::string& name) {
    TagInfoByName* m = map.load();
    if (m == nullptr) return {};
    auto it = m->find(name);
    return it == m->end() ? std::shared_ptr<TagInfo>() : it->second;
}

std::shared_ptr<TagInfo> TagInfoMap::GetTagInfo(int index) {
    if (index < 0 || index >= kTagIndexCount) return {};
    std::shared_ptr<TagInfo> rec = std::atomic_load(&known_tags_info_table[index]);
    if (!rec && SpdDebugEnabled)
        lx2_debug_print_helper("ERROR: known_tags_info_table[%d] tag not initialized", index);
    return rec;
}

std::string TagInfoMap::GetTagInfo_Name(int index) {
    std::shared_ptr<TagInfo> rec = GetTagInfo(index);
    if (!rec) throw std::logic_error("tag index without a dictionary record");
    return rec->Name();
}

void TagInfoMap::InitializeKnownTags() {
    map.store(nullptr);
    for (auto& slot : known_tags_info_table) std::atomic_store(&slot, std::shared_ptr<TagInfo>());
    for (const Row& r : kRows) Add(r.kernel, r.index, r.name, r.flags, r.minLen, r.maxLen, r.template1, r.template2, r.format);
}

#include "kernel_core/tag_info.h"

#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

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

// A kernel's records by packed tag number: open addressing with linear
// probing, kept at most half full. Filled by Add, before any payment runs;
// only read afterwards.
class FlatIndex {
public:
    const TagInfo* find(std::uint32_t key) const {
        const std::uint32_t* keys = keys_.data();
        if (keys == nullptr) return nullptr;
        for (std::size_t i = slotOf(key);; i = (i + 1) & mask_) {
            const std::uint32_t k = keys[i];
            if (k == key) return records_[i];
            if (k == 0) return nullptr;
        }
    }
    // Files the record under the key, in place of one filed before.
    void insert(std::uint32_t key, const TagInfo* record) {
        if (2 * (count_ + 1) > keys_.size()) grow();
        std::size_t i = slotOf(key);
        while (keys_[i] != 0 && keys_[i] != key) i = (i + 1) & mask_;
        if (keys_[i] == 0) ++count_;
        keys_[i] = key;
        records_[i] = record;
    }

private:
    std::size_t slotOf(std::uint32_t key) const {
        return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<std::uint32_t> keys;
        std::vector<const TagInfo*> records;
        keys.swap(keys_);
        records.swap(records_);
        const std::size_t size = keys.empty() ? 256 : 2 * keys.size();
        keys_.assign(size, 0);
        records_.assign(size, nullptr);
        mask_ = size - 1;
        shift_ = 64;
        for (std::size_t n = size; n > 1; n >>= 1) --shift_;
        count_ = 0;
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (keys[i] != 0) insert(keys[i], records[i]);
    }

    std::vector<std::uint32_t> keys_;
    std::vector<const TagInfo*> records_;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
    std::size_t count_ = 0;
};

// The length in the top byte keeps 5A apart from 00 5A; 0 is no name.
inline std::uint32_t packedName(const char* name, std::size_t length) {
    const auto* b = reinterpret_cast<const unsigned char*>(name);
    switch (length) {
        case 1: return 0x01000000u | (std::uint32_t(b[0]) << 16);
        case 2: return 0x02000000u | (std::uint32_t(b[0]) << 16) | (std::uint32_t(b[1]) << 8);
        case 3: return 0x03000000u | (std::uint32_t(b[0]) << 16) | (std::uint32_t(b[1]) << 8) | b[2];
        default: return 0;
    }
}

FlatIndex& indexOf(const TagInfoByName* map) {
    static FlatIndex indexes[9];
    static const TagInfoByName* const maps[9] = {&TagInfoMap::mc_map,   &TagInfoMap::visa_map, &TagInfoMap::amex_map,
                                                 &TagInfoMap::jcb_map,  &TagInfoMap::discover_map,
                                                 &TagInfoMap::upay_map, &TagInfoMap::gmt_map,  &TagInfoMap::mir_map,
                                                 &TagInfoMap::contact_map};
    std::size_t i = 0;
    while (i < 8 && maps[i] != map) ++i;
    return indexes[i];
}

// The index of the current map; switched with it.
std::atomic<const FlatIndex*> currentIndex{nullptr};

// The name bytes of each table slot's record, with a bit that says the slot
// is filled: a tag made for an index needs only its name, not the record.
constexpr std::uint32_t kSlotFilled = 0x80000000u;
std::atomic<std::uint32_t> slotNames[kTagIndexCount];

// Every record an index points at, so a record outlives any change made to
// the maps themselves.
std::deque<std::shared_ptr<TagInfo>>& indexedRecords() {
    static std::deque<std::shared_ptr<TagInfo>> records;
    return records;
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

void TagInfoMap::Add(int kernel, int index, std::string name, unsigned flags, unsigned minLen, unsigned maxLen,
                     std::string template1, std::string template2, unsigned short format) {
    auto rec = std::make_shared<TagInfo>(name, static_cast<unsigned char>(flags), minLen, maxLen, template1,
                                         template2, format, index);
    if (index >= 0 && index < kTagIndexCount) {
        std::atomic_store(&known_tags_info_table[index], rec);
        const auto* b = reinterpret_cast<const unsigned char*>(rec->name);
        slotNames[index].store(kSlotFilled | (std::uint32_t(b[0]) << 16) | (std::uint32_t(b[1]) << 8) | b[2]);
    }
    // The first row of a name wins in a kernel's map, the last row of an index
    // in the table. Ids 4, 5 and 6 get their own maps so test rows can fill them.
    TagInfoByName* m = MapOf(kernel);
    // The index follows the map: it files the record whenever the map does.
    if (m == nullptr || !m->emplace(name, rec).second) return;
    if (const std::uint32_t key = packedName(name.data(), name.size())) {
        indexedRecords().push_back(rec);
        indexOf(m).insert(key, rec.get());
    }
}

void TagInfoMap::SelectKernel(int kernel) {
    LX2_DEBUG("Set kernel to %02X", kernel);
    if (TagInfoByName* m = MapOf(kernel)) {
        currentIndex.store(&indexOf(m));
        map.store(m);
    }
}

namespace {
// A name no tag can carry: the maps alone know it.
__attribute__((noinline)) const TagInfo* findInMap(const char* name, std::size_t length) {
    return TagInfoMap::GetTagInfo(std::string(name, length)).get();
}
}  // namespace

const TagInfo* TagInfoMap::Find(const char* name, std::size_t length) {
    const std::uint32_t key = packedName(name, length);
    if (key == 0) return findInMap(name, length);
    const FlatIndex* index = currentIndex.load(std::memory_order_acquire);
    return index != nullptr ? index->find(key) : nullptr;
}

std::shared_ptr<TagInfo> TagInfoMap::GetTagInfo(std::string name) {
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
    const std::uint32_t packed = index >= 0 && index < kTagIndexCount ? slotNames[index].load() : 0;
    if ((packed & kSlotFilled) == 0) {
        GetTagInfo(index);  // its debug line
        throw std::logic_error("tag index without a dictionary record");
    }
    const char bytes[3] = {char(packed >> 16), char(packed >> 8), char(packed)};
    std::size_t n = 0;
    while (n < 3 && bytes[n] != 0) ++n;
    return std::string(bytes, n);
}

void TagInfoMap::InitializeKnownTags() {
    map.store(nullptr);
    currentIndex.store(nullptr);
    for (auto& slot : known_tags_info_table) std::atomic_store(&slot, std::shared_ptr<TagInfo>());
    for (auto& slot : slotNames) slot.store(0);
    for (const Row& r : kRows) Add(r.kernel, r.index, r.name, r.flags, r.minLen, r.maxLen, r.template1, r.template2, r.format);
}

/*
 * Keeps a fixed table of Tag pointers addressed by tag-info index, plus one extra slot at
 * kTagIndexCount that holds a container for tags whose info gives no in-range index. Callers fill
 * slots by index through the Set, Add, SetuInt and SetNumber family, or hand finished tags to
 * SetTag and storeTags, which route each tag to its slot or into the container. Reads go through
 * Get, so a bad index or an empty slot yields null and every predicate then reports false. FindTag
 * turns a name into an index first and searches the container only for names without one, while
 * Export gathers both groups into one sorted tag.
 */
#include "kernel_core/tag_base.h"

#include "kernel_core/logging.h"

namespace {
// Name given to the container that holds tags without an in-range index.
const std::string kContainerName("\x20", 1);
// Name given to the tag that Export builds.
const std::string kExportName("\x21", 1);
constexpr int kArcIndex = 185;  // 8A, the authorisation response code
}  // namespace

TagBase::TagBase() {
    // Every element is nulled, the container slot included, so the container is only created
    // later, by Clear or on demand by SetTag.
    for (auto& t : tags) t = nullptr;
}

void TagBase::Clear() {
    // Unlike the constructor, Clear leaves a fresh empty container in the extra slot instead of
    // null.
    tags[kTagIndexCount] = Tag::Create(kContainerName, true);
    for (int i = 0; i < kTagIndexCount; ++i) tags[i] = nullptr;
}

Tag* TagBase::Get(int i) const { return InRange(i) ? tags[i] : nullptr; }
Tag* TagBase::Find(int i) const { return Get(i); }

Tag*& TagBase::operator[](int i) {
    // A write through the reference returned for a bad index lands in this shared pointer, which
    // the next out-of-range call resets, so it never reaches the table.
    static Tag* sink = nullptr;
    if (!InRange(i)) {
        sink = nullptr;  // an index outside the table reads as absent
        return sink;
    }
    return tags[i];
}

bool TagBase::IsPresent(int i) const { return Get(i) != nullptr; }
bool TagBase::IsEmpty(int i) const {
    Tag* t = Get(i);
    // An absent tag makes both IsEmpty and IsNotEmpty false, so only a present tag with a
    // zero-length value counts as empty.
    return t != nullptr && t->value.empty();
}
bool TagBase::IsNotEmpty(int i) const {
    Tag* t = Get(i);
    return t != nullptr && !t->value.empty();
}
bool TagBase::IsNotEmptyList(int i) const {
    Tag* t = Get(i);
    // This tests the tag's children, not its value bytes.
    return t != nullptr && !t->children.empty();
}

void TagBase::Remove(int i) {
    if (InRange(i)) tags[i] = nullptr;
}

Tag* TagBase::Set(int i) {
    if (!InRange(i)) return nullptr;
    // Always installs a new empty tag named from TagInfoMap, replacing whatever pointer the slot
    // held.
    Tag* t = Tag::Create(TagInfoMap::GetTagInfo_Name(i), true);
    tags[i] = t;
    return t;
}

Tag* TagBase::Add(int i, std::vector<std::uint8_t> bytes) {
    if (!InRange(i)) return nullptr;
    const std::string name = TagInfoMap::GetTagInfo_Name(i);
    tags[i] = Tag::Create(name, bytes, true);
    return tags[i];
}

Tag* TagBase::Set(int i, const std::uint8_t* data, int len) {
    if (!InRange(i)) return nullptr;
    // A negative length becomes an empty value instead of an invalid range.
    if (len < 0) len = 0;
    // An existing tag keeps its identity and only its value bytes are replaced, so pointers held
    // elsewhere stay valid.
    if (tags[i] != nullptr) {
        tags[i]->value.assign(data, data + len);
        return tags[i];
    }
    return Add(i, std::vector<std::uint8_t>(data, data + len));
}

Tag* TagBase::Set(int i, std::uint8_t* data, int len) {
    return Set(i, static_cast<const std::uint8_t*>(data), len);
}

Tag* TagBase::Set(int i, std::vector<std::uint8_t> bytes) {
    Tag* t = Set(i, static_cast<const std::uint8_t*>(bytes.data()), int(bytes.size()));
    // For the kArcIndex slot, each new value is also dumped when debug output is enabled.
    if (i == kArcIndex && SpdDebugEnabled) {
        lx2_debug_print_helper("NEW VALUE\n");
        if (tags[kArcIndex]) tags[kArcIndex]->DumpTags();
    }
    return t;
}

Tag* TagBase::SetuInt8(int i, std::uint8_t v) { return Set(i, std::vector<std::uint8_t>{v}); }
Tag* TagBase::SetuInt16(int i, std::uint16_t v) {
    // Big-endian: 0x1234 is stored as {0x12, 0x34}.
    return Set(i, std::vector<std::uint8_t>{std::uint8_t(v >> 8), std::uint8_t(v)});
}
Tag* TagBase::SetNumber(int i, std::uint64_t number, std::uint32_t digits) {
    return Set(i, Tag::NumberToBCD(number, int(digits)));
}

void TagBase::Put(int i, std::uint8_t v, int pos, std::uint8_t mask) {
    Tag* t = Get(i);
    // An absent tag or a position outside the value leaves everything unchanged.
    if (t == nullptr || pos < 0 || std::size_t(pos) >= t->value.size()) return;
    // Only the bits in mask change, e.g. a byte 0xAB with v 0x05 and mask 0x0F becomes 0xA5.
    t->value[pos] = std::uint8_t((t->value[pos] & ~mask) | (v & mask));
}

void TagBase::Put(int i, std::uint8_t v, int pos) { Put(i, v, pos, 0xFF); }

std::uint8_t TagBase::GetuInt8(int i, int pos, std::uint8_t def) const {
    Tag* t = Get(i);
    // def is returned only when the tag is absent. A present tag answers through its own GetuInt8
    // for any pos.
    return t != nullptr ? t->GetuInt8(pos) : def;
}

bool TagBase::isSet(int i, int pos, int mask) const {
    Tag* t = Get(i);
    return t != nullptr && (t->GetuInt8(pos) & mask) != 0;
}

Tag* TagBase::SetTag(Tag* t) {
    if (t == nullptr) return nullptr;
    // A tag whose info carries an in-range index goes to that slot, and any other tag goes to the
    // container.
    if (t->info && InRange(t->info->index)) {
        Tag*& slot = tags[t->info->index];
        // When the slot is occupied, t's contents are copied into the existing tag, which is
        // returned. t itself is not stored and stays with the caller.
        if (slot != nullptr) {
            slot->Copy(t);
            return slot;
        }
        slot = t;
        return t;
    }
    if (tags[kTagIndexCount] == nullptr) tags[kTagIndexCount] = Tag::Create(kContainerName, true);
    tags[kTagIndexCount]->Set(t);
    return t;
}

void TagBase::storeTags(std::list<Tag*> list) {
    // Tags are applied in list order, so a later tag with the same index is copied over an earlier
    // one.
    for (Tag* t : list) SetTag(t);
}

Tag* TagBase::FindTag(std::string name) const {
    const TagInfo* rec = TagInfoMap::Find(name.data(), name.size());
    // A name with a known index is answered from its slot alone, even when that slot is null. The
    // container is not searched then.
    if (rec != nullptr && rec->index >= 0) return Get(rec->index);
    Tag* c = tags[kTagIndexCount];
    return c != nullptr ? c->Find(name) : nullptr;
}

bool TagBase::IsPresentTag(std::string name) const { return FindTag(std::move(name)) != nullptr; }
bool TagBase::IsEmptyTag(std::string name) const {
    Tag* t = FindTag(std::move(name));
    return t != nullptr && t->value.empty();
}
bool TagBase::IsNotEmptyTag(std::string name) const {
    Tag* t = FindTag(std::move(name));
    return t != nullptr && !t->value.empty();
}

Tag* TagBase::Export() const {
    Tag* out = Tag::Create(kExportName, true);
    Tag* const unknown = tags[kTagIndexCount];
    // The count covers both groups, so the reserve below fits every append.
    std::size_t count = unknown != nullptr ? unknown->children.size() : 0;
    for (int i = 0; i < kTagIndexCount; ++i) count += tags[i] != nullptr ? 1 : 0;
    out->children.reserve(count);
    // The slots are not in name order: filed all at once, sorted once.
    for (int i = 0; i < kTagIndexCount; ++i) {
        // The slot pointers themselves are passed to append, keyed by each tag's Key.
        if (tags[i] != nullptr) out->children.append(tags[i]->Key(), tags[i]);
    }
    if (unknown != nullptr) {
        for (auto& kv : unknown->children) {
            if (kv.second != nullptr) out->children.append(kv.second->Key(), kv.second);
        }
    }
    out->children.sortFrom(0);
    return out;
}

void TagBase::Dump() const {
    // Does nothing at all unless debug output is enabled.
    if (!SpdDebugEnabled) return;
    lx2_debug_print_helper("Known Tags:\n");
    for (int i = 0; i < kTagIndexCount; ++i) {
        if (tags[i] == nullptr) continue;
        lx2_debug_print_helper("tag id = %d\n", i);
        tags[i]->DumpTags();
    }
    lx2_debug_print_helper("Unknown Tags:\n");
    if (Tag* c = tags[kTagIndexCount]) {
        for (auto& kv : c->children) {
            if (kv.second) kv.second->DumpTags();
        }
    }
}

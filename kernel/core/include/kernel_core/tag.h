// Tag: one EMV BER-TLV data object of the kernel stack. Names are raw tag
// bytes held in a std::string (9F 02, not "9F02"). Tags made during a
// transaction are pooled and freed together by Tag::clearPool; unpooled tags
// own their unpooled children.
#pragma once

#include <atomic>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel_core/tag_info.h"
#include "kernel_core_export.h"

class Tag;

namespace tag_pool {
// Memory for the child entries of pooled tags, taken from the pool in bulk
// and given back all at once by Tag::clearPool.
KERNEL_CORE_EXPORT void* allocateEntry(std::size_t size);
}  // namespace tag_pool

// The allocator of a tag's child entries: from the pool for a pooled tag
// (nothing to free one by one), from the heap for an unpooled tree, which
// outlives the pool. A copy made elsewhere always uses the heap.
template <class T>
class TagChildAllocator {
public:
    typedef T value_type;
    typedef std::false_type propagate_on_container_copy_assignment;
    typedef std::false_type propagate_on_container_move_assignment;
    typedef std::false_type propagate_on_container_swap;
    typedef std::false_type is_always_equal;

    TagChildAllocator() noexcept = default;
    explicit TagChildAllocator(bool pooled) noexcept : pooled_(pooled) {}
    template <class U>
    TagChildAllocator(const TagChildAllocator<U>& other) noexcept : pooled_(other.pooled()) {}

    T* allocate(std::size_t n) {
        if (pooled_) return static_cast<T*>(tag_pool::allocateEntry(n * sizeof(T)));
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept {
        if (!pooled_) ::operator delete(p);
    }
    TagChildAllocator select_on_container_copy_construction() const noexcept { return TagChildAllocator(); }
    bool pooled() const noexcept { return pooled_; }

    template <class U>
    bool operator==(const TagChildAllocator<U>& other) const noexcept {
        return pooled_ == other.pooled();
    }
    template <class U>
    bool operator!=(const TagChildAllocator<U>& other) const noexcept {
        return pooled_ != other.pooled();
    }

private:
    bool pooled_ = false;
};

// The name a child is filed under, compared as a string of unsigned bytes
// (a prefix sorts first). Up to seven bytes are held in place, so that two
// keys compare as two integers; a longer one (only malformed data has such
// names) is held on the heap as well.
class KERNEL_CORE_EXPORT TagKey {
public:
    TagKey() noexcept : bytes_{0, 0, 0, 0, 0, 0, 0, 0} {}
    TagKey(const char* bytes, std::size_t size) {
        // Gathered in a register and stored once, so that reading the word
        // back is not stalled behind narrower stores.
        const std::size_t n = size < kInPlace ? size : kInPlace;
        std::uint64_t w = std::uint64_t(size <= kInPlace ? size : kLong) << byteShift(kInPlace);
        for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t(static_cast<unsigned char>(bytes[i])) << byteShift(i);
        std::memcpy(bytes_, &w, sizeof w);
        if (size > kInPlace) long_ = new std::string(bytes, size);
    }
    explicit TagKey(const std::string& key) : TagKey(key.data(), key.size()) {}
    // The key held in place whose rank() this is.
    static TagKey FromRank(std::uint64_t rank) {
        TagKey k;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        rank = __builtin_bswap64(rank);
#endif
        std::memcpy(k.bytes_, &rank, sizeof rank);
        return k;
    }
    TagKey(const TagKey& other) : TagKey(other.data(), other.size()) {}
    TagKey(TagKey&& other) noexcept : long_(other.long_) {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.long_ = nullptr;
    }
    TagKey& operator=(const TagKey& other) {
        if (this != &other) *this = TagKey(other);
        return *this;
    }
    TagKey& operator=(TagKey&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::swap(long_, other.long_);
        return *this;
    }
    ~TagKey() { delete long_; }

    const char* data() const { return long_ ? long_->data() : reinterpret_cast<const char*>(bytes_); }
    std::size_t size() const { return long_ ? long_->size() : bytes_[kInPlace]; }
    bool empty() const { return size() == 0; }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }
    operator std::string() const { return std::string(data(), size()); }
    // Held on the heap: longer than seven bytes.
    bool isLong() const { return long_ != nullptr; }
    // The first seven bytes, then the size, as one big-endian number: keys
    // held in place compare as their ranks do.
    std::uint64_t rank() const {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return __builtin_bswap64(word());
#else
        return word();
#endif
    }

    bool operator==(const TagKey& other) const {
        return word() == other.word() && (long_ == nullptr || *long_ == *other.long_);
    }
    bool operator!=(const TagKey& other) const { return !(*this == other); }
    bool operator<(const TagKey& other) const {
        const std::uint64_t a = rank(), b = other.rank();
        if (a != b) return a < b;
        return long_ != nullptr && TagNameLess()(*long_, *other.long_);
    }
    friend bool operator==(const TagKey& k, const std::string& s) {
        return k.size() == s.size() && std::memcmp(k.data(), s.data(), s.size()) == 0;
    }
    friend bool operator==(const std::string& s, const TagKey& k) { return k == s; }
    friend bool operator!=(const TagKey& k, const std::string& s) { return !(k == s); }
    friend bool operator!=(const std::string& s, const TagKey& k) { return !(k == s); }

private:
    static constexpr std::size_t kInPlace = 7;
    static constexpr unsigned char kLong = 0xFF;
    // Where byte i of bytes_ sits in the word.
    static constexpr unsigned byteShift(std::size_t i) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return unsigned(8 * i);
#else
        return unsigned(8 * (7 - i));
#endif
    }
    std::uint64_t word() const {
        std::uint64_t w;
        std::memcpy(&w, bytes_, sizeof w);
        return w;
    }
    alignas(8) unsigned char bytes_[8];
    std::string* long_ = nullptr;
};

struct TagChild {
    TagKey first;
    Tag* second;
};

// A tag's children in one array, ordered by key, equal keys in the order they
// were filed. Children are few, so a look-up is a short search and filing is
// mostly an append (card data usually comes in name order).
class KERNEL_CORE_EXPORT TagChildren {
public:
    typedef TagChild value_type;
    typedef TagChild* iterator;
    typedef const TagChild* const_iterator;
    typedef std::size_t size_type;

    TagChildren() = default;
    explicit TagChildren(bool pooled) : items_(TagChildAllocator<TagChild>(pooled)) {}

    iterator begin() { return items_.data(); }
    iterator end() { return items_.data() + items_.size(); }
    const_iterator begin() const { return items_.data(); }
    const_iterator end() const { return items_.data() + items_.size(); }
    bool empty() const { return items_.empty(); }
    size_type size() const { return items_.size(); }
    void reserve(size_type n) { items_.reserve(n); }
    void clear() { items_.clear(); }
    // Drops the entries and the room; the room of a pooled tag went back to
    // the pool.
    void release() { std::vector<TagChild, TagChildAllocator<TagChild>>(items_.get_allocator()).swap(items_); }

    iterator lower_bound(const TagKey& key);
    iterator upper_bound(const TagKey& key);
    std::pair<iterator, iterator> equal_range(const TagKey& key) { return {lower_bound(key), upper_bound(key)}; }
    std::pair<iterator, iterator> equal_range(const std::string& key) { return equal_range(TagKey(key)); }
    size_type count(const std::string& key) {
        const auto range = equal_range(key);
        return size_type(range.second - range.first);
    }
    // The first entry of key, or null.
    TagChild* first(const TagKey& key) {
        const iterator it = lower_bound(key);
        return it != end() && it->first == key ? it : nullptr;
    }
    // Files child after the entries of an equal key.
    iterator emplace(TagKey&& key, Tag* child);
    // Many children at once: append them, then sortFrom(the size before).
    // Appending in any order and sorting once costs n log n, where filing
    // one by one in reverse order would cost n squared.
    void append(TagKey&& key, Tag* child) { items_.push_back(TagChild{std::move(key), child}); }
    void sortFrom(size_type from);
    iterator erase(iterator it) {
        const std::size_t at = std::size_t(it - begin());
        items_.erase(items_.begin() + std::ptrdiff_t(at));
        return begin() + at;
    }

private:
    std::vector<TagChild, TagChildAllocator<TagChild>> items_;
};

// The pooled tags made with the public constructors, in creation order.
// Tags made by Tag::Create and the parsers live in the pool's own blocks.
// Guarded by the pool lock inside the library: use Tag::PoolSize() rather
// than reading it directly while other threads may create tags.
KERNEL_CORE_EXPORT extern std::vector<Tag*> tagPool;
// Live Tag objects, and pooled ones.
KERNEL_CORE_EXPORT extern std::atomic<std::int32_t> tagcnt1;
KERNEL_CORE_EXPORT extern std::atomic<std::int32_t> tagcnt2;

// Result codes of Tag::Read and Tag::Read2.
enum TagReadResult { TAG_READ_OK = 0, TAG_READ_END = 1, TAG_READ_CUT = 2, TAG_READ_MALFORMED = 3 };

class KERNEL_CORE_EXPORT Tag {
public:
    explicit Tag(const std::string& name);
    Tag(const std::string& name, bool pooled);
    virtual ~Tag();
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    // ---- creation, pool ----
    static Tag* Create(const std::string& name, bool pooled = true);
    // Content from bytes: a primitive name takes them as its value, a
    // constructed name parses them into children. Null when they do not parse.
    static Tag* Create(const std::string& name, const std::uint8_t* data, std::uint32_t len, bool pooled = true);
    static Tag* Create(const std::string& name, const std::vector<std::uint8_t>& data, bool pooled = true);
    static Tag* CreateEx(const std::string& name, const std::vector<std::uint8_t>& data, bool pooled = true);
    static Tag* CreateFrom(const std::string& name, const std::vector<std::uint8_t>& data, bool pooled = true);
    static Tag* CreateWithZeroes(std::string name, int len);
    static Tag* CreateL1RSP(std::uint8_t code);
    static Tag* CreateUserInterfaceRequest(std::uint8_t messageId, std::uint8_t status);
    static Tag* CreateMessage(std::uint8_t messageId, std::uint8_t status);
    static Tag* CreateMessage(Tag* tag);
    // Deep copies; null for null.
    static Tag* Clone(Tag* src);
    static Tag* Clone(Tag* src, bool pooled);
    // Shallow copy of src's value, order and child pointers into this tag.
    void Copy(Tag* src);
    static void clearPool();
    // Number of tags in the pool, read under the pool lock.
    static std::size_t PoolSize();

    void set_name(const std::string& name);
    bool IsPooled() const;
    // The name string (bytes before the first zero).
    std::string GetName() const;
    // The name as the key it is filed under by Add(Tag*).
    TagKey Key() const { return TagKey(name, NameSize()); }

    // ---- children ----
    Tag* Add(Tag* child);
    Tag* AddNotEmpty(Tag* child);
    Tag* Add(std::string key, Tag* child);
    Tag* Add(std::string name, bool pooled);
    Tag* Add(std::string name, const std::uint8_t* data, std::uint32_t len, bool pooled = true);
    Tag* Add(std::string name, const std::vector<std::uint8_t>& data, bool pooled = true);
    Tag* Add(std::string name, std::uint16_t v, bool pooled);
    Tag* Find(std::string name);
    Tag* GetTLV(std::string name);
    Tag* operator[](std::string name);
    bool IsPresent(std::string name);
    bool IsEmpty(std::string name);
    bool IsNotEmpty(std::string name);
    bool IsNotEmptyList(std::string name);
    int ListCount() const;
    bool IsEmptyList() const;
    void Remove(std::string name);
    TagChildren::iterator Remove(TagChildren::iterator it);
    Tag* Set(Tag* t);
    Tag* Set(std::string name);
    Tag* Set(std::string name, Tag* t);
    Tag* Set(std::string name, const std::vector<std::uint8_t>& data);
    Tag* Set(std::string name, const std::uint8_t* data, std::uint32_t len);
    Tag* Set(std::string name, std::uint8_t* data, std::uint32_t len);
    Tag* SetuInt8(std::string name, std::uint8_t v);
    Tag* SetuInt16(std::string name, std::uint16_t v);
    Tag* SetuInt24(std::string name, std::uint32_t v);
    Tag* SetuInt32(std::string name, std::uint32_t v);
    Tag* SetNumber(std::string name, std::uint64_t number, std::uint32_t digits);
    // Replaces the child of t's name in an unpooled tree, destroying the old
    // unpooled child.
    Tag* setEppi(Tag* t);
    // Renames the first child filed under oldName; it stays filed under oldName.
    void RenameChild(std::string oldName, std::string newName);

    // ---- value access (throw the int 10 when constructed or out of range) ----
    std::uint8_t GetuInt8(int pos) const;
    std::uint16_t GetuInt16(int pos) const;
    std::uint32_t GetuInt24(int pos) const;
    std::uint32_t GetuInt32(int pos) const;
    int PutuInt8(std::uint8_t v, int pos);
    std::uint8_t PutuInt8(std::uint8_t v, int pos, std::uint8_t mask);
    void PutuInt16(std::uint16_t v, int pos);
    void PutuInt24(std::uint32_t v, int pos);
    void PutuInt32(std::uint32_t v, int pos);
    // The same at position 0, each a function of its own for callers that
    // link against it.
    std::uint8_t GetuInt8() const;
    std::uint16_t GetuInt16() const;
    std::uint32_t GetuInt24() const;
    std::uint32_t GetuInt32() const;
    int PutuInt8(std::uint8_t v);
    void PutuInt16(std::uint16_t v);
    void PutuInt24(std::uint32_t v);
    void PutuInt32(std::uint32_t v);
    void AssignuInt8(std::uint8_t v);
    void AssignuInt16(std::uint16_t v);
    void AssignuInt24(std::uint32_t v);
    void AssignuInt32(std::uint32_t v);
    bool Equals(const Tag& t) const;
    bool Equals(const Tag* t) const;
    bool Equals(const std::vector<std::uint8_t>& bytes) const;
    // The documented forms, for callers built against them.
    bool Equals(Tag& t) const;
    bool Equals(Tag* t) const;
    bool Equals(std::vector<std::uint8_t>& bytes) const;
    bool StartWith(std::vector<std::uint8_t> prefix) const;
    bool IsEmpty() const;
    std::uint32_t Length() const;
    std::vector<std::uint8_t> GetTag() const;
    bool TagOf(std::string name) const;
    bool IsConstructed() const;
    bool IsPrivate() const;
    std::uint64_t ToNumber() const;
    // Writes digits as packed BCD at pos; throws the int 10 when the value is
    // too short for them.
    void PutNumber(std::uint64_t number, std::uint32_t digits, int pos);
    static std::vector<std::uint8_t> NumberToBCD(std::uint64_t number, int digits);

    // ---- dictionary queries ----
    bool IsKnown() const;
    bool IncludeK() const;
    bool IncludeDET() const;
    bool IncludeACT() const;
    bool IncludeRA() const;
    bool SourceIs(std::uint16_t mask) const;
    bool PathIsValid(std::uint16_t mask) const;
    std::uint16_t GetFormat() const;
    bool TemplateIsValid(std::string templateName) const;
    bool FormatIsValid() const;

    // ---- encoding and reading ----
    static int WriteLength(std::uint8_t* out, std::uint32_t len);
    int GetLSize() const;
    std::uint32_t GetTLVSize() const;
    std::vector<std::uint8_t> GetTLV() const;
    // Sizes the encoding once and writes it at out when it fits in capacity
    // bytes; returns its size either way.
    std::uint32_t EncodeTo(std::uint8_t* out, std::uint32_t capacity) const;
    std::vector<std::uint8_t> GetPackedTagListTLV() const;
    // Reads one TLV at pos: 0 read, 1 end of data, 2 value runs past the end,
    // 3 malformed. Never reads past len.
    static int Read(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, int& valueOffset,
                    std::uint32_t& valueLen);
    // The same, with FF filler as well as 00.
    static int Read2(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, int& valueOffset,
                     std::uint32_t& valueLen);
    static int Read2(std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, int& valueOffset,
                     std::uint32_t& valueLen);
    // Debug dump of the tree, card data masked.
    void DumpTags() const;

    // ---- conversions and dates ----
    static std::string HexToString(const std::vector<std::uint8_t>& bytes);
    static std::vector<std::uint8_t> StringToHex(const std::string& text);
    static std::vector<std::uint8_t> StringToHex(const std::vector<std::uint8_t>& text);
    static std::vector<std::uint8_t> BCDToString(std::vector<std::uint8_t> bytes);
    static int CopyRightBCD(std::vector<std::uint8_t>& dst, int dstSkip, std::vector<std::uint8_t>& src, int srcSkip,
                            int count, std::vector<std::uint8_t>& bitmap, int lastPos);
    static int CopyRightAN(std::vector<std::uint8_t>& dst, int dstSkip, std::vector<std::uint8_t>& src, int srcSkip,
                           int count, std::vector<std::uint8_t>& bitmap, int lastPos);
    static int DiffDate(Tag* a, Tag* b);
    static int DiffDate(std::vector<std::uint8_t>& a, std::vector<std::uint8_t>& b);
    static int DiffTime(Tag* a, Tag* b);
    static int DiffTime(std::vector<std::uint8_t>& a, std::vector<std::uint8_t>& b);
    static double DateTimeDiff(Tag* date1, Tag*& time1, Tag* date2, Tag* time2);
    static double DateTimeDiff(std::vector<std::uint8_t>& date1, std::vector<std::uint8_t>& time1,
                               std::vector<std::uint8_t>& date2, std::vector<std::uint8_t>& time2);

    // ---- lists, DOLs and response parsers (never throw on bad bytes) ----
    // One pooled tag per top-level TLV; 1 on success, 0 (list emptied) on malformed data.
    static int ReadTags(const std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out);
    static int ReadTags(std::uint8_t* data, std::uint32_t len, std::list<Tag*>& out);
    // The tree of the one TLV that fills the buffer (00 filler after it allowed), else null.
    static Tag* CreateFromTLV(const std::uint8_t* data, std::uint32_t len, bool pooled = true);
    static bool IsTLVEncoded(const std::vector<std::uint8_t>& response);
    static std::vector<std::uint8_t> ExtractValue(const std::vector<std::uint8_t>& data);
    static bool GetData(const std::uint8_t* data, std::uint32_t len, std::vector<std::uint8_t>& out);
    // One DOL entry: 0 read, 1 end, 3 malformed. The length is one byte, no long form.
    static int ReadDOL(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& name,
                       std::uint32_t& length);
    static int ReadDOL(std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, std::uint32_t& length);
    static std::list<Tag*> ParseDOL(std::vector<std::uint8_t> dol);
    static bool TagIsInDOL(std::vector<std::uint8_t> dol, std::string name);
    static Tag* PackTagNameList(std::string name, const std::list<std::string>& names);
    static Tag* PackTagList(std::string name, const std::list<Tag*>& tags);
    static std::list<std::string> UnpackTagNameList(Tag* tag);
    static std::list<Tag*> UnpackTagList(Tag* tag);
    static bool Exists(const std::list<std::string>& names, const std::string& name);
    static bool Exists(const std::list<Tag*>& tags, const std::string& name);
    static bool Exists(std::list<std::string>& names, std::string name);
    static bool Exists(std::list<Tag*>& tags, std::string name);
    static void AddToList(std::list<std::string>& names, std::string name);
    static void AddToList(std::list<Tag*>& tags, Tag* tag);
    static Tag* PopTagList(std::list<Tag*>& tags);
    // The FCI of a SELECT answer as BF35; a BF35 without children when it is
    // not an acceptable FCI. Never null.
    static Tag* ReadFci(const std::vector<std::uint8_t>& response);
    static Tag* ReadFci(std::vector<std::uint8_t>& response);
    static std::list<Tag*> ReadDirectoryEntries(const std::vector<std::uint8_t>& response, Tag*& out9F3E,
                                                Tag*& out9F3F);
    static std::list<Tag*> ReadDirectoryEntries(std::vector<std::uint8_t>& response, Tag*& out9F3E,
                                                Tag*& out9F3F);
    static Tag* ParseAuthorizationResponseContactless(const std::uint8_t* data, int len);
    static Tag* ParseAuthorizationResponseContact(const std::uint8_t* data, int len);
    static Tag* ParseAuthorizationResponseContactless(std::uint8_t* data, int len);
    static Tag* ParseAuthorizationResponseContact(std::uint8_t* data, int len);
    // Entry 0001 of the POI information; 0 when absent. Throws the int 10 for
    // a constructed tag.
    static int getTerminalCategory(Tag* poiInformation);

    // Deepest nesting of constructed tags accepted from bytes.
    static constexpr int kMaxDepth = 32;

    char name[4];
    bool pooled;

private:
    // Made in one of the pool's blocks (freed by clearPool without delete).
    bool inBlock_ = false;

public:
    std::vector<std::uint8_t> value;
    TagChildren children;
    // The dictionary record; records live as long as the library.
    const TagInfo* info;
    std::int16_t order;

private:
    struct InBlock {};
    Tag(const char* name, std::size_t length, InBlock);
    // New pooled tags in the pool's blocks, all under one pool lock.
    static void CreatePooled(const char* const* names, const std::size_t* lengths, std::size_t count, Tag** out);
    static Tag* CreateNamed(const char* name, std::size_t length, bool pooled);
    // Parses content into this new constructed tag; false when malformed.
    bool ParseChildren(const std::uint8_t* data, std::uint32_t len, int depth);
    struct ParsedItem {
        std::uint32_t nameOffset, nameLength;
        int valueOffset;
        std::uint32_t valueLength;
    };
    void FileParsed(const char* text, const ParsedItem* items, Tag* const* made, std::size_t count);
    static Tag* CreateAt(const std::string& name, const std::uint8_t* data, std::uint32_t len, bool pooled, int depth);
    void SetName(const char* name, std::size_t length);
    std::uint32_t ChildrenLength() const;
    void DumpAt(int depth) const;
    void AppendTLV(std::vector<std::uint8_t>& out) const;
    // Writes the encoding at out, given Length(); returns its end.
    std::uint8_t* WriteTLV(std::uint8_t* out, std::uint32_t length) const;
    static Tag* ParseAuthorizationResponse(const std::uint8_t* data, int len, bool contact);
    std::size_t NameSize() const { return name[0] == 0 ? 0 : name[1] == 0 ? 1 : name[2] == 0 ? 2 : name[3] == 0 ? 3 : 4; }
};

// Well-known names.
namespace tagname {
inline const std::string L1RSP("\xDF\x77", 2);
inline const std::string CA("\xDF\x7A", 2);
inline const std::string RA("\xDF\x78", 2);
inline const std::string UIRD("\xDF\x81\x16", 3);
inline const std::string ACT("\xFF\x70", 2);
inline const std::string CLEAN("\xFF\x71", 2);
inline const std::string DET("\xFF\x72", 2);
inline const std::string OUT("\xFF\x73", 2);
inline const std::string STOP("\xFF\x74", 2);
inline const std::string TIMEOUT("\xFF\x75", 2);
inline const std::string DEK("\xFF\x76", 2);
inline const std::string MSG("\xFF\x79", 2);
inline const std::string FIELD_OFF("\xFF\x7B", 2);
}  // namespace tagname

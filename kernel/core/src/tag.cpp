/*
 * Builds, parses and encodes trees of TLV objects. A Tag holds a name of up to three bytes and
 * either value bytes or, when the first name byte has bit 0x20 set, children kept sorted by key.
 * Pooled tags are made in blocks of slots or registered in tagPool, and are all emptied or freed
 * together by clearPool, which must only run once no pooled tag of the finished work is used
 * again. Parsing reads every object of one level with readRaw, makes all the children at once,
 * fills or recurses into each, and only then files them with FileParsed. Encoding sizes the whole
 * tree first through Length and GetTLVSize, then WriteTLV writes it front to back into a buffer of
 * exactly that size.
 */
#include "kernel_core/tag.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "kernel_core/logging.h"

// Pooled tags made one at a time by the public constructor, guarded by the pool lock; clearPool
// deletes every tag listed here.
std::vector<Tag*> tagPool;
// Counts live tags of every kind: the constructors and CreatePooled add, the destructor subtracts
// for tags made outside blocks, and clearPool subtracts the block tags in bulk.
std::atomic<std::int32_t> tagcnt1{0};
// Counts live pooled tags only: the public constructor and CreatePooled add to it, and clearPool
// subtracts for each tag it deletes or empties.
std::atomic<std::int32_t> tagcnt2{0};

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Set under AddressSanitizer, whether GCC's macro or Clang's feature test reports it; used as a
// plain constant in ordinary if statements and in the children initialisers.
#define ZU_POOL_FREES_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZU_POOL_FREES_BLOCKS 1
#endif
#endif
#ifndef ZU_POOL_FREES_BLOCKS
#define ZU_POOL_FREES_BLOCKS 0
#endif

// Pooled tags and their child entries live in blocks that clearPool empties
// and keeps for the next transaction: a tag costs no heap allocation of its
// own, and a tag made in a slot of a kept block takes over the value buffer
// of the tag that was there before, so its value needs none either. Under
// AddressSanitizer the blocks are freed instead, so a pooled tag used after
// clearPool is still reported.
constexpr std::size_t kTagsPerBlock = 256;
// An entry request larger than a quarter of this (4096 bytes) is not cut from a block;
// refillEntries gives it its own allocation.
constexpr std::size_t kEntryBlockSize = 16384;
// A value buffer larger than this is not kept for the slot's next tag.
constexpr std::size_t kKeptValueCapacity = 256;

// Raw storage sized and aligned for one Tag, so a block's slots hold no Tag until takeTagSlot
// hands them out and CreatePooled constructs them.
struct alignas(Tag) TagSlot {
    unsigned char bytes[sizeof(Tag)];
};

struct TagBlock {
    // Slots below this hold a Tag object: a live one, or one emptied by
    // clearPool and waiting to be made again.
    std::size_t constructed = 0;
    // Slots are handed out in index order; Pool::usedInLast says how many of the last block are in
    // use.
    TagSlot slots[kTagsPerBlock];
};

struct Pool {
    // Tags are created on every process thread, the timer thread and the
    // host's thread at once; the blocks are only touched under this lock. A
    // mutex, not a spin lock: the level-1 thread runs at a raised real-time
    // priority.
    std::mutex mutex;
    // Only the last block has free slots; every earlier one is full, which clearPool relies on
    // when it walks them.
    std::vector<TagBlock*> tagBlocks;  // in use; the last one is being filled
    // Starts at kTagsPerBlock so the first takeTagSlot, and the first after each clearPool, takes
    // a block before handing out a slot.
    std::size_t usedInLast = kTagsPerBlock;
    // Tags made in blocks since the last clearPool, for PoolSize and for the bulk decrement of the
    // counters.
    std::size_t tagsInBlocks = 0;
    std::vector<TagBlock*> spareTagBlocks;
    std::vector<unsigned char*> entryBlocks;  // in use
    std::vector<unsigned char*> spareEntryBlocks;
    // Oversized entries from refillEntries, each its own allocation; they are freed by clearPool,
    // never kept as spares.
    std::vector<unsigned char*> largeEntries;  // in use, freed by clearPool
    // One emptying at a time; it works on these lists outside the pool lock.
    std::mutex clearing;
    // Only touched while `clearing` is held; kept as members so the room they got from the pool's
    // lists in the swap is handed back next time.
    std::vector<TagBlock*> clearedTagBlocks;
    std::vector<unsigned char*> clearedEntryBlocks;
};

// Counts the pool's emptyings: a thread's own entry block belongs to the
// generation it was taken in. Changed under the pool lock.
std::atomic<unsigned> poolGeneration{1};

Pool& pool() {
    // Leaked on purpose (see the comment beside it), so tags destroyed during static destruction
    // still find the pool.
    static Pool* p = new Pool;  // never destroyed: tags may be emptied at exit
    return *p;
}

// The next slot, under the pool lock; `made` says it holds an emptied Tag.
Tag* takeTagSlot(Pool& p, bool& made) {
    // The last block is full: a spare block from an earlier clearPool is reused before a new one
    // is allocated.
    if (p.usedInLast == kTagsPerBlock) {
        TagBlock* block;
        if (!p.spareTagBlocks.empty()) {
            block = p.spareTagBlocks.back();
            p.spareTagBlocks.pop_back();
        } else {
            block = new TagBlock;
        }
        p.tagBlocks.push_back(block);
        p.usedInLast = 0;
    }
    TagBlock& block = *p.tagBlocks.back();
    // A slot below `constructed` still holds a Tag from before a clearPool; one at or past it is
    // raw, and the caller must construct a Tag in it. Example: a reused block with constructed 10
    // reports made for slots 0 to 9; at slot 10 made is false and constructed becomes 11.
    made = p.usedInLast < block.constructed;
    if (!made) block.constructed = p.usedInLast + 1;
    return reinterpret_cast<Tag*>(&block.slots[p.usedInLast++]);
}

// A thread fills its own entry block without the lock; it takes a new one
// when the block is full or the pool was emptied since it took it.
struct EntryCursor {
    // Starts at 0 while poolGeneration starts at 1, so a thread's first request goes to
    // refillEntries.
    unsigned generation = 0;
    unsigned char* next = nullptr;
    unsigned char* end = nullptr;
};
// Initial-exec: the library is linked, never loaded by name, so its cursor
// sits in static TLS and is reached without a call.
__attribute__((tls_model("initial-exec"))) thread_local EntryCursor entryCursor;

// Called when the thread's cursor is stale or short; whatever room was left in the thread's
// previous block is abandoned.
void* refillEntries(std::size_t size) {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    // A large request leaves the cursor as it was, so the thread keeps filling its current block
    // afterwards.
    if (size > kEntryBlockSize / 4) {
        auto* large = static_cast<unsigned char*>(::operator new(size));
        p.largeEntries.push_back(large);
        return large;
    }
    unsigned char* block;
    if (!p.spareEntryBlocks.empty()) {
        block = p.spareEntryBlocks.back();
        p.spareEntryBlocks.pop_back();
    } else {
        block = static_cast<unsigned char*>(::operator new(kEntryBlockSize));
    }
    p.entryBlocks.push_back(block);
    EntryCursor& c = entryCursor;
    // The cursor is stamped with the current generation, so it stays usable until the next
    // clearPool bumps it.
    c.generation = poolGeneration.load(std::memory_order_relaxed);
    c.next = block + size;
    c.end = block + kEntryBlockSize;
    return block;
}

// Thrown as a plain int by checkRange and PutNumber when a value access falls outside the bytes.
constexpr int kValueError = 10;

// The name array is zero padded and SetName writes at most three bytes, so this stops at the first
// zero byte or after four bytes.
std::string nameOf(const char* f) {
    std::size_t n = 0;
    while (n < 4 && f[n] != 0) ++n;
    return std::string(f, n);
}

// Size of a BER length field: one byte below 0x80, otherwise a count byte plus the big-endian
// bytes. Example: 200 takes 2 (81 C8), 300 takes 3 (82 01 2C).
int lengthFieldSize(std::uint64_t len) {
    if (len < 0x80) return 1;
    if (len < 0x100) return 2;
    if (len < 0x10000) return 3;
    if (len < 0x1000000) return 4;
    return 5;
}

void appendLength(std::vector<std::uint8_t>& out, std::uint32_t len) {
    std::uint8_t buf[5];
    const int n = Tag::WriteLength(buf, len);
    out.insert(out.end(), buf, buf + n);
}

// One TLV at pos. The name is reported as its place in data (nameOffset,
// nameLength), also when the object is malformed after it.
template <bool ffFiller>
inline int readRaw(const std::uint8_t* data, std::uint32_t len, int& pos, std::uint32_t& nameOffset,
                   std::uint32_t& nameLength, int& valueOffset, std::uint32_t& valueLen) {
    // Cleared first, so a caller always gets a valid (possibly empty) name range, even on a
    // negative position.
    nameOffset = 0;
    nameLength = 0;
    if (pos < 0) return TAG_READ_MALFORMED;
    // Zero bytes are always filler; 0xFF is filler too only for the Read2 variants (ffFiller
    // true).
    auto filler = [](std::uint8_t b) { return b == 0x00 || (ffFiller && b == 0xFF); };
    std::uint64_t p = std::uint64_t(pos);
    while (p < len && filler(data[p])) ++p;
    // The filler is passed whatever follows it: a malformed object leaves
    // the position at its first byte.
    pos = int(p);
    // Only filler remained, or pos was exactly at the end: no further object.
    if (p == len) return TAG_READ_END;
    // Reached when pos is already past the end, as it is after a TAG_READ_CUT result.
    if (p > len) return TAG_READ_MALFORMED;

    nameOffset = std::uint32_t(p);
    const std::uint8_t first = data[p++];
    // Low five bits all set means the name goes on with bytes that have the high bit set, up to
    // one without it. Example: 9F 02 gives a two-byte name, as 02 has its high bit clear.
    if ((first & 0x1F) == 0x1F) {
        for (;;) {
            if (p >= len) {
                nameLength = std::uint32_t(p - nameOffset);
                return TAG_READ_MALFORMED;
            }
            if ((data[p++] & 0x80) == 0) break;
        }
    }
    nameLength = std::uint32_t(p - nameOffset);

    // A name with no length byte after it is malformed.
    if (p >= len) return TAG_READ_MALFORMED;
    const std::uint8_t lb = data[p++];
    std::uint64_t length = lb;
    if (lb & 0x80) {
        const unsigned k = lb & 0x7F;
        // Long form with more than four length bytes is refused, so the length always fits 32
        // bits.
        if (k > 4) return TAG_READ_MALFORMED;
        // The length bytes must be followed by at least one more byte.
        if (p + k >= len) return TAG_READ_MALFORMED;
        length = 0;
        for (unsigned i = 0; i < k; ++i) length = (length << 8) | data[p++];
    }

    valueOffset = int(p);
    // The value runs past the data: valueLen reports the bytes present and pos is put past the
    // declared end. Example: len 10, value at 4, declared 20: valueLen 6, pos 24, so the next call
    // returns TAG_READ_MALFORMED.
    if (p + length > len) {
        valueLen = std::uint32_t(len - p);
        pos = int(std::min<std::uint64_t>(p + length, INT_MAX));
        return TAG_READ_CUT;
    }
    valueLen = std::uint32_t(length);
    p += length;
    while (p < len && filler(data[p])) ++p;
    pos = int(p);
    return TAG_READ_OK;
}

// The name is copied whatever the result code, so a caller can report the name of a malformed or
// cut object.
int readOne(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, int& valueOffset,
            std::uint32_t& valueLen, bool ffFiller) {
    std::uint32_t nameOffset = 0, nameLength = 0;
    const int rc = ffFiller ? readRaw<true>(data, len, pos, nameOffset, nameLength, valueOffset, valueLen)
                            : readRaw<false>(data, len, pos, nameOffset, nameLength, valueOffset, valueLen);
    name.assign(reinterpret_cast<const char*>(data) + nameOffset, nameLength);
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- creation

Tag::Tag(const std::string& n) : Tag(n, true) {}

// Pooled tags made here are registered in tagPool under the pool lock, so clearPool deletes them;
// block tags go through CreatePooled instead.
Tag::Tag(const std::string& n, bool isPooled)
    : name{0, 0, 0, 0}, pooled(isPooled), children(isPooled && !ZU_POOL_FREES_BLOCKS),
      info(nullptr), order(0) {
    SetName(n.data(), n.size());
    ++tagcnt1;
    if (pooled) {
        std::lock_guard<std::mutex> lock(pool().mutex);
        tagPool.push_back(this);
        ++tagcnt2;
    }
}

// The pool counts these tags itself (CreatePooled, clearPool).
Tag::Tag(const char* n, std::size_t length, InBlock)
    : name{0, 0, 0, 0}, pooled(true), inBlock_(true), children(!ZU_POOL_FREES_BLOCKS),
      info(nullptr), order(0) {
    // The counters are left alone: CreatePooled counts the whole batch once, and clearPool
    // subtracts it.
    SetName(n, length);
}

Tag::~Tag() {
    // Block tags were never counted one by one, so the destructor must not subtract them either.
    if (!inBlock_) --tagcnt1;
    if (!pooled) {
        // Only unpooled children belong to this tree; pooled ones are freed
        // by clearPool, and a child filed twice is destroyed once.
        if (children.empty()) return;
        // Child pointers are sorted so a tag filed under several keys sits in adjacent entries and
        // is deleted only once.
        std::vector<Tag*> owned;
        owned.reserve(children.size());
        for (auto& kv : children) {
            if (kv.second && !kv.second->pooled) owned.push_back(kv.second);
        }
        std::sort(owned.begin(), owned.end());
        Tag* last = nullptr;
        for (Tag* c : owned) {
            if (c != last) delete c;
            last = c;
        }
    }
}

void* tag_pool::allocateEntry(std::size_t size) {
    // Rounded up to max_align_t so each entry handed out stays aligned. Example: with 16-byte
    // alignment a 24-byte request takes 32.
    size = (size + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    EntryCursor& c = entryCursor;
    // The fast path takes no lock: the cursor is the thread's own, and a generation that does not
    // match means clearPool has run since the block was taken.
    if (c.generation == poolGeneration.load(std::memory_order_relaxed) && std::size_t(c.end - c.next) >= size) {
        void* p = c.next;
        c.next += size;
        return p;
    }
    return refillEntries(size);
}

// Takes the pool lock once for the whole batch and fills out[0..count) in order.
void Tag::CreatePooled(const char* const* names, const std::size_t* lengths, std::size_t count, Tag** out) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        for (std::size_t i = 0; i < count; ++i) {
            bool made = false;
            Tag* slot = takeTagSlot(p, made);
            // A reused Tag needs only its name and order reset: clearPool has already released its
            // children and cleared its value, keeping the value buffer for reuse.
            if (made) {
                slot->SetName(names[i], lengths[i]);
                slot->order = 0;
                out[i] = slot;
            } else {
                out[i] = new (slot) Tag(names[i], lengths[i], InBlock());
            }
        }
        p.tagsInBlocks += count;
    }
    // The counters are atomic, so they are raised after the lock is dropped.
    tagcnt1.fetch_add(std::int32_t(count), std::memory_order_relaxed);
    tagcnt2.fetch_add(std::int32_t(count), std::memory_order_relaxed);
}

Tag* Tag::CreateNamed(const char* n, std::size_t length, bool isPooled) {
    // An unpooled tag is a plain heap object, owned by whoever holds it or by its unpooled
    // parent's destructor.
    if (!isPooled) return new Tag(std::string(n, length), false);
    Tag* t = nullptr;
    CreatePooled(&n, &length, 1, &t);
    return t;
}

Tag* Tag::Create(const std::string& n, bool isPooled) { return CreateNamed(n.data(), n.size(), isPooled); }

Tag* Tag::Create(const std::string& n, const std::uint8_t* data, std::uint32_t len, bool isPooled) {
    return CreateAt(n, data, len, isPooled, 0);
}

Tag* Tag::Create(const std::string& n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return CreateAt(n, data.data(), std::uint32_t(data.size()), isPooled, 0);
}

// CreateEx and CreateFrom are the same as Create with a byte vector.
Tag* Tag::CreateEx(const std::string& n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return Create(n, data, isPooled);
}

Tag* Tag::CreateFrom(const std::string& n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return Create(n, data, isPooled);
}

// A primitive tag (bit 0x20 of the first name byte clear) gets a copy of the bytes; a constructed
// one has them parsed as children. Returns nullptr when parsing fails or depth reaches kMaxDepth.
Tag* Tag::CreateAt(const std::string& n, const std::uint8_t* data, std::uint32_t len, bool isPooled, int depth) {
    Tag* tag = CreateNamed(n.data(), n.size(), isPooled);
    if (!tag->IsConstructed()) {
        if (len > 0) tag->value.assign(data, data + len);
        return tag;
    }
    if (depth >= kMaxDepth) LX2_DEBUG("%s", "Failed to create tag from data 2\n");
    if (depth < kMaxDepth && tag->ParseChildren(data, len, depth)) return tag;
    // Nothing else owns an unpooled tag that failed, so it is deleted here.
    if (!isPooled) delete tag;  // a pooled one stays in the pool until clearPool
    return nullptr;
}

// The children of one level are read first, then made together: a pooled
// record of twenty objects takes the pool lock once, not twenty times.
// Files the children just made, whose names are at text + items[i].nameOffset.
// Their order is found first on plain numbers (key rank, then place), so
// that each entry is written once, in place.
void Tag::FileParsed(const char* text, const ParsedItem* items, Tag* const* made, std::size_t count) {
    // Reserved once for the whole level, so the appends below never grow the list part way
    // through.
    children.reserve(children.size() + count);
    struct Rank {
        std::uint64_t rank;
        std::size_t index;
        bool operator<(const Rank& o) const { return rank != o.rank ? rank < o.rank : index < o.index; }
    };
    // Up to 32 ranks stay on the stack; a larger level uses moreRanks.
    constexpr std::size_t kInline = 32;
    Rank inlineRanks[kInline];
    std::vector<Rank> moreRanks;
    Rank* ranks = inlineRanks;
    if (count > kInline) {
        moreRanks.resize(count);
        ranks = moreRanks.data();
    }
    // Equal ranks are equal keys unless a key is too long to be held in
    // place; those, and children already there, take the general way.
    bool plain = children.empty(), sorted = true;
    for (std::size_t i = 0; plain && i < count; ++i) {
        const TagKey key(text + items[i].nameOffset, items[i].nameLength);
        plain = !key.isLong();
        ranks[i] = Rank{key.rank(), i};
        sorted = sorted && (i == 0 || ranks[i - 1].rank <= ranks[i].rank);
    }
    // The new entries go on the end as they are, and sortFrom merges them with the entries filed
    // before.
    if (!plain) {
        const std::size_t from = children.size();
        for (std::size_t i = 0; i < count; ++i) children.append(TagKey(text + items[i].nameOffset, items[i].nameLength), made[i]);
        children.sortFrom(from);
        return;
    }
    // Already in order: the ranks are appended as they stand.
    if (sorted) {
        // Card data often comes in name order.
    } else if (count <= kInline) {
        // Insertion by rank alone keeps equal keys in data order.
        for (std::size_t i = 1; i < count; ++i) {
            const Rank r = ranks[i];
            std::size_t j = i;
            for (; j > 0 && r.rank < ranks[j - 1].rank; --j) ranks[j] = ranks[j - 1];
            ranks[j] = r;
        }
    } else {
        // The index tie-break in Rank::operator< keeps equal keys in data order here too.
        std::sort(ranks, ranks + count);
    }
    // Each key is rebuilt from its rank alone, since a short key is fully held in it.
    for (std::size_t k = 0; k < count; ++k) children.append(TagKey::FromRank(ranks[k].rank), made[ranks[k].index]);
}

// Returns false when the data cannot be read or a child cannot be parsed; nothing is filed into
// this tag in that case.
bool Tag::ParseChildren(const std::uint8_t* data, std::uint32_t len, int depth) {
    typedef ParsedItem Item;
    // Room for a usual record on the stack; longer lists go to the heap.
    constexpr std::size_t kInline = 32;
    Item inlineItems[kInline];
    std::vector<Item> moreItems;
    Item* items = inlineItems;
    std::size_t count = 0;
    int pos = 0;
    // Bytes that do not read end this level, but only once the children
    // read before them are made: one of those failing is reported first,
    // as a child-by-child reading would.
    bool readFault = false;
    for (;;) {
        // Read straight into its place: a copy read back at once as a whole
        // would wait for the narrower stores.
        Item scratch{};
        // The first 32 items are read straight into the stack array; later ones go through scratch
        // and are copied into moreItems.
        Item& it = count < kInline ? inlineItems[count] : scratch;
        const int rc = readRaw<false>(data, len, pos, it.nameOffset, it.nameLength, it.valueOffset, it.valueLength);
        if (rc == TAG_READ_END) break;
        if (rc != TAG_READ_OK) {
            readFault = true;
            break;
        }
        if (count >= kInline) {
            // At the 33rd item the 32 already read are copied to the heap first, so items stays
            // one contiguous list.
            if (count == kInline) moreItems.assign(inlineItems, inlineItems + kInline);
            moreItems.push_back(it);
            items = moreItems.data();
        }
        ++count;
    }
    // An empty value is a valid constructed tag with no children; a fault on the first object
    // fails it.
    if (count == 0) {
        if (readFault) LX2_DEBUG("%s", "Failed to create tag from data 2\n");
        return !readFault;
    }

    const char* text = reinterpret_cast<const char*>(data);
    Tag* inlineMade[kInline];
    std::vector<Tag*> moreMade;
    Tag** made = inlineMade;
    if (count > kInline) {
        moreMade.resize(count);
        made = moreMade.data();
    }
    // Pooled children are made in one CreatePooled batch, so the pool lock is taken once for the
    // whole level.
    if (pooled) {
        const char* inlineNames[kInline];
        std::size_t inlineLengths[kInline];
        std::vector<const char*> moreNames;
        std::vector<std::size_t> moreLengths;
        const char** names = inlineNames;
        std::size_t* lengths = inlineLengths;
        if (count > kInline) {
            moreNames.resize(count);
            moreLengths.resize(count);
            names = moreNames.data();
            lengths = moreLengths.data();
        }
        for (std::size_t i = 0; i < count; ++i) {
            names[i] = text + items[i].nameOffset;
            lengths[i] = items[i].nameLength;
        }
        CreatePooled(names, lengths, count, made);
    } else {
        for (std::size_t i = 0; i < count; ++i) made[i] = CreateNamed(text + items[i].nameOffset, items[i].nameLength, false);
    }
    // None is filed before all are made: on a failure the children go.
    auto dropMade = [&] {
        // Pooled children are left for clearPool; unpooled ones are deleted, and their destructors
        // free any unpooled children already filed under them.
        if (!pooled) {
            for (std::size_t j = 0; j < count; ++j) delete made[j];
        }
        return false;
    };
    for (std::size_t i = 0; i < count; ++i) {
        Tag* child = made[i];
        const Item& it = items[i];
        const std::uint8_t* v = data + it.valueOffset;
        if (!child->IsConstructed()) {
            // A primitive child gets a copy of its value bytes; nothing points back into the
            // caller's data.
            if (it.valueLength > 0) child->value.assign(v, v + it.valueLength);
        } else if (depth + 1 >= kMaxDepth || !child->ParseChildren(v, it.valueLength, depth + 1)) {
            if (depth + 1 >= kMaxDepth) LX2_DEBUG("%s", "Failed to create tag from data 2\n");
            LX2_DEBUG("%s", "Failed to create tag from data 1\n");
            return dropMade();
        }
        // order keeps the child's place in the data, as filing sorts children by key.
        child->order = std::int16_t(i);
    }
    // A read fault counts only after every child read before it has been made and parsed, so a
    // child's failure is logged first.
    if (readFault) {
        LX2_DEBUG("%s", "Failed to create tag from data 2\n");
        return dropMade();
    }
    FileParsed(text, items, made, count);
    return true;
}

// Always pooled; a len of zero or less leaves the value empty.
Tag* Tag::CreateWithZeroes(std::string n, int len) {
    Tag* t = Create(n, true);
    if (len > 0) t->value.assign(std::size_t(len), 0);
    return t;
}

// A pooled tag whose value is the one byte `code`.
Tag* Tag::CreateL1RSP(std::uint8_t code) {
    Tag* t = Create(tagname::L1RSP, true);
    t->value.assign(1, code);
    return t;
}

// The value is 22 bytes, all zero but the first two: messageId, then status.
Tag* Tag::CreateUserInterfaceRequest(std::uint8_t messageId, std::uint8_t status) {
    Tag* t = Create(tagname::UIRD, true);
    t->value.assign(22, 0);
    t->value[0] = messageId;
    t->value[1] = status;
    return t;
}

// Wraps a new user interface request in a pooled MSG tag.
Tag* Tag::CreateMessage(std::uint8_t messageId, std::uint8_t status) {
    Tag* t = Create(tagname::MSG, true);
    t->Add(CreateUserInterfaceRequest(messageId, status));
    return t;
}

Tag* Tag::CreateMessage(Tag* tag) {
    Tag* t = Create(tagname::MSG, true);
    t->Add(tag);
    return t;
}

Tag* Tag::Clone(Tag* src) { return Clone(src, true); }

// Copy shares the source's child pointers, so the list is cleared and refilled with clones, one
// per entry, made recursively with the same pooling.
Tag* Tag::Clone(Tag* src, bool isPooled) {
    if (src == nullptr) return nullptr;
    Tag* t = Create(src->GetName(), isPooled);
    t->Copy(src);
    t->children.clear();
    t->children.reserve(src->children.size());
    for (auto& kv : src->children) t->Add(Clone(kv.second, isPooled));
    return t;
}

// Order, value and the child entries are copied; the children are shared by pointer, not cloned,
// and the name stays this tag's own.
void Tag::Copy(Tag* src) {
    if (src == nullptr || src == this) return;
    order = src->order;
    value = src->value;
    children = src->children;
}

// `clearing` keeps emptyings one at a time; the pool lock is held only while the lists are swapped
// out and again while the blocks go back, so other threads go on making tags in between.
void Tag::clearPool() {
    Pool& p = pool();
    std::lock_guard<std::mutex> clearing(p.clearing);
    std::vector<Tag*> doomed;
    std::vector<TagBlock*>& tagBlocks = p.clearedTagBlocks;
    std::vector<unsigned char*>& entryBlocks = p.clearedEntryBlocks;
    std::vector<unsigned char*> largeEntries;
    std::size_t usedInLast = 0, inBlocks = 0;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (SpdDebugEnabled)
            lx2_debug_print_helper("Clear tag pool. cnt = %d, %d, %d\n", int(tagPool.size() + p.tagsInBlocks),
                                   int(tagcnt1.load()), int(tagcnt2.load()));
        // From here on tags are made in other blocks, and every thread takes
        // a new entry block before it files another child.
        poolGeneration.fetch_add(1, std::memory_order_relaxed);
        // Tags made by other threads from here on land in the fresh lists and are not touched by
        // this emptying.
        doomed.swap(tagPool);
        // Keep the capacity for the next transaction: the pool grows to about
        // the same size every time.
        tagPool.reserve(doomed.capacity());
        tagBlocks.swap(p.tagBlocks);
        entryBlocks.swap(p.entryBlocks);
        largeEntries.swap(p.largeEntries);
        usedInLast = p.usedInLast;
        inBlocks = p.tagsInBlocks;
        p.usedInLast = kTagsPerBlock;
        p.tagsInBlocks = 0;
    }
    for (std::size_t b = 0; b < tagBlocks.size(); ++b) {
        // Every block but the last is full; the last has only usedInLast slots in use.
        const std::size_t used = b + 1 == tagBlocks.size() ? usedInLast : kTagsPerBlock;
        for (std::size_t i = 0; i < used; ++i) {
            Tag* t = reinterpret_cast<Tag*>(&tagBlocks[b]->slots[i]);
            // Under AddressSanitizer each Tag is destroyed and its block freed below, so a later
            // use is reported.
            if (ZU_POOL_FREES_BLOCKS) {
                t->~Tag();
            } else {
                // Otherwise the Tag object stays in its slot for the next CreatePooled: only its
                // children are released and its value emptied; a buffer above kKeptValueCapacity
                // is freed, not kept.
                t->children.release();
                if (t->value.capacity() > kKeptValueCapacity) std::vector<std::uint8_t>().swap(t->value);
                else t->value.clear();
            }
        }
    }
    tagcnt1.fetch_sub(std::int32_t(inBlocks), std::memory_order_relaxed);
    tagcnt2.fetch_sub(std::int32_t(inBlocks), std::memory_order_relaxed);
    // Tags from the public constructor are deleted; their destructor frees no children, since they
    // are pooled.
    for (Tag* t : doomed) {
        if (t == nullptr) continue;
        --tagcnt2;
        delete t;
    }
    for (unsigned char* e : largeEntries) ::operator delete(e);
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (ZU_POOL_FREES_BLOCKS) {
            for (TagBlock* b : tagBlocks) delete b;
            for (unsigned char* e : entryBlocks) ::operator delete(e);
        } else {
            // Kept blocks become spares; takeTagSlot and refillEntries take them back before they
            // allocate new ones.
            p.spareTagBlocks.insert(p.spareTagBlocks.end(), tagBlocks.begin(), tagBlocks.end());
            p.spareEntryBlocks.insert(p.spareEntryBlocks.end(), entryBlocks.begin(), entryBlocks.end());
        }
        // The pool's lists got these lists' room in the swap; they get it back.
        tagBlocks.clear();
        entryBlocks.clear();
        // Gives the room back only when no thread has started a new list during the emptying.
        if (p.tagBlocks.empty()) p.tagBlocks.swap(tagBlocks);
        if (p.entryBlocks.empty()) p.entryBlocks.swap(entryBlocks);
    }
    if (SpdDebugEnabled)
        lx2_debug_print_helper("Clear tag pool end. cnt = %d %d\n", int(tagcnt1.load()), int(tagcnt2.load()));
}

// Counts both kinds of pooled tag: those in tagPool and those made in blocks.
std::size_t Tag::PoolSize() {
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return tagPool.size() + p.tagsInBlocks;
}

void Tag::set_name(const std::string& n) { SetName(n.data(), n.size()); }

void Tag::SetName(const char* n, std::size_t length) {
    // Cleared first: a name longer than three bytes is logged and leaves the name empty, with no
    // dictionary entry.
    name[0] = name[1] = name[2] = name[3] = 0;
    switch (length) {
        case 3: name[2] = n[2]; [[fallthrough]];
        case 2: name[1] = n[1]; [[fallthrough]];
        case 1: name[0] = n[0]; break;
        case 0: break;
        default:
            if (SpdDebugEnabled) lx2_debug_print_helper("ERROR: invalid name length %d", int(length));
            break;
    }
    const std::size_t size = NameSize();
    // Dictionary info is looked up on each rename; an empty name gets none, so IsKnown is false
    // for it.
    info = size != 0 ? TagInfoMap::Find(name, size) : nullptr;
}

std::string Tag::GetName() const { return nameOf(name); }


// ---------------------------------------------------------------- children

TagChildren::iterator TagChildren::lower_bound(const TagKey& key) {
    // Children are kept sorted by key, so both lookups are binary searches; equal keys form one
    // run between them.
    return std::lower_bound(begin(), end(), key, [](const TagChild& c, const TagKey& k) { return c.first < k; });
}

TagChildren::iterator TagChildren::upper_bound(const TagKey& key) {
    return std::upper_bound(begin(), end(), key, [](const TagKey& k, const TagChild& c) { return k < c.first; });
}

namespace {
// Moves the entry at i down past the greater keys before it.
TagChild* sinkLast(TagChild* items, std::size_t i) {
    // One insertion step: an entry never moves past an equal key, so entries with equal keys stay
    // in filing order.
    if (i == 0 || !(items[i].first < items[i - 1].first)) return items + i;
    TagChild moving = std::move(items[i]);
    do {
        items[i] = std::move(items[i - 1]);
        --i;
    } while (i > 0 && moving.first < items[i - 1].first);
    items[i] = std::move(moving);
    return items + i;
}
}  // namespace

TagChildren::iterator TagChildren::emplace(TagKey&& key, Tag* child) {
    // Card data often comes in name order: then the entry stays last.
    items_.push_back(TagChild{std::move(key), child});
    // Returns the entry's final place; appending in key order costs one comparison.
    return sinkLast(items_.data(), items_.size() - 1);
}

// Entries before `from` are sorted already; those from `from` on were appended in any order.
void TagChildren::sortFrom(size_type from) {
    // A record's few children are sorted in place; sorting many in one go
    // takes a buffer, but n log n.
    constexpr size_type kFew = 32;
    if (size() - from <= kFew) {
        for (size_type i = from; i < size(); ++i) sinkLast(items_.data(), i);
        return;
    }
    const auto less = [](const TagChild& a, const TagChild& b) { return a.first < b.first; };
    const auto first = items_.begin(), middle = first + std::ptrdiff_t(from), last = items_.end();
    std::stable_sort(middle, last, less);
    // Stable: of equal keys, the entries filed before come first.
    std::inplace_merge(first, middle, last, less);
}

// Files the child under its own key; a key already present gets a second entry rather than a
// replacement.
Tag* Tag::Add(Tag* child) {
    if (child != nullptr) children.emplace(child->Key(), child);
    return child;
}

Tag* Tag::AddNotEmpty(Tag* child) {
    if (child != nullptr && !child->value.empty()) Add(child);
    return child;
}

// Files under the given key even when it differs from the child's name, and files a null child
// too.
Tag* Tag::Add(std::string key, Tag* child) {
    children.emplace(TagKey(key), child);
    return child;
}

Tag* Tag::Add(std::string n, bool isPooled) {
    Tag* child = Create(n, isPooled);
    children.emplace(TagKey(n), child);
    return child;
}

// Create returns nullptr when constructed data does not parse; nothing is filed then.
Tag* Tag::Add(std::string n, const std::uint8_t* data, std::uint32_t len, bool isPooled) {
    Tag* child = Create(n, data, len, isPooled);
    if (child != nullptr) children.emplace(TagKey(n), child);
    return child;
}

Tag* Tag::Add(std::string n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return Add(std::move(n), data.data(), std::uint32_t(data.size()), isPooled);
}

Tag* Tag::Add(std::string n, std::uint16_t v, bool isPooled) {
    // Stored big-endian: 0x1234 becomes 12 34.
    const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    return Add(std::move(n), b, 2, isPooled);
}

Tag* Tag::Find(std::string n) {
    // Of several entries with the key, first gives one; since filing keeps equal keys in order,
    // that is the earliest filed.
    const TagChild* c = children.first(TagKey(n));
    return c != nullptr ? c->second : nullptr;
}

Tag* Tag::GetTLV(std::string n) { return Find(std::move(n)); }

Tag* Tag::operator[](std::string n) {
    Tag* t = Find(std::move(n));
    // Throws std::runtime_error, unlike the value accessors, which throw a plain int.
    if (t == nullptr) throw std::runtime_error("ERROR: Tag::operator[] throw 0x0B");
    return t;
}

bool Tag::IsPresent(std::string n) { return Find(std::move(n)) != nullptr; }

bool Tag::IsEmpty(std::string n) {
    // False when the child is absent, so IsEmpty and IsNotEmpty can both be false.
    Tag* t = Find(std::move(n));
    return t != nullptr && t->value.empty();
}

bool Tag::IsNotEmpty(std::string n) {
    Tag* t = Find(std::move(n));
    return t != nullptr && !t->value.empty();
}

bool Tag::IsNotEmptyList(std::string n) {
    Tag* t = Find(std::move(n));
    return t != nullptr && !t->children.empty();
}

int Tag::ListCount() const { return int(children.size()); }
bool Tag::IsEmptyList() const { return children.empty(); }

void Tag::Remove(std::string n) {
    // Drops only the first entry with the key, and leaves the tag itself alive.
    if (TagChild* c = children.first(TagKey(n))) children.erase(c);
}

TagChildren::iterator Tag::Remove(TagChildren::iterator it) {
    if (it == children.end()) return it;
    return children.erase(it);
}

// An existing child takes a copy of t, and t itself is not filed; otherwise t is filed as it is.
Tag* Tag::Set(Tag* t) {
    if (t == nullptr) return nullptr;
    Tag* child = Find(t->GetName());
    if (child != nullptr) {
        child->Copy(t);
        return child;
    }
    return Add(t);
}

Tag* Tag::Set(std::string n) {
    Tag* child = Find(n);
    if (child != nullptr) {
        // An existing child keeps its children; only its value is cleared.
        child->value.clear();
        return child;
    }
    return Add(std::move(n), true);
}

Tag* Tag::Set(std::string n, Tag* t) {
    Tag* child = Set(std::move(n));
    child->Copy(t);
    return child;
}

Tag* Tag::Set(std::string n, const std::vector<std::uint8_t>& data) {
    return Set(std::move(n), data.data(), std::uint32_t(data.size()));
}

Tag* Tag::Set(std::string n, const std::uint8_t* data, std::uint32_t len) {
    // An existing child's value is replaced even when the child is constructed, and its children
    // stay.
    Tag* child = Find(n);
    if (child != nullptr) {
        child->value.assign(data, data + len);
        return child;
    }
    return Add(std::move(n), data, len, true);
}

Tag* Tag::Set(std::string n, std::uint8_t* data, std::uint32_t len) {
    return Set(std::move(n), static_cast<const std::uint8_t*>(data), len);
}

namespace {
// Finds the first child with the name, or files a new pooled one.
Tag* childOrNew(Tag* parent, const std::string& n) {
    Tag* c = parent->Find(n);
    return c != nullptr ? c : parent->Add(n, true);
}
}  // namespace

Tag* Tag::SetuInt8(std::string n, std::uint8_t v) {
    Tag* c = childOrNew(this, n);
    c->AssignuInt8(v);
    return c;
}
Tag* Tag::SetuInt16(std::string n, std::uint16_t v) {
    Tag* c = childOrNew(this, n);
    c->AssignuInt16(v);
    return c;
}
Tag* Tag::SetuInt24(std::string n, std::uint32_t v) {
    Tag* c = childOrNew(this, n);
    c->AssignuInt24(v);
    return c;
}
Tag* Tag::SetuInt32(std::string n, std::uint32_t v) {
    Tag* c = childOrNew(this, n);
    c->AssignuInt32(v);
    return c;
}

Tag* Tag::SetNumber(std::string n, std::uint64_t number, std::uint32_t digits) {
    // Example: 1234 with 6 digits becomes 00 12 34.
    return Set(std::move(n), NumberToBCD(number, int(digits)));
}

// The first entry with t's key is replaced; the old tag is deleted only when unpooled, as pooled
// ones belong to the pool.
Tag* Tag::setEppi(Tag* t) {
    if (t == nullptr) return nullptr;
    if (TagChild* c = children.first(t->Key())) {
        Tag* old = c->second;
        if (old == t) return t;
        children.erase(c);
        if (old != nullptr && !old->pooled) delete old;
    }
    return Add(t);
}

void Tag::RenameChild(std::string oldName, std::string newName) {
    Tag* c = Find(std::move(oldName));
    if (c != nullptr) c->set_name(newName);
}

// ---------------------------------------------------------------- values

namespace {
void checkRange(const Tag& t, int pos, int width) {
    // A constructed tag has no value bytes to read or write. Example: pos 3 and width 2 on a
    // four-byte value need five bytes and throw kValueError.
    if (t.IsConstructed() || pos < 0 || std::size_t(pos) + std::size_t(width) > t.value.size()) throw kValueError;
}
}  // namespace

std::uint8_t Tag::GetuInt8(int pos) const {
    checkRange(*this, pos, 1);
    return value[pos];
}
std::uint16_t Tag::GetuInt16(int pos) const {
    checkRange(*this, pos, 2);
    // Big-endian: bytes 12 34 give 0x1234.
    return std::uint16_t((value[pos] << 8) | value[pos + 1]);
}
std::uint32_t Tag::GetuInt24(int pos) const {
    checkRange(*this, pos, 3);
    return (std::uint32_t(value[pos]) << 16) | (std::uint32_t(value[pos + 1]) << 8) | value[pos + 2];
}
std::uint32_t Tag::GetuInt32(int pos) const {
    checkRange(*this, pos, 4);
    return (std::uint32_t(value[pos]) << 24) | (std::uint32_t(value[pos + 1]) << 16) |
           (std::uint32_t(value[pos + 2]) << 8) | value[pos + 3];
}

int Tag::PutuInt8(std::uint8_t v, int pos) {
    checkRange(*this, pos, 1);
    value[pos] = v;
    return pos + 1;
}
// Bits set in mask come from v and the rest stay. Example: value F0, v 05, mask 0F gives F5, which
// is returned.
std::uint8_t Tag::PutuInt8(std::uint8_t v, int pos, std::uint8_t mask) {
    checkRange(*this, pos, 1);
    value[pos] = std::uint8_t((v & mask) | (value[pos] & ~mask));
    return value[pos];
}
void Tag::PutuInt16(std::uint16_t v, int pos) {
    checkRange(*this, pos, 2);
    value[pos] = std::uint8_t(v >> 8);
    value[pos + 1] = std::uint8_t(v);
}
void Tag::PutuInt24(std::uint32_t v, int pos) {
    checkRange(*this, pos, 3);
    value[pos] = std::uint8_t(v >> 16);
    value[pos + 1] = std::uint8_t(v >> 8);
    value[pos + 2] = std::uint8_t(v);
}
void Tag::PutuInt32(std::uint32_t v, int pos) {
    checkRange(*this, pos, 4);
    value[pos] = std::uint8_t(v >> 24);
    value[pos + 1] = std::uint8_t(v >> 16);
    value[pos + 2] = std::uint8_t(v >> 8);
    value[pos + 3] = std::uint8_t(v);
}
std::uint8_t Tag::GetuInt8() const { return GetuInt8(0); }
std::uint16_t Tag::GetuInt16() const { return GetuInt16(0); }
std::uint32_t Tag::GetuInt24() const { return GetuInt24(0); }
std::uint32_t Tag::GetuInt32() const { return GetuInt32(0); }
int Tag::PutuInt8(std::uint8_t v) { return PutuInt8(v, 0); }
void Tag::PutuInt16(std::uint16_t v) { PutuInt16(v, 0); }
void Tag::PutuInt24(std::uint32_t v) { PutuInt24(v, 0); }
void Tag::PutuInt32(std::uint32_t v) { PutuInt32(v, 0); }

// Replaces the whole value with the big-endian bytes, whatever its length was before.
void Tag::AssignuInt8(std::uint8_t v) { value.assign(1, v); }
void Tag::AssignuInt16(std::uint16_t v) { value = {std::uint8_t(v >> 8), std::uint8_t(v)}; }
void Tag::AssignuInt24(std::uint32_t v) { value = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
void Tag::AssignuInt32(std::uint32_t v) {
    value = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// Only value bytes are compared; names and children are not.
bool Tag::Equals(const Tag& t) const { return value == t.value; }
bool Tag::Equals(const Tag* t) const { return t != nullptr && value == t->value; }
bool Tag::Equals(const std::vector<std::uint8_t>& bytes) const { return value == bytes; }

bool Tag::Equals(Tag& t) const { return Equals(static_cast<const Tag&>(t)); }
bool Tag::Equals(Tag* t) const { return Equals(static_cast<const Tag*>(t)); }
bool Tag::Equals(std::vector<std::uint8_t>& bytes) const {
    return Equals(static_cast<const std::vector<std::uint8_t>&>(bytes));
}

bool Tag::StartWith(std::vector<std::uint8_t> prefix) const {
    return prefix.size() <= value.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

// A constructed tag is empty when it has no children, a primitive one when it has no value bytes.
bool Tag::IsEmpty() const { return IsConstructed() ? children.empty() : value.empty(); }

std::uint32_t Tag::Length() const { return IsConstructed() ? ChildrenLength() : std::uint32_t(value.size()); }
// Both tests read the first name byte: bit 0x20 marks constructed, top two bits both set mark
// private; an empty name reads as primitive and not private.
bool Tag::IsConstructed() const { return (std::uint8_t(name[0]) & 0x20) != 0; }
bool Tag::IsPrivate() const { return (std::uint8_t(name[0]) & 0xC0) == 0xC0; }
bool Tag::IsPooled() const { return pooled; }

// Name, length field and value. Example: two-byte name, 200-byte value: 2 + 2 + 200 = 204.
std::uint32_t Tag::GetTLVSize() const {
    const std::uint32_t len = Length();
    return std::uint32_t(NameSize()) + std::uint32_t(lengthFieldSize(len)) + len;
}

std::uint32_t Tag::ChildrenLength() const {
    std::uint32_t total = 0;
    // Recursive over the whole subtree; null entries add nothing, as WriteTLV skips them.
    for (auto& kv : children) total += kv.second ? kv.second->GetTLVSize() : 0;
    return total;
}

std::vector<std::uint8_t> Tag::GetTag() const {
    const std::string n = GetName();
    return std::vector<std::uint8_t>(n.begin(), n.end());
}

bool Tag::TagOf(std::string n) const { return !n.empty() && n == GetName(); }

// Reads each nibble as one decimal digit, high nibble first. Example: 12 34 gives 1234.
std::uint64_t Tag::ToNumber() const {
    std::uint64_t n = 0;
    for (std::uint8_t b : value) {
        n = n * 10 + (b >> 4);
        n = n * 10 + (b & 0x0F);
    }
    return n;
}

void Tag::PutNumber(std::uint64_t number, std::uint32_t digits, int pos) {
    if (digits == 0) return;
    // An odd digit count rounds up a byte: 5 digits take 3 bytes.
    const std::size_t bytes = (std::size_t(digits) + 1) / 2;
    if (IsConstructed() || pos < 0 || std::size_t(pos) + bytes > value.size()) throw kValueError;
    const std::vector<std::uint8_t> bcd = NumberToBCD(number, int(digits));
    std::copy(bcd.begin(), bcd.end(), value.begin() + pos);
}

// Digits are filled from the right, so a short number gets leading zeros and higher digits beyond
// `digits` are dropped. Example: 12345 with 5 digits gives 01 23 45; with 4 digits it gives 23 45.
std::vector<std::uint8_t> Tag::NumberToBCD(std::uint64_t number, int digits) {
    if (digits <= 0) return {};
    const std::size_t bytes = (std::size_t(digits) + 1) / 2;
    std::vector<std::uint8_t> out(bytes, 0);
    for (int j = 0; j < digits; ++j) {
        const std::uint8_t d = std::uint8_t(number % 10);
        number /= 10;
        std::uint8_t& b = out[bytes - 1 - std::size_t(j) / 2];
        if (j % 2 == 0)
            b = std::uint8_t((b & 0xF0) | d);
        else
            b = std::uint8_t((b & 0x0F) | (d << 4));
    }
    return out;
}

// ---------------------------------------------------------------- dictionary

bool Tag::IsKnown() const { return info != nullptr; }
// The include flags are false for a tag with no dictionary info, while IncludeRA, SourceIs and
// PathIsValid are true for it.
bool Tag::IncludeK() const { return info && (info->flags & TF_K); }
bool Tag::IncludeDET() const { return info && (info->flags & TF_DET); }
bool Tag::IncludeACT() const { return info && (info->flags & TF_ACT); }
bool Tag::IncludeRA() const { return !info || (info->flags & TF_RA); }
bool Tag::SourceIs(std::uint16_t mask) const { return !info || (info->flags & mask) != 0; }
bool Tag::PathIsValid(std::uint16_t mask) const { return mask == 0 || !info || (info->flags & mask) != 0; }
std::uint16_t Tag::GetFormat() const { return info ? info->format : 0; }

// With no templates listed, only an empty templateName passes; otherwise it must match the first
// or the second one.
bool Tag::TemplateIsValid(std::string templateName) const {
    if (!info) return true;
    const std::string t1 = info->Template1();
    const std::string t2 = info->Template2();
    if (t1.empty() && t2.empty()) return templateName.empty();
    if (!t1.empty() && t1 == templateName) return true;
    if (!t2.empty()) return templateName == t2;
    return false;
}

bool Tag::FormatIsValid() const {
    if (!info) return true;
    const long len = long(Length());
    // For TVF_ONE_OF_TWO only exactly minLen or exactly maxLen passes; lengths in between fail.
    if (info->format == TVF_ONE_OF_TWO) {
        if (len == info->minLen || len == info->maxLen) return true;
        LX2_DEBUG("FDBG-1\n");
        return false;
    }
    if (len < info->minLen || len > info->maxLen) {
        LX2_DEBUG("FDBG-2 %d, %d, %d\n", int(len), int(info->minLen),
                                                    len > info->maxLen ? 1 : 0);
        return false;
    }
    // When the length is at its maximum and one more than the format's low four bits, the first
    // byte's high nibble must be zero. Example: maxLen 6, low bits 5: first byte 01 passes, 12
    // fails.
    if ((info->format & 0xFF00) == TVF_N && len == info->maxLen && len - (info->format & 0x0F) == 1) {
        return !value.empty() && (value[0] >> 4) == 0;
    }
    return true;
}

// ---------------------------------------------------------------- encoding

int Tag::WriteLength(std::uint8_t* out, std::uint32_t len) {
    // Writes at most five bytes into out. Example: 300 writes 82 01 2C and returns 3.
    if (len < 0x80) {
        out[0] = std::uint8_t(len);
        return 1;
    }
    const int n = lengthFieldSize(len) - 1;
    out[0] = std::uint8_t(0x80 | n);
    for (int i = 0; i < n; ++i) out[1 + i] = std::uint8_t(len >> (8 * (n - 1 - i)));
    return n + 1;
}

// Sized from the value bytes alone, even for a constructed tag.
int Tag::GetLSize() const { return lengthFieldSize(value.size()); }

// `length` must equal Length(), and out must have room for the whole TLV; the return value is just
// past the last byte written.
std::uint8_t* Tag::WriteTLV(std::uint8_t* out, std::uint32_t length) const {
    const std::size_t n = NameSize();
    for (std::size_t i = 0; i < n; ++i) out[i] = std::uint8_t(name[i]);
    out += n;
    if (length < 0x80) *out++ = std::uint8_t(length);
    else out += WriteLength(out, length);
    if (!IsConstructed()) {
        if (length > 0) std::memcpy(out, value.data(), length);
        return out + length;
    }
    for (auto& kv : children) {
        const Tag* c = kv.second;
        if (c == nullptr) continue;
        // Constructed children recurse; primitive ones are written inline without a further call.
        if (c->IsConstructed()) {
            out = c->WriteTLV(out, c->ChildrenLength());
            continue;
        }
        const std::size_t cn = c->NameSize();
        for (std::size_t i = 0; i < cn; ++i) out[i] = std::uint8_t(c->name[i]);
        out += cn;
        const std::uint32_t size = std::uint32_t(c->value.size());
        if (size < 0x80) *out++ = std::uint8_t(size);
        else out += WriteLength(out, size);
        if (size > 0) std::memcpy(out, c->value.data(), size);
        out += size;
    }
    return out;
}

// Sized once, then written front to back: no growth, no shifting.
void Tag::AppendTLV(std::vector<std::uint8_t>& out) const {
    const std::uint32_t length = Length();
    const std::size_t start = out.size();
    // Sized with the same length WriteTLV writes, so the write fills the room exactly.
    out.resize(start + NameSize() + std::size_t(lengthFieldSize(length)) + length);
    WriteTLV(out.data() + start, length);
}

// Writes only when the encoding fits; the size needed is returned either way, so a call with
// capacity 0 only measures.
std::uint32_t Tag::EncodeTo(std::uint8_t* out, std::uint32_t capacity) const {
    const std::uint32_t length = Length();
    const std::uint32_t size = std::uint32_t(NameSize()) + std::uint32_t(lengthFieldSize(length)) + length;
    if (size <= capacity) WriteTLV(out, length);
    return size;
}

std::vector<std::uint8_t> Tag::GetTLV() const {
    std::vector<std::uint8_t> out;
    AppendTLV(out);
    return out;
}

// Uses the value bytes only, even for a constructed tag; the children are not encoded.
std::vector<std::uint8_t> Tag::GetPackedTagListTLV() const {
    std::vector<std::uint8_t> out;
    const std::string n = GetName();
    out.insert(out.end(), n.begin(), n.end());
    appendLength(out, std::uint32_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Read treats only zero bytes as filler; the Read2 variants also skip 0xFF.
int Tag::Read(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& n, int& valueOffset,
              std::uint32_t& valueLen) {
    return readOne(data, len, pos, n, valueOffset, valueLen, false);
}

int Tag::Read2(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& n, int& valueOffset,
               std::uint32_t& valueLen) {
    return readOne(data, len, pos, n, valueOffset, valueLen, true);
}

int Tag::Read2(std::uint8_t* data, std::uint32_t len, int& pos, std::string& n, int& valueOffset,
               std::uint32_t& valueLen) {
    return readOne(data, len, pos, n, valueOffset, valueLen, true);
}

// Prints nothing unless debug output is on; DumpAt indents one space per level and prints the
// value through lx2_mask_value.
void Tag::DumpTags() const {
    if (!SpdDebugEnabled) return;
    DumpAt(0);
}

void Tag::DumpAt(int depth) const {
    const std::string n = GetName();
    std::string line(std::size_t(depth), ' ');
    line += "T: [";
    line += HexToString(std::vector<std::uint8_t>(n.begin(), n.end()));
    line += "] = ";
    line += lx2_mask_value(n, value);
    lx2_debug_print_helper("%s", line.c_str());
    for (auto& kv : children) {
        if (kv.second) kv.second->DumpAt(depth + 1);
    }
}

#include "kernel_core/tag.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "kernel_core/logging.h"

std::vector<Tag*> tagPool;
std::atomic<std::int32_t> tagcnt1{0};
std::atomic<std::int32_t> tagcnt2{0};

namespace {

// Tags are created on every process thread, the timer thread and the host's
// thread at once; the pool list is only touched under this lock. A mutex, not
// a spin lock: the level-1 thread runs at a raised real-time priority.
std::mutex& poolMutex() {
    static std::mutex m;
    return m;
}

constexpr int kValueError = 10;

std::string nameOf(const char* f) {
    std::size_t n = 0;
    while (n < 4 && f[n] != 0) ++n;
    return std::string(f, n);
}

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

int readOne(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& name, int& valueOffset,
            std::uint32_t& valueLen, bool ffFiller) {
    name.clear();
    if (pos < 0) return TAG_READ_MALFORMED;
    auto filler = [&](std::uint8_t b) { return b == 0x00 || (ffFiller && b == 0xFF); };
    std::uint64_t p = std::uint64_t(pos);
    while (p < len && filler(data[p])) ++p;
    if (p == len) {
        pos = int(p);
        return TAG_READ_END;
    }
    if (p > len) return TAG_READ_MALFORMED;

    const std::uint8_t first = data[p++];
    name.push_back(char(first));
    if ((first & 0x1F) == 0x1F) {
        for (;;) {
            if (p >= len) return TAG_READ_MALFORMED;
            const std::uint8_t b = data[p++];
            name.push_back(char(b));
            if ((b & 0x80) == 0) break;
        }
    }

    if (p >= len) return TAG_READ_MALFORMED;
    const std::uint8_t lb = data[p++];
    std::uint64_t length = lb;
    if (lb & 0x80) {
        const unsigned k = lb & 0x7F;
        if (k > 4) return TAG_READ_MALFORMED;
        // The length bytes must be followed by at least one more byte.
        if (p + k >= len) return TAG_READ_MALFORMED;
        length = 0;
        for (unsigned i = 0; i < k; ++i) length = (length << 8) | data[p++];
    }

    valueOffset = int(p);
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

}  // namespace

// ---------------------------------------------------------------- creation

Tag::Tag(const std::string& n) : Tag(n, true) {}

Tag::Tag(const std::string& n, bool isPooled) : name{0, 0, 0, 0}, pooled(isPooled), order(0) {
    set_name(n);
    ++tagcnt1;
    if (pooled) {
        std::lock_guard<std::mutex> lock(poolMutex());
        tagPool.push_back(this);
        ++tagcnt2;
    }
}

Tag::~Tag() {
    --tagcnt1;
    if (!pooled) {
        // Only unpooled children belong to this tree; pooled ones are freed
        // by clearPool, and a child filed twice is destroyed once.
        if (children.empty()) return;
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

Tag* Tag::Create(const std::string& n, bool isPooled) { return new Tag(n, isPooled); }

Tag* Tag::Create(const std::string& n, const std::uint8_t* data, std::uint32_t len, bool isPooled) {
    return CreateAt(n, data, len, isPooled, 0);
}

Tag* Tag::Create(const std::string& n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return CreateAt(n, data.data(), std::uint32_t(data.size()), isPooled, 0);
}

Tag* Tag::CreateEx(const std::string& n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return Create(n, data, isPooled);
}

Tag* Tag::CreateFrom(const std::string& n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return Create(n, data, isPooled);
}

Tag* Tag::CreateAt(const std::string& n, const std::uint8_t* data, std::uint32_t len, bool isPooled, int depth) {
    Tag* tag = new Tag(n, isPooled);
    if (!tag->IsConstructed()) {
        if (len > 0) tag->value.assign(data, data + len);
        return tag;
    }
    auto fail = [&](const char* line) -> Tag* {
        LX2_DEBUG("%s", line);
        if (!isPooled) delete tag;  // a pooled one stays in the pool until clearPool
        return nullptr;
    };
    if (depth >= kMaxDepth) return fail("Failed to create tag from data 2\n");
    int pos = 0;
    std::int16_t count = 0;
    std::string childName;
    for (;;) {
        int off = 0;
        std::uint32_t n2 = 0;
        const int rc = Read(data, len, pos, childName, off, n2);
        if (rc == TAG_READ_END) return tag;
        if (rc != TAG_READ_OK) return fail("Failed to create tag from data 2\n");
        Tag* child = CreateAt(childName, data + off, n2, isPooled, depth + 1);
        if (child == nullptr) return fail("Failed to create tag from data 1\n");
        child->order = count++;
        tag->children.emplace(std::move(childName), child);
    }
}

Tag* Tag::CreateWithZeroes(std::string n, int len) {
    Tag* t = Create(n, true);
    if (len > 0) t->value.assign(std::size_t(len), 0);
    return t;
}

Tag* Tag::CreateL1RSP(std::uint8_t code) {
    Tag* t = Create(tagname::L1RSP, true);
    t->value.assign(1, code);
    return t;
}

Tag* Tag::CreateUserInterfaceRequest(std::uint8_t messageId, std::uint8_t status) {
    Tag* t = Create(tagname::UIRD, true);
    t->value.assign(22, 0);
    t->value[0] = messageId;
    t->value[1] = status;
    return t;
}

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

Tag* Tag::Clone(Tag* src, bool isPooled) {
    if (src == nullptr) return nullptr;
    Tag* t = Create(src->GetName(), isPooled);
    t->Copy(src);
    t->children.clear();
    for (auto& kv : src->children) t->Add(Clone(kv.second, isPooled));
    return t;
}

void Tag::Copy(Tag* src) {
    if (src == nullptr || src == this) return;
    order = src->order;
    value = src->value;
    children.clear();
    children.insert(src->children.begin(), src->children.end());
}

void Tag::clearPool() {
    std::vector<Tag*> doomed;
    {
        std::lock_guard<std::mutex> lock(poolMutex());
        if (SpdDebugEnabled)
            lx2_debug_print_helper("Clear tag pool. cnt = %d, %d, %d\n", int(tagPool.size()), int(tagcnt1.load()),
                                   int(tagcnt2.load()));
        doomed.swap(tagPool);
        // Keep the capacity for the next transaction: the pool grows to about
        // the same size every time.
        tagPool.reserve(doomed.capacity());
    }
    for (Tag* t : doomed) {
        if (t == nullptr) continue;
        --tagcnt2;
        delete t;
    }
    if (SpdDebugEnabled)
        lx2_debug_print_helper("Clear tag pool end. cnt = %d %d\n", int(tagcnt1.load()), int(tagcnt2.load()));
}

std::size_t Tag::PoolSize() {
    std::lock_guard<std::mutex> lock(poolMutex());
    return tagPool.size();
}

void Tag::set_name(const std::string& n) {
    std::memset(name, 0, sizeof name);
    if (n.size() >= 1 && n.size() <= 3) {
        std::memcpy(name, n.data(), n.size());
    } else if (n.size() >= 4 && SpdDebugEnabled) {
        lx2_debug_print_helper("ERROR: invalid name length %d", int(n.size()));
    }
    const std::size_t len = NameSize();
    if (len == 0)
        info.reset();
    else
        info = TagInfoMap::GetTagInfo(std::string(name, len));
}

std::string Tag::GetName() const { return nameOf(name); }

std::size_t Tag::NameSize() const {
    std::size_t n = 0;
    while (n < 4 && name[n] != 0) ++n;
    return n;
}

// ---------------------------------------------------------------- children

Tag* Tag::Add(Tag* child) {
    if (child != nullptr) children.emplace(child->GetName(), child);
    return child;
}

Tag* Tag::AddNotEmpty(Tag* child) {
    if (child != nullptr && !child->value.empty()) children.emplace(child->GetName(), child);
    return child;
}

Tag* Tag::Add(std::string key, Tag* child) {
    children.emplace(std::move(key), child);
    return child;
}

Tag* Tag::Add(std::string n, bool isPooled) {
    Tag* child = Create(n, isPooled);
    children.emplace(std::move(n), child);
    return child;
}

Tag* Tag::Add(std::string n, const std::uint8_t* data, std::uint32_t len, bool isPooled) {
    Tag* child = Create(n, data, len, isPooled);
    if (child != nullptr) children.emplace(std::move(n), child);
    return child;
}

Tag* Tag::Add(std::string n, const std::vector<std::uint8_t>& data, bool isPooled) {
    return Add(std::move(n), data.data(), std::uint32_t(data.size()), isPooled);
}

Tag* Tag::Add(std::string n, std::uint16_t v, bool isPooled) {
    const std::uint8_t b[2] = {std::uint8_t(v >> 8), std::uint8_t(v)};
    return Add(std::move(n), b, 2, isPooled);
}

Tag* Tag::Find(std::string n) {
    // lower_bound, not find: find may return any of several equal keys.
    auto it = children.lower_bound(n);
    return (it != children.end() && it->first == n) ? it->second : nullptr;
}

Tag* Tag::GetTLV(std::string n) { return Find(std::move(n)); }

Tag* Tag::operator[](std::string n) {
    Tag* t = Find(std::move(n));
    if (t == nullptr) throw std::runtime_error("ERROR: Tag::operator[] throw 0x0B");
    return t;
}

bool Tag::IsPresent(std::string n) { return Find(std::move(n)) != nullptr; }

bool Tag::IsEmpty(std::string n) {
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
    auto it = children.lower_bound(n);
    if (it != children.end() && it->first == n) children.erase(it);
}

TagChildren::iterator Tag::Remove(TagChildren::iterator it) {
    if (it == children.end()) return it;
    return children.erase(it);
}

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
    Tag* child = Find(n);
    if (child != nullptr) {
        child->value.assign(data, data + len);
        return child;
    }
    return Add(std::move(n), data, len, true);
}

namespace {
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
    return Set(std::move(n), NumberToBCD(number, int(digits)));
}

Tag* Tag::setEppi(Tag* t) {
    if (t == nullptr) return nullptr;
    const std::string n = t->GetName();
    auto it = children.lower_bound(n);
    if (it != children.end() && it->first == n) {
        Tag* old = it->second;
        if (old == t) return t;
        children.erase(it);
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
    if (t.IsConstructed() || pos < 0 || std::size_t(pos) + std::size_t(width) > t.value.size()) throw kValueError;
}
}  // namespace

std::uint8_t Tag::GetuInt8(int pos) const {
    checkRange(*this, pos, 1);
    return value[pos];
}
std::uint16_t Tag::GetuInt16(int pos) const {
    checkRange(*this, pos, 2);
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
void Tag::AssignuInt8(std::uint8_t v) { value.assign(1, v); }
void Tag::AssignuInt16(std::uint16_t v) { value = {std::uint8_t(v >> 8), std::uint8_t(v)}; }
void Tag::AssignuInt24(std::uint32_t v) { value = {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}; }
void Tag::AssignuInt32(std::uint32_t v) {
    value = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

bool Tag::Equals(const Tag& t) const { return value == t.value; }
bool Tag::Equals(const Tag* t) const { return t != nullptr && value == t->value; }
bool Tag::Equals(const std::vector<std::uint8_t>& bytes) const { return value == bytes; }

bool Tag::StartWith(const std::vector<std::uint8_t>& prefix) const {
    return prefix.size() <= value.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

bool Tag::IsEmpty() const { return IsConstructed() ? children.empty() : value.empty(); }

std::uint32_t Tag::Length() const {
    if (!IsConstructed()) return std::uint32_t(value.size());
    std::uint32_t total = 0;
    for (auto& kv : children) total += kv.second ? kv.second->GetTLVSize() : 0;
    return total;
}

std::vector<std::uint8_t> Tag::GetTag() const {
    const std::string n = GetName();
    return std::vector<std::uint8_t>(n.begin(), n.end());
}

bool Tag::TagOf(const std::string& n) const { return !n.empty() && n == GetName(); }
bool Tag::IsConstructed() const { return (std::uint8_t(name[0]) & 0x20) != 0; }
bool Tag::IsPrivate() const { return (std::uint8_t(name[0]) & 0xC0) == 0xC0; }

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
    const std::size_t bytes = (std::size_t(digits) + 1) / 2;
    if (IsConstructed() || pos < 0 || std::size_t(pos) + bytes > value.size()) throw kValueError;
    const std::vector<std::uint8_t> bcd = NumberToBCD(number, int(digits));
    std::copy(bcd.begin(), bcd.end(), value.begin() + pos);
}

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
bool Tag::IncludeK() const { return info && (info->flags & TF_K); }
bool Tag::IncludeDET() const { return info && (info->flags & TF_DET); }
bool Tag::IncludeACT() const { return info && (info->flags & TF_ACT); }
bool Tag::IncludeRA() const { return !info || (info->flags & TF_RA); }
bool Tag::SourceIs(std::uint16_t mask) const { return !info || (info->flags & mask) != 0; }
bool Tag::PathIsValid(std::uint16_t mask) const { return mask == 0 || !info || (info->flags & mask) != 0; }
std::uint16_t Tag::GetFormat() const { return info ? info->format : 0; }

bool Tag::TemplateIsValid(const std::string& templateName) const {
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
    if ((info->format & 0xFF00) == TVF_N && len == info->maxLen && len - (info->format & 0x0F) == 1) {
        return !value.empty() && (value[0] >> 4) == 0;
    }
    return true;
}

// ---------------------------------------------------------------- encoding

int Tag::WriteLength(std::uint8_t* out, std::uint32_t len) {
    if (len < 0x80) {
        out[0] = std::uint8_t(len);
        return 1;
    }
    const int n = lengthFieldSize(len) - 1;
    out[0] = std::uint8_t(0x80 | n);
    for (int i = 0; i < n; ++i) out[1 + i] = std::uint8_t(len >> (8 * (n - 1 - i)));
    return n + 1;
}

int Tag::GetLSize() const { return lengthFieldSize(value.size()); }

std::uint32_t Tag::GetTLVSize() const {
    const std::uint32_t len = Length();
    return std::uint32_t(NameSize()) + std::uint32_t(lengthFieldSize(len)) + len;
}

void Tag::AppendTLV(std::vector<std::uint8_t>& out) const {
    const auto* n = reinterpret_cast<const std::uint8_t*>(name);
    out.insert(out.end(), n, n + NameSize());
    if (!IsConstructed()) {
        appendLength(out, std::uint32_t(value.size()));
        out.insert(out.end(), value.begin(), value.end());
        return;
    }
    // Children are written first, then their total length is slotted in
    // before them, so each subtree is encoded once.
    const std::size_t start = out.size();
    for (auto& kv : children) {
        if (kv.second) kv.second->AppendTLV(out);
    }
    std::uint8_t buf[5];
    const int ln = WriteLength(buf, std::uint32_t(out.size() - start));
    out.insert(out.begin() + std::ptrdiff_t(start), buf, buf + ln);
}

std::vector<std::uint8_t> Tag::GetTLV() const {
    std::vector<std::uint8_t> out;
    out.reserve(64);
    AppendTLV(out);
    return out;
}

std::vector<std::uint8_t> Tag::GetPackedTagListTLV() const {
    std::vector<std::uint8_t> out;
    const std::string n = GetName();
    out.insert(out.end(), n.begin(), n.end());
    appendLength(out, std::uint32_t(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

int Tag::Read(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& n, int& valueOffset,
              std::uint32_t& valueLen) {
    return readOne(data, len, pos, n, valueOffset, valueLen, false);
}

int Tag::Read2(const std::uint8_t* data, std::uint32_t len, int& pos, std::string& n, int& valueOffset,
               std::uint32_t& valueLen) {
    return readOne(data, len, pos, n, valueOffset, valueLen, true);
}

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

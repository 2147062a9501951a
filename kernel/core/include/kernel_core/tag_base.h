// TagBase: a kernel's data store of borrowed pooled tags, indexed by global
// tag index, with one container tag for names the dictionary does not know.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core_export.h"

class KERNEL_CORE_EXPORT TagBase {
public:
    static constexpr int kSlots = kTagIndexCount;  // 0..370; slot 371 is the container

    // Starts with every slot null; Clear still gives it its container.
    TagBase();

    void Clear();
    Tag* Get(int i) const;
    Tag* Find(int i) const;
    Tag*& operator[](int i);
    bool IsPresent(int i) const;
    bool IsEmpty(int i) const;
    bool IsNotEmpty(int i) const;
    bool IsNotEmptyList(int i) const;
    void Remove(int i);
    Tag* Set(int i);
    Tag* Add(int i, std::vector<std::uint8_t> bytes);
    Tag* Set(int i, std::uint8_t* data, int len);
    // The same for callers holding const bytes.
    Tag* Set(int i, const std::uint8_t* data, int len);
    Tag* Set(int i, std::vector<std::uint8_t> bytes);
    Tag* SetuInt8(int i, std::uint8_t v);
    Tag* SetuInt16(int i, std::uint16_t v);
    Tag* SetNumber(int i, std::uint64_t number, std::uint32_t digits);
    void Put(int i, std::uint8_t v, int pos, std::uint8_t mask);
    void Put(int i, std::uint8_t v, int pos);
    std::uint8_t GetuInt8(int i, int pos, std::uint8_t def) const;
    bool isSet(int i, int pos, int mask) const;
    Tag* SetTag(Tag* t);
    void storeTags(std::list<Tag*> tags);
    Tag* FindTag(std::string name) const;
    bool IsPresentTag(std::string name) const;
    bool IsEmptyTag(std::string name) const;
    bool IsNotEmptyTag(std::string name) const;
    Tag* Export() const;
    void Dump() const;

    // The container of tags without a record (name byte 20).
    Tag* Container() const { return tags[kTagIndexCount]; }

private:
    static bool InRange(int i) { return i >= 0 && i < kTagIndexCount; }
    Tag* tags[kTagIndexCount + 1];
};

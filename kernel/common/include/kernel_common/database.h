// Reads and writes of the kernel database by tag number that never go past
// a value's end, and the small list helpers every kernel needs. Outcome
// objects without a row in a kernel's map live at fixed global slots.
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/outcome_offsets.h"
#include "kernel_core/tag_index.h"

class KernelBase;

namespace kernel_common {

typedef std::vector<std::uint8_t> Bytes;

// Outcome objects live at fixed global slots, whatever the kernel map says.
constexpr int kSlotFF8105 = tag_index::global::T_FF8105_AT_35;
constexpr int kSlotFF8106 = tag_index::global::T_FF8106_AT_43;
constexpr int kSlotDF8115 = tag_index::global::T_DF8115_AT_65;
constexpr int kSlotDF8129 = tag_index::global::T_DF8129_AT_108;
constexpr int kSlotDF8116 = tag_index::global::T_DF8116_AT_176;

// Raw tag name of a number written as in the dictionary: tn(0x9F02) is 9F 02.
inline std::string tn(std::uint32_t number) {
    std::string out;
    bool started = false;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char b = char((number >> shift) & 0xFF);
        if (b != 0 || started) {
            out.push_back(b);
            started = true;
        }
    }
    if (out.empty()) out.push_back('\0');
    return out;
}

inline Tag* find(TagBase* db, std::uint32_t name) { return db->FindTag(tn(name)); }
inline bool present(TagBase* db, std::uint32_t name) { return find(db, name) != nullptr; }
inline bool notEmpty(TagBase* db, std::uint32_t name) {
    Tag* t = find(db, name);
    return t != nullptr && !t->value.empty();
}
inline Bytes valueOf(TagBase* db, std::uint32_t name) {
    Tag* t = find(db, name);
    return t != nullptr ? t->value : Bytes{};
}
// The value, or none when the object is absent (an empty value is a value).
inline std::optional<Bytes> optionalValue(TagBase* db, std::uint32_t name) {
    Tag* t = find(db, name);
    return t != nullptr ? std::optional<Bytes>(t->value) : std::nullopt;
}
// Byte at offset pos, or def when the object is absent or shorter.
inline std::uint8_t byteAt(TagBase* db, std::uint32_t name, std::size_t pos, std::uint8_t def = 0) {
    Tag* t = find(db, name);
    return (t != nullptr && pos < t->value.size()) ? t->value[pos] : def;
}
inline bool bitSet(TagBase* db, std::uint32_t name, std::size_t pos, std::uint8_t mask) {
    return (byteAt(db, name, pos) & mask) != 0;
}
// Big-endian number of a value of one or two bytes; def for any other length.
inline std::uint32_t u16(TagBase* db, std::uint32_t name, std::uint32_t def) {
    Tag* t = find(db, name);
    if (t == nullptr) return def;
    if (t->value.size() == 2) return (std::uint32_t(t->value[0]) << 8) | t->value[1];
    if (t->value.size() == 1) return t->value[0];
    return def;
}
// Stores a value under its name, overwriting in place an object already held.
inline Tag* put(TagBase* db, std::uint32_t name, const Bytes& value) {
    return db->SetTag(Tag::Create(tn(name), value, true));
}
// Masked write of one byte; nothing when the object is absent or shorter.
inline void putBits(TagBase* db, std::uint32_t name, std::size_t pos, std::uint8_t value, std::uint8_t mask) {
    Tag* t = find(db, name);
    if (t == nullptr || pos >= t->value.size()) return;
    t->value[pos] = std::uint8_t((value & mask) | (t->value[pos] & ~mask));
}
inline void putSlotBits(TagBase* db, int slot, std::size_t pos, std::uint8_t value, std::uint8_t mask) {
    Tag* t = db->Get(slot);
    if (t == nullptr || pos >= t->value.size()) return;
    t->value[pos] = std::uint8_t((value & mask) | (t->value[pos] & ~mask));
}
// Adds a name to a list once.
inline void addName(std::list<std::string>& names, const std::string& name) {
    for (const std::string& n : names)
        if (n == name) return;
    names.push_back(name);
}
// Adds a data object to a list, replacing an entry of the same name in place.
inline void addTag(std::list<Tag*>& tags, Tag* tag) {
    if (tag == nullptr) return;
    const std::string name = tag->GetName();
    for (Tag*& t : tags) {
        if (t->GetName() == name) {
            t = tag;
            return;
        }
    }
    tags.push_back(tag);
}
// Tag names listed one after the other in a value (a tag list such as 9F4A);
// a truncated last name is dropped.
inline std::vector<std::string> tagNames(const Bytes& v) {
    std::vector<std::string> out;
    std::size_t p = 0;
    while (p < v.size()) {
        std::string name(1, char(v[p++]));
        bool ok = true;
        if ((std::uint8_t(name[0]) & 0x1F) == 0x1F) {
            for (;;) {
                if (p >= v.size() || name.size() > 3) {
                    ok = false;
                    break;
                }
                const std::uint8_t b = v[p++];
                name.push_back(char(b));
                if ((b & 0x80) == 0) break;
            }
        }
        if (!ok) break;
        out.push_back(name);
    }
    return out;
}

// Every one of these objects is in the database, or among the children of
// a template.
inline bool allPresent(TagBase* db, std::initializer_list<std::uint32_t> names) {
    for (std::uint32_t name : names)
        if (!present(db, name)) return false;
    return true;
}
inline bool allPresent(Tag* t, std::initializer_list<std::uint32_t> names) {
    for (std::uint32_t name : names)
        if (t == nullptr || !t->IsPresent(tn(name))) return false;
    return true;
}

// A kernel's clock: the one its process stand-in set, else the system's.
typedef std::function<std::time_t()> Clock;
inline std::time_t timeOn(const Clock& clock) { return clock ? clock() : std::time(nullptr); }

// The local date YYMMDD and time HHMMSS of a moment, in BCD.
struct LocalDateTime {
    Bytes date;
    Bytes time;
};
LocalDateTime localDateTime(std::time_t when);

// The transaction date 9A and time 9F21 where the terminal gave none, from
// one reading of the clock (none when both are there): in the database, or
// in a template the kernel builds from the terminal's data.
void putLocalDateTime(TagBase* db, const Clock& clock);
void putLocalDateTime(Tag* terminalData, const Clock& clock);

// Whether the card's PAN 5A is one of the entries of the exception file
// BF43 in the configuration (the kernel process's): an entry is a template
// (BF44 as the configuration reader builds it) holding the PAN in 5A and
// perhaps a sequence number 5F34, or a primitive child of BF43 compared by
// value, a bare 5A most of all. With the card's sequence number given, an
// entry's one-byte 5F34 must equal it; a bare PAN, an entry without 5F34 or
// with one of another length matches any. None when there is no file or no
// PAN to look for.
std::optional<bool> panInExceptionFile(Tag* config, const Tag* pan, const Tag* sequenceNumber = nullptr);
enum class SequenceNumber { Ignored, Compared };
std::optional<bool> panInExceptionFile(KernelBase& kernel, SequenceNumber rule = SequenceNumber::Ignored);

// The card's language preference 5F2D shown with an outcome: DF8116 bytes 6
// to 13 of `ui` become zeros, then up to 8 bytes of 5F2D. Nothing without a
// 5F2D value, or for a request too short to hold it.
void putLanguage(Tag* ui, const Tag* language);

// The balance a card reported (`balance`, a number of up to 12 digits) and
// the transaction currency shown with an outcome: DF8116's value qualifier
// "balance", its value and currency. Nothing for a user interface request
// of another length.
inline void putBalance(Tag* ui, Tag* balance, Tag* currency) {
    if (ui == nullptr || ui->value.size() != std::size_t(uird::SIZE)) return;
    if (balance != nullptr) {
        ui->value[uird::VALUE_QUAL] = std::uint8_t(0x20 | (ui->value[uird::VALUE_QUAL] & 0x0F));
        const Bytes digits = Tag::NumberToBCD(balance->ToNumber(), 12);
        std::copy(digits.begin(), digits.end(), ui->value.begin() + uird::VALUE);
    }
    if (currency != nullptr && currency->value.size() == 2)
        std::copy(currency->value.begin(), currency->value.end(), ui->value.begin() + uird::CURRENCY);
}

}  // namespace kernel_common

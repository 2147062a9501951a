/*
 * Holds a data-exchange script of pairs, each a DEK tag parsed from TLV and raw DET bytes, kept at
 * the same index of two parallel vectors. LoadDEData replaces the script from a length-prefixed
 * buffer. GetDET returns the DET of the first DEK that CompareTags matches against a given tag.
 * CompareDEKs compares two DEKs by their data-to-send and data-needed containers. Logging goes
 * through local helpers that print only when debug output is on, with TLV masked.
 */
#include "kernel_core/data_exchange.h"

#include <algorithm>

#include "kernel_core/logging.h"

namespace {

// Names compared as raw bytes: GetDET leaves the values of the first two out of comparison, and
// CompareDEKs looks up the last two as child containers.
const std::string k9F7F("\x9F\x7F", 2);
const std::string k9F37("\x9F\x37", 2);
const std::string kFF8104("\xFF\x81\x04", 3);
const std::string kDF8106("\xDF\x81\x06", 3);

void debug(const char* line) {
    LX2_DEBUG("%s", line);
}

void hex(const char* label, const std::vector<std::uint8_t>& v) {
    if (SpdDebugEnabled) lx2_debug_print_hex(label, v.data(), unsigned(v.size()));
}

// An encoding that may carry card data: masked.
void tlv(const char* label, const std::vector<std::uint8_t>& v) { LX2_DEBUG_TLV(label, v.data(), v.size()); }

}  // namespace

// Both vectors are allocated here and deleted in the destructor; an index i in deks pairs with the
// same index in dets.
DataExchange::DataExchange()
    : deks(new std::vector<Tag*>()), dets(new std::vector<std::vector<std::uint8_t>>()) {}

DataExchange::~DataExchange() {
    delete deks;
    delete dets;
}

void DataExchange::CleanDEData() {
    deks->clear();
    dets->clear();
}

// Layout: one count byte, then per entry a two-byte big-endian length and that many DEK TLV bytes,
// then a two-byte length and that many DET bytes. For example, count 1, 00 03 plus 3 bytes, 00 02
// plus 2 bytes is 10 bytes. Returns 0 once count entries are read, ignoring trailing bytes.
// Returns -1 on null, a non-positive length, a zero count or a short buffer.
int DataExchange::LoadDEData(std::uint8_t* buffer, int length) {
    if (buffer == nullptr || length <= 0) return -1;
    // Old entries are dropped first, so a failed load leaves an empty script, not the previous
    // one.
    CleanDEData();
    const std::size_t size = std::size_t(length);
    const int count = buffer[0];
    if (count == 0) return -1;
    std::size_t p = 1;
    for (int i = 0; i < count; ++i) {
        // Each length is checked against the remaining bytes before use, so a truncated buffer
        // ends the loop instead of reading past it.
        if (p + 2 > size) break;
        const std::size_t l1 = (std::size_t(buffer[p]) << 8) | buffer[p + 1];
        p += 2;
        if (p + l1 > size) break;
        Tag* dek = Tag::CreateFromTLV(buffer + p, std::uint32_t(l1), true);
        p += l1;
        if (p + 2 > size) break;
        const std::size_t l2 = (std::size_t(buffer[p]) << 8) | buffer[p + 1];
        p += 2;
        if (p + l2 > size) break;
        deks->push_back(dek);
        dets->emplace_back(buffer + p, buffer + p + l2);
        p += l2;
        // Success is returned only here after the last entry; leaving the loop always means a
        // break.
        if (i + 1 == count) {
            DEDump();
            return 0;
        }
    }
    // A record runs past the buffer: keep nothing rather than half a script.
    CleanDEData();
    return -1;
}

void DataExchange::DEDump() {
    if (!SpdDebugEnabled) return;
    lx2_debug_print_helper("#####  DE DUMP  #####\n");
    lx2_debug_print_helper("DEKs count = %d\n", int(deks->size()));
    lx2_debug_print_helper("DETs count = %d\n", int(dets->size()));
    for (std::size_t i = 0; i < deks->size(); ++i) {
        lx2_debug_print_helper("Index = %d\n", int(i));
        if ((*deks)[i]) tlv("TLV: ", (*deks)[i]->GetTLV());
    }
    lx2_debug_print_helper("#####  DE DUMP END  #####\n");
}

// Linear search in load order, so the first matching DEK wins. Values named 9F7F or 9F37 are not
// compared. With no match the reply is four 0xFF bytes.
std::vector<std::uint8_t> DataExchange::GetDET(Tag* dek) {
    const std::vector<std::string> ignore = {k9F7F, k9F37};
    for (std::size_t i = 0; i < deks->size(); ++i) {
        LX2_DEBUG("Compare index = %d\n", int(i));
        if (CompareTags((*deks)[i], dek, ignore)) {
            LX2_DEBUG("Return DET with index = %d\n", int(i));
            return (*dets)[i];
        }
    }
    return {0xFF, 0xFF, 0xFF, 0xFF};
}

// Names must match first; a name on ignoreList then matches whatever its content. Two constructed
// tags match when their child counts agree and each child of a has a same-named child in b that
// matches recursively. A constructed tag never matches a primitive one. Two primitive tags match
// when their values are byte-equal, two empty values included.
bool DataExchange::CompareTags(Tag* a, Tag* b, std::vector<std::string> ignoreList) {
    if (a == nullptr || b == nullptr) return false;
    b->DumpTags();
    const std::string name = a->GetName();
    if (name != b->GetName()) {
        debug("Tag names are different");
        return false;
    }
    if (std::find(ignoreList.begin(), ignoreList.end(), name) != ignoreList.end()) {
        debug("Tag is present in ignore_list\n");
        return true;
    }
    const bool ca = a->IsConstructed(), cb = b->IsConstructed();
    if (ca && cb) {
        if (a->children.size() != b->children.size()) {
            if (SpdDebugEnabled)
                lx2_debug_print_helper("t1->map (%d) and t2->map (%d) sizes doesn't match\n", int(a->children.size()),
                                       int(b->children.size()));
            return false;
        }
        for (auto& kv : a->children) {
            Tag* other = b->Find(kv.first);
            if (other == nullptr) {
                debug("t1->map doesn't contain tag \n");
                return false;
            }
            if (!CompareTags(kv.second, other, ignoreList)) return false;
        }
        return true;
    }
    if (ca != cb) return false;
    if (a->value.empty() && b->value.empty()) {
        debug("Empty tags\n");
        return true;
    }
    if (a->value.empty() != b->value.empty()) {
        debug("One tag is constructed but second is not\n");
        return false;
    }
    if (a->value == b->value) {
        debug("Tags are equal\n");
        return true;
    }
    debug("data not match\n");
    return false;
}

// Checks child counts, then that FF8104 and DF8106 are each in both tags or in neither. Inside
// FF8104, 9F7F and 9F37 must likewise be in both or neither. When present, their values in both
// inputs are overwritten with four 0xFF bytes, so those values never cause a mismatch. FF8104 must
// then agree in full TLV and packed tag list, and DF8106 in full TLV.
bool DataExchange::CompareDEKs(Tag* first, Tag* second) {
    if (first == nullptr || second == nullptr) return false;
    tlv("TAG: ", first->GetTLV());
    tlv("DEK: ", second->GetTLV());
    if (first->children.size() != second->children.size()) {
        debug("Mismatch number of elements\n");
        return false;
    }
    Tag* dts1 = first->Find(kFF8104);
    Tag* dts2 = second->Find(kFF8104);
    Tag* dn1 = first->Find(kDF8106);
    Tag* dn2 = second->Find(kDF8106);
    if ((dts1 == nullptr) != (dts2 == nullptr) || (dn1 == nullptr) != (dn2 == nullptr)) return false;
    if (dts1 != nullptr) {
        struct {
            const std::string& name;
            const char* missing;
        } numbers[] = {{k9F7F, "Missing DS UN in the one of DEKs\n"}, {k9F37, "Missing UN in the one of DEKs\n"}};
        for (auto& n : numbers) {
            Tag* u1 = dts1->Find(n.name);
            Tag* u2 = dts2->Find(n.name);
            if ((u1 == nullptr) != (u2 == nullptr)) {
                debug(n.missing);
                return false;
            }
            if (u1 != nullptr) {
                u1->value.assign(4, 0xFF);
                u2->value.assign(4, 0xFF);
            }
        }
        debug("#####  DataToSend Debug #####\n");
        const auto tlv1 = dts1->GetTLV(), packed1 = dts1->GetPackedTagListTLV();
        const auto tlv2 = dts2->GetTLV(), packed2 = dts2->GetPackedTagListTLV();
        tlv("DataToSend1 GetTLV: ", tlv1);
        hex("DataToSend1 GetPackedTagListTLV:", packed1);
        tlv("DataToSend2 GetTLV: ", tlv2);
        hex("DataToSend2 GetPackedTagListTLV: ", packed2);
        if (tlv1 != tlv2 || packed1 != packed2) {
            debug("DataToSend mismatch\n");
            return false;
        }
    }
    if (dn1 != nullptr) {
        const auto e1 = dn1->GetTLV(), e2 = dn2->GetTLV();
        hex("DataNeeded1: ", e1);
        hex("DataNeeded2: ", e2);
        if (e1 != e2) {
            debug("DataNeeded mismatch\n");
            return false;
        }
    }
    return true;
}

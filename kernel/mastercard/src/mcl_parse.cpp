// Acceptance of card data: a data object is stored only when the card may
// send it, its length and format are valid, it stands in an allowed template
// and the database holds no value for it yet.
#include <algorithm>

#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

bool constructedName(const std::string& name) { return !name.empty() && (std::uint8_t(name[0]) & 0x20) != 0; }

bool inList(const std::list<Tag*>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](Tag* t) { return t->GetName() == name; });
}

}  // namespace

int Mcl::parseCardResponseTagsExt(const std::uint8_t* data, std::uint32_t len, const std::string& parent,
                                  std::list<Tag*>& out, std::list<Tag*>* all) {
    out.clear();
    int pos = 0;
    for (;;) {
        std::string name;
        int off = 0;
        std::uint32_t vlen = 0;
        const int r = Tag::Read(data, len, pos, name, off, vlen);
        if (r == TAG_READ_END) return 1;
        if (r != TAG_READ_OK) return 0;

        const bool constructed = constructedName(name);
        Tag* t = Tag::Create(name, data + off, vlen, true);
        if (all != nullptr && t != nullptr) all->push_back(t);
        if (constructed || t == nullptr) continue;
        if (t->IsKnown() && t->IsPrivate() && !t->IncludeRA()) continue;

        if (t->IsKnown()) {
            if (database->IsNotEmptyTag(name)) return 0;
            if (!t->IncludeRA() || !t->FormatIsValid() || !t->TemplateIsValid(parent)) return 0;
        } else {
            Tag* held = database->FindTag(name);
            if (held == nullptr) continue;
            if (!held->value.empty()) return 0;
        }
        if (inList(out, name)) return 0;
        out.push_back(t);
    }
}

int Mcl::parseCardResponseTags(const std::uint8_t* data, std::uint32_t len, const std::string& parent,
                               std::list<Tag*>& out) {
    return parseCardResponseTagsExt(data, len, parent, out, nullptr);
}

int Mcl::parseCardResponseHelper(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                                 std::list<Tag*>& out) {
    int pos = 0;
    std::string name;
    int off = 0;
    std::uint32_t vlen = 0;
    if (Tag::Read(data, len, pos, name, off, vlen) != TAG_READ_OK) return 0;
    if (!templateName.empty() && name != templateName) return 0;
    std::string next;
    int noff = 0;
    std::uint32_t nlen = 0;
    if (Tag::Read(data, len, pos, next, noff, nlen) != TAG_READ_END) return 0;
    return parseCardResponseTags(data + off, vlen, name, out);
}

int Mcl::parseAndStoreGpoResponse(const Bytes& response) {
    std::list<Tag*> tags;
    if (response.size() < 2 ||
        !parseCardResponseHelper(response.data(), std::uint32_t(response.size() - 2), tn(0x77), tags)) {
        LX2_DEBUG("Failed GPO\n");
        return 0;
    }
    for (Tag* t : tags) {
        if (t->TagOf(tn(0x82)) && notEmpty(database, 0x82)) return 0;
        if (t->TagOf(tn(0x94)) && (notEmpty(database, 0x94) || t->value.size() % 4 != 0)) return 0;
        database->SetTag(t);
    }
    return 1;
}

int Mcl::storeFciLevel(Tag* level, const std::string& parent) {
    for (auto& kv : level->children) {
        Tag* child = kv.second;
        if (child == nullptr || child->IsConstructed()) continue;
        const std::string name = child->GetName();
        if (child->IsKnown()) {
            if (child->IsPrivate() && !child->IncludeRA()) continue;
            if (database->IsNotEmptyTag(name)) return 0;
            if (!child->IncludeRA() || !child->FormatIsValid() || !child->TemplateIsValid(parent)) return 0;
            database->SetTag(child);
        } else {
            Tag* held = database->FindTag(name);
            if (held == nullptr) continue;
            if (!held->value.empty()) return 0;
            database->SetTag(child);
        }
    }
    return 1;
}

int Mcl::parseAndStoreFci(Tag* fci) {
    if (fci == nullptr || fci->children.empty()) {
        LX2_DEBUG("PFCI-0\n");
        return 0;
    }
    if (!storeFciLevel(fci, tn(0x6F))) {
        LX2_DEBUG("PFCI-1\n");
        return 0;
    }
    Tag* a5 = fci->Find(tn(0xA5));
    if (a5 == nullptr) {
        LX2_DEBUG("PFCI-2\n");
        return 1;
    }
    if (!storeFciLevel(a5, tn(0xA5))) {
        LX2_DEBUG("PFCI-3\n");
        return 0;
    }
    Tag* bf0c = a5->Find(tn(0xBF0C));
    if (bf0c == nullptr) return 1;
    if (!storeFciLevel(bf0c, tn(0xBF0C))) {
        LX2_DEBUG("PFCI-4\n");
        return 0;
    }
    return 1;
}

Tag* Mcl::parseAndStoreCardResponseTag(const Bytes& response) {
    // Tag and length only: data envelopes may hold cardholder data.
    if (SpdDebugEnabled) {
        std::size_t n = 0;
        while (n < response.size() && n < 3) {
            const std::uint8_t b = response[n++];
            if (n == 1 ? (b & 0x1F) != 0x1F : (b & 0x80) == 0) break;
        }
        const std::string name = Tag::HexToString(Bytes(response.begin(), response.begin() + std::ptrdiff_t(n)));
        lx2_debug_print_helper("ParseAndStoreCardResponseTag %s, length = %d\n", name.c_str(), int(response.size()));
    }
    if (response.size() < 2) return nullptr;
    std::list<Tag*> tags;
    if (!parseCardResponseTags(response.data(), std::uint32_t(response.size() - 2), std::string(), tags)) {
        return nullptr;
    }
    if (tags.size() != 1) return nullptr;
    return database->SetTag(tags.front());
}

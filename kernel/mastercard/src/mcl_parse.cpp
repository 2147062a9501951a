// Acceptance of card data: a data object is stored only when the card may
// send it, its length and format are valid, it stands in an allowed template
// and the database holds no value for it yet.
#include "kernel_common/card_response.h"
#include "kernel_mastercard/mcl.h"
#include "mcl_internal.h"

using namespace mcl_detail;

namespace {

// Book C-2 acceptance: an object the card may not send, of a wrong format
// or template, or one the database already holds with a value, refuses the
// response; unknown objects are taken only into an empty object held.
kernel_common::ResponsePolicy policyOf(TagBase& db) {
    kernel_common::ResponsePolicy p;
    // Every object read, constructed ones too, goes into the answer's data.
    p.constructedInAll = true;
    p.judge = [&db](Tag* t, const std::string& parent) {
        using kernel_common::Verdict;
        const std::string name = t->GetName();
        if (t->IsKnown()) {
            if (t->IsPrivate() && !t->IncludeRA()) return Verdict::Skip;
            if (db.IsNotEmptyTag(name)) return Verdict::Refuse;
            if (!t->IncludeRA() || !t->FormatIsValid() || !t->TemplateIsValid(parent)) return Verdict::Refuse;
            return Verdict::Accept;
        }
        Tag* held = db.FindTag(name);
        if (held == nullptr) return Verdict::Skip;
        return held->value.empty() ? Verdict::Accept : Verdict::Refuse;
    };
    return p;
}

}  // namespace

int Mcl::parseCardResponseTagsExt(const std::uint8_t* data, std::uint32_t len, const std::string& parent,
                                  std::list<Tag*>& out, std::list<Tag*>* all) {
    return kernel_common::parseTemplateValue(data, len, parent, policyOf(*database), out, all) ? 1 : 0;
}

int Mcl::parseCardResponseTags(const std::uint8_t* data, std::uint32_t len, const std::string& parent,
                               std::list<Tag*>& out) {
    return parseCardResponseTagsExt(data, len, parent, out, nullptr);
}

int Mcl::parseCardResponseHelper(const std::uint8_t* data, std::uint32_t len, const std::string& templateName,
                                 std::list<Tag*>& out) {
    return kernel_common::parseTemplate(data, len, templateName, policyOf(*database), out) ? 1 : 0;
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
    const kernel_common::ResponsePolicy policy = policyOf(*database);
    for (auto& kv : level->children) {
        Tag* child = kv.second;
        if (child == nullptr || child->IsConstructed()) continue;
        const kernel_common::Verdict v = policy.judge(child, parent);
        if (v == kernel_common::Verdict::Refuse) return 0;
        if (v == kernel_common::Verdict::Accept) database->SetTag(child);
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
    if (SpdDebugEnabled) {
        const std::size_t body = response.size() >= 2 ? response.size() - 2 : 0;
        const std::string sw = Tag::HexToString(Bytes(response.begin() + std::ptrdiff_t(body), response.end()));
        if (lx2_trace_enabled()) {
            // The whole answer, as every trace dump of card data: masked.
            const std::string masked = lx2_mask_tlv(response.data(), body);
            lx2_debug_print_helper("ParseAndStoreCardResponseTag: %s %s\n", masked.c_str(), sw.c_str());
        } else {
            // Tag, length and status only: data envelopes may hold cardholder data.
            std::size_t n = 0;
            while (n < body && n < 3) {
                const std::uint8_t b = response[n++];
                if (n == 1 ? (b & 0x1F) != 0x1F : (b & 0x80) == 0) break;
            }
            const std::string name = Tag::HexToString(Bytes(response.begin(), response.begin() + std::ptrdiff_t(n)));
            lx2_debug_print_helper("ParseAndStoreCardResponseTag %s, length = %d, SW = %s\n", name.c_str(),
                                   int(response.size()), sw.c_str());
        }
    }
    if (response.size() < 2) return nullptr;
    std::list<Tag*> tags;
    if (!parseCardResponseTags(response.data(), std::uint32_t(response.size() - 2), std::string(), tags)) {
        return nullptr;
    }
    if (tags.size() != 1) return nullptr;
    return database->SetTag(tags.front());
}

/*
 * Turns XML configuration documents into the nested BER-TLV blobs the configure functions take.
 * Each public parser runs through guarded, which returns an empty vector when the XML does not
 * parse or when any value exceeds 65535 bytes. The builders read attributes with getArgE and
 * element text with getArg, and hex-decode both before wrapping them with tlv. Contactless and
 * contact configurations become one record per application and configuration, while TEF lists and
 * public keys get their own tree shapes.
 */
#include "kernel_api/xml_config.h"

#include <stdexcept>

#include "kernel_api/tlv_functions.h"

namespace KernelApi {

namespace {

typedef std::vector<std::uint8_t> Bytes;

// A value the BER length forms we write cannot carry: the whole document is
// refused rather than producing a tree nobody can use.
struct Refused : std::runtime_error {
    // Thrown only by tlv and caught only in guarded, which every builder here runs under, so it
    // does not leave this file.
    explicit Refused(const char* why) : std::runtime_error(why) {}
};

// An AID starts with the registered application provider identifier (5 bytes).
constexpr std::size_t kMinAid = 5;

// The largest length makeLength can encode, using its two-byte long form.
constexpr std::size_t kMaxValue = 65535;

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// Every TLV in this file is built through this check, so one oversize value anywhere aborts the
// whole document.
Bytes tlv(const std::string& hexName, const Bytes& value) {
    if (value.size() > kMaxValue) throw Refused("configuration value too long");
    return makeTag(hexName, value);
}

Bytes hexValue(const std::string& text) { return stringToHex(text); }

// False when parsing fails or there is no document element; root is set only when parsing
// succeeded.
bool load(pugi::xml_document& doc, const std::string& text, pugi::xml_node& root) {
    const pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size());
    if (!res) return false;
    root = doc.document_element();
    return static_cast<bool>(root);
}

// The data objects of the "tag" children of `node`; tags without a name are skipped.
Bytes tagObjects(pugi::xml_node node) {
    Bytes out;
    for (pugi::xml_node t : node.children("tag")) {
        // A tag with no value text still yields a TLV with length 00.
        const std::string name = getArgE(t, "name");
        if (name.empty()) continue;
        append(out, tlv(name, hexValue(getArg(t))));
    }
    return out;
}

// The application's AID; empty when it is too short to hold its provider
// identifier, and such an application is left out (the others stand).
Bytes applicationId(pugi::xml_node app) {
    Bytes aid = hexValue(getArgE(app, "aid"));
    if (aid.size() < kMinAid) aid.clear();
    return aid;
}

// Called only with AIDs that applicationId kept, which are at least kMinAid bytes long, so the
// first five bytes always exist.
Bytes providerId(const Bytes& aid) { return Bytes(aid.begin(), aid.begin() + kMinAid); }

// Builds FF0D holding FF0E, which holds one FF0F record for each kernel, application and
// configuration, followed by FF37 with one FF36 per global drl. Each record carries the
// transaction type, AID, asi, acqid, the AID's first five bytes, the kernel id, a fixed 5F2A value
// and the configuration's tags under FF0C. Example: one kernel with two applications of three
// configurations each gives six FF0F records.
Bytes contactless(pugi::xml_node top) {
    Bytes combinations;
    for (pugi::xml_node kernel : top.child("applications").children("kernel")) {
        const Bytes kid = hexValue(getArgE(kernel, "id"));
        for (pugi::xml_node app : kernel.children("application")) {
            const Bytes aid = applicationId(app);
            if (aid.empty()) continue;
            const Bytes asi = hexValue(getArgE(app, "asi"));
            const Bytes acq = hexValue(getArgE(app, "acqid"));
            for (pugi::xml_node cfg : app.child("configurations").children("configuration")) {
                Bytes rec;
                append(rec, tlv("9C", hexValue(getArgE(cfg, "transaction-type"))));
                append(rec, tlv("9F06", aid));
                append(rec, tlv("DF7E", asi));
                append(rec, tlv("9F01", acq));
                append(rec, tlv("9F36", providerId(aid)));
                append(rec, tlv("9F2A", kid));
                append(rec, tlv("5F2A", hexValue("0978")));
                append(rec, tlv("FF0C", tagObjects(cfg)));
                // Unlike the global list below, these drl entries are built from tag children
                // rather than from raw hex text.
                if (pugi::xml_node drls = cfg.child("drls")) {
                    Bytes sets;
                    for (pugi::xml_node drl : drls.children("drl")) append(sets, tlv("FF36", tagObjects(drl)));
                    append(rec, tlv("FF37", sets));
                }
                append(combinations, tlv("FF0F", rec));
            }
        }
    }
    Bytes global;
    // FF37 is written even when there are no global drls, as FF37 00.
    if (pugi::xml_node drls = top.child("drls")) {
        for (pugi::xml_node drl : drls.children("drl")) append(global, tlv("FF36", hexValue(getArg(drl))));
    }
    Bytes body = tlv("FF0E", combinations);
    append(body, tlv("FF37", global));
    return tlv("FF0D", body);
}

// Uses only each application's first configuration element; applications with none, or with an AID
// under five bytes, are skipped. Each FF0F record holds the AID, its first five bytes and the FF0C
// tags, all inside FF0D and FF0E.
Bytes contact(pugi::xml_node top) {
    Bytes combinations;
    for (pugi::xml_node app : top.child("applications").children("application")) {
        pugi::xml_node cfg = app.child("configuration");
        if (!cfg) continue;
        const Bytes aid = applicationId(app);
        if (aid.empty()) continue;
        Bytes rec = tlv("9F06", aid);
        append(rec, tlv("9F36", providerId(aid)));
        append(rec, tlv("FF0C", tagObjects(cfg)));
        append(combinations, tlv("FF0F", rec));
    }
    return tlv("FF0D", tlv("FF0E", combinations));
}

// Keeps the pugixml document alive while build walks its nodes, and maps a refused value to an
// empty result; other exceptions pass through.
template <typename Build>
Bytes guarded(const std::string& text, Build build) {
    pugi::xml_document doc;
    pugi::xml_node root;
    if (!load(doc, text, root)) return {};
    try {
        return build(root);
    } catch (const Refused&) {
        return {};
    }
}

}  // namespace

// Returns def when the node or attribute is missing or the attribute value is empty.
std::string getArgE(pugi::xml_node node, const char* attribute, const std::string& def) {
    if (!node) return def;
    pugi::xml_attribute a = node.attribute(attribute);
    if (!a || a.value()[0] == '\0') return def;
    return a.value();
}

std::string getArg(pugi::xml_node node, const char* child, const std::string& def) {
    if (!node) return def;
    pugi::xml_node c = node.child(child);
    if (!c) return def;
    return getArg(c);
}

// Returns only the first text or CDATA child, so text broken up by a comment or child element
// yields just its first piece.
std::string getArg(pugi::xml_node node) {
    if (!node) return "";
    for (pugi::xml_node c : node.children()) {
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return c.value();
    }
    return "";
}

// Looks for contactless as a child of the document element, not as the element itself; without
// that child the result is empty.
std::vector<std::uint8_t> parseEmvContactlessConfig(std::string text) {
    return guarded(text, [](pugi::xml_node root) -> Bytes {
        pugi::xml_node top = root.child("contactless");
        if (!top) return {};
        return contactless(top);
    });
}

std::vector<std::uint8_t> parseEmvContactConfig(std::string text) {
    return guarded(text, [](pugi::xml_node root) -> Bytes {
        pugi::xml_node top = root.child("contact");
        if (!top) return {};
        return contact(top);
    });
}

// The text of each pan element becomes 5A and its sn attribute becomes 5F34, wrapped in BF44; all
// entries go under BF43, which is written even when there are none.
std::vector<std::uint8_t> parseTef(std::string text) {
    return guarded(text, [](pugi::xml_node root) -> Bytes {
        Bytes entries;
        for (pugi::xml_node pan : root.children("pan")) {
            Bytes e = tlv("5A", hexValue(getArg(pan)));
            append(e, tlv("5F34", hexValue(getArgE(pan, "sn"))));
            append(entries, tlv("BF44", e));
        }
        return tlv("BF43", entries);
    });
}

std::vector<std::uint8_t> parsePublicKeys(std::string text) {
    // The key TLVs follow this table's order; each one comes from a child element's text, and a
    // missing child gives that tag with length 00.
    static const char* const kKeyFields[][2] = {
        {"public-key-index", "9F3B"},      {"hash-algorithm-indicator", "9F3C"},
        {"public-key-algorithm-indicator", "9F3D"}, {"public-key-modulus", "9F3E"},
        {"public-key-exponent", "9F3F"},   {"public-key-checksum", "9F40"},
    };
    // For each rid: 9F36 from its code attribute, then BF41 holding one BF34 per key, then BF38
    // holding one BF39 per crl issuer-cert; every rid entry goes under BF33.
    return guarded(text, [](pugi::xml_node root) -> Bytes {
        Bytes rids;
        for (pugi::xml_node rid : root.children("rid")) {
            Bytes keys;
            for (pugi::xml_node key : rid.child("ca-keys").children("key")) {
                Bytes k;
                for (const auto& f : kKeyFields) append(k, tlv(f[1], hexValue(getArg(key, f[0]))));
                append(keys, tlv("BF34", k));
            }
            Bytes crl;
            for (pugi::xml_node cert : rid.child("crl").children("issuer-cert")) {
                Bytes c = tlv("9F3B", hexValue(getArgE(cert, "ca-public-key-index")));
                append(c, tlv("9F3A", hexValue(getArgE(cert, "serial-number"))));
                append(crl, tlv("BF39", c));
            }
            Bytes entry = tlv("9F36", hexValue(getArgE(rid, "code")));
            append(entry, tlv("BF41", keys));
            append(entry, tlv("BF38", crl));
            append(rids, tlv("BF36", entry));
        }
        return tlv("BF33", rids);
    });
}

}  // namespace KernelApi

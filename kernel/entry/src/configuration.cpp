// Configuration interface: installs, checks and releases the configuration
// trees. The three shared trees (CA keys, exception file, vendor
// configuration) hang by pointer under both configuration trees and are
// always detached before a configuration tree is deleted.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <kernel_core/crypto.h>
#include <kernel_core/data_exchange.h>
#include <kernel_core/logging.h>
#include <kernel_core/tag_info.h>

#include "kernel_entry/entry_api.h"
#include "preprocessing.h"
#include "records.h"

using entry::Bytes;
namespace tags = entry::tags;

extern "C" {
Tag* conf_contactless = nullptr;
Tag* conf_contact = nullptr;
Tag* public_keys = nullptr;
Tag* exception_file = nullptr;
Tag* vendor_conf = nullptr;
std::mutex g_mx;
}

namespace {

Tag* parseTree(const std::uint8_t* data, int len) {
    if (data == nullptr || len <= 0) return nullptr;
    return Tag::CreateFromTLV(data, static_cast<std::uint32_t>(len), false);
}

Tag*& sharedGlobal(const std::string& name) {
    if (name == tags::kBF33) return public_keys;
    if (name == tags::kBF43) return exception_file;
    return vendor_conf;
}

bool isShared(Tag* t) { return t != nullptr && (t == public_keys || t == exception_file || t == vendor_conf); }

// Detaches the shared trees from a configuration tree. They are found by
// identity, not by name: a shared tree whose root has another name (any
// single BER-TLV element is accepted) must never be deleted with the tree.
void detachShared(Tag* tree) {
    if (tree == nullptr) return;
    for (auto it = tree->children.begin(); it != tree->children.end();) {
        if (isShared(it->second)) it = tree->children.erase(it);
        else ++it;
    }
}

// Takes the shared tree `name` out of a configuration tree, and deletes any
// tree of that name that belongs to the configuration itself.
void dropChild(Tag* tree, const std::string& name) {
    if (tree == nullptr) return;
    Tag* old = sharedGlobal(name);
    for (auto it = tree->children.begin(); it != tree->children.end();) {
        Tag* child = it->second;
        if (child != nullptr && child == old) {
            it = tree->children.erase(it);
        } else if (it->first == name && !isShared(child)) {
            it = tree->children.erase(it);
            if (child != nullptr && !child->IsPooled()) delete child;
        } else {
            ++it;
        }
    }
}

void deleteTree(Tag*& tree) {
    detachShared(tree);
    delete tree;
    tree = nullptr;
}

// Installs `fresh` (or nothing) as the shared tree `name`: every
// configuration tree drops its old child of that name and takes the new one;
// the old shared tree is deleted once nothing points at it.
void replaceShared(const std::string& name, Tag* fresh) {
    for (Tag* tree : {conf_contactless, conf_contact}) {
        dropChild(tree, name);
        if (tree != nullptr && fresh != nullptr) tree->Add(fresh);
    }
    Tag*& global = sharedGlobal(name);
    delete global;
    global = fresh;
}

void attachShared(Tag* tree) {
    if (tree == nullptr) return;
    if (public_keys != nullptr) tree->Add(public_keys);
    if (exception_file != nullptr) tree->Add(exception_file);
    if (vendor_conf != nullptr) tree->Add(vendor_conf);
}

bool exactLength(Tag* t, std::size_t n) { return t != nullptr && t->value.size() == n; }

// Checks one RID entry; logs and returns false at the first fault.
bool verifyRid(Tag* rid, int accepted) {
    Tag* code = rid->Find(tags::k9F36);
    if (code == nullptr) {
        LX2_DEBUG("RID_NOT_FOUND OR INVALID LENGTH %d %d\n", 0, 0);
        return false;
    }
    if (code->value.size() != 5) {
        LX2_DEBUG("RID_NOT_FOUND OR INVALID LENGTH %d %d\n", 1, static_cast<int>(code->value.size()));
        return false;
    }
    Tag* keys = rid->Find(tags::kBF41);
    if (keys == nullptr) {
        LX2_DEBUG("KEYLIST_NOT_FOUND\n");
        return false;
    }
    if (keys->children.empty()) {
        LX2_DEBUG("NO KEYS FOR RIDN %d\n", accepted);
        return false;
    }
    for (auto& kv : keys->children) {
        if (kv.first != tags::kBF34 || kv.second == nullptr) continue;
        Tag* key = kv.second;
        Tag* index = key->Find(tags::k9F3B);
        Tag* modulus = key->Find(tags::k9F3E);
        Tag* exponent = key->Find(tags::k9F3F);
        Tag* checksum = key->Find(tags::k9F40);
        if (!exactLength(index, 1)) {
            LX2_DEBUG("PKI NOT FOUND OR INVALID LENGTH\n");
            return false;
        }
        if (modulus == nullptr || modulus->value.empty()) {
            LX2_DEBUG("MODULUS NOT FOUND OR INVALID LENGTH\n");
            return false;
        }
        if (!exactLength(exponent, 1) && !exactLength(exponent, 3)) {
            LX2_DEBUG("EXPONENT NOT FOUND OR INVALID LENGTH\n");
            return false;
        }
        if (!exactLength(checksum, 20)) {
            LX2_DEBUG("CHECKSUM NOT FOUND OR INVALID LENGTH\n");
            return false;
        }
        Bytes input = code->value;
        input.insert(input.end(), index->value.begin(), index->value.end());
        input.insert(input.end(), modulus->value.begin(), modulus->value.end());
        input.insert(input.end(), exponent->value.begin(), exponent->value.end());
        byte digest[20] = {0};
        Crypto::HSHA1(input.data(), static_cast<unsigned>(input.size()), digest);
        if (std::memcmp(digest, checksum->value.data(), 20) != 0) {
            LX2_DEBUG("CHECKSUM VERIFICATION IS FAILED\n");
            return false;
        }
    }
    return true;
}

int configureTree(Tag*& tree, const std::uint8_t* data, int len, bool contactless) {
    deleteTree(tree);
    tree = parseTree(data, len);
    if (tree == nullptr) {
        LX2_DEBUG("Failed to parse configuration\n");
        if (contactless) LX2_DEBUG("Contactless config failure\n");
        return -4;
    }
    attachShared(tree);
    return 0;
}

}  // namespace

extern "C" {

int emv2_init() {
    LX2_DEBUG("emv2_init");
    try {
        contact_api = _L1_API{};
        contactless_api = _L1_API{};
        terminal_api = _TERMINAL_API{};
        TagInfoMap::InitializeKnownTags();
        return 0;
    } catch (const std::exception& ex) {
        LX2_DEBUG("emv2_init failed, ex = %s", ex.what());
        return -8;
    } catch (...) {
        LX2_DEBUG("emv2_init failed, ex = %s", "unknown");
        return -8;
    }
}

void set_contact_api(const _L1_API* api) {
    if (api != nullptr) contact_api = *api;
}
void set_contactless_api(const _L1_API* api) {
    if (api != nullptr) contactless_api = *api;
}
void set_terminal_api(const _TERMINAL_API* api) {
    if (api != nullptr) terminal_api = *api;
}
_L1_API crt_get_contact_api() { return contact_api; }
_L1_API crt_get_contactless_api() { return contactless_api; }
_TERMINAL_API crt_get_terminal_api() { return terminal_api; }

int verify_ca_keys(Tag* cdb) {
    LX2_DEBUG("VERIFY CA KEYS\n");
    if (cdb == nullptr) {
        LX2_DEBUG("CDB IS NULL\n");
        return 0;
    }
    int accepted = 0;
    for (auto& kv : cdb->children) {
        if (kv.first != tags::kBF36 || kv.second == nullptr) continue;
        if (!verifyRid(kv.second, accepted)) return 0;
        ++accepted;
    }
    if (accepted == 0) {
        LX2_DEBUG("NO RIDS IN CDB\n");
        return 0;
    }
    return 1;
}

int configure_public_keys(const std::uint8_t* data, int len) {
    try {
        if (data == nullptr) {
            LX2_DEBUG("Invalid args: cdb is null");
            throw std::runtime_error("invalid arg: cdb");
        }
        Tag* cdb = parseTree(data, len);
        if (cdb == nullptr) {
            LX2_DEBUG("NULL CDB\n");
            throw std::runtime_error("failed to parse cdb");
        }
        if (!verify_ca_keys(cdb)) {
            delete cdb;
            LX2_DEBUG("INVALID CDB\n");
            throw std::runtime_error("failed to verify ca keys");
        }
        replaceShared(tags::kBF33, cdb);
        return 0;
    } catch (...) {
        // The previous keys leave the configuration trees too: no tree keeps
        // a database that the global no longer owns.
        replaceShared(tags::kBF33, nullptr);
        return -4;
    }
}

int configure_tef(const std::uint8_t* data, int len) {
    Tag* tef = parseTree(data, len);
    if (tef == nullptr) {
        LX2_DEBUG("failed to parse tef\n");
        replaceShared(tags::kBF43, nullptr);
        return -4;
    }
    replaceShared(tags::kBF43, tef);
    return 0;
}

int configure_vendor(const std::uint8_t* data, int len) {
    if (data != nullptr && len > 0) {
        Tag* vendor = parseTree(data, len);
        if (vendor == nullptr) {
            LX2_DEBUG("Vendor configuration failure: %s\n", "failed to parse vendor conf");
            return -4;
        }
        replaceShared(tags::kBF50, vendor);
        return 0;
    }
    replaceShared(tags::kBF50, nullptr);
    return 0;
}

int configure_emv_contactless(const std::uint8_t* data, int len) { return configureTree(conf_contactless, data, len, true); }

int configure_emv_contact(const std::uint8_t* data, int len) { return configureTree(conf_contact, data, len, false); }

int configure_contactless(const std::uint8_t* cfg, int cfgLen, const std::uint8_t* cdb, int cdbLen,
                          const std::uint8_t* tef, int tefLen) {
    LX2_DEBUG("CONFIGURE CONTACTLESS %d %d %d\n", cfg ? 1 : 0, cdb ? 1 : 0, tef ? 1 : 0);
    Tag::clearPool();
    deleteTree(conf_contactless);
    // The keys and exception file given here belong to this tree only.
    Tag* keys = nullptr;
    Tag* exceptions = nullptr;
    conf_contactless = parseTree(cfg, cfgLen);
    bool ok = conf_contactless != nullptr;
    if (!ok) LX2_DEBUG("Failed to parse configuration\n");
    if (ok) {
        keys = parseTree(cdb, cdbLen);
        if (keys == nullptr) {
            LX2_DEBUG("CDB IS NULL\n");
            ok = false;
        } else if (!verify_ca_keys(keys)) {
            LX2_DEBUG("FAILED TO PARSE CDB\n");
            delete keys;
            ok = false;
        } else {
            conf_contactless->Add(keys);
        }
    }
    if (ok) {
        exceptions = parseTree(tef, tefLen);
        if (exceptions == nullptr) {
            LX2_DEBUG("failed to parse tef\n");
            ok = false;
        } else {
            LX2_DEBUG("conf-9\n");
            conf_contactless->Add(exceptions);
        }
    }
    if (!ok) {
        LX2_DEBUG("conf-11\n");
        // The keys and exception file added above are owned by the tree.
        delete conf_contactless;
        conf_contactless = nullptr;
        return -4;
    }
    Tag::clearPool();
    return 0;
}

int configure_contact(const std::uint8_t* cfg, int cfgLen, const std::uint8_t* cdb, int cdbLen,
                      const std::uint8_t* tef, int tefLen) {
    LX2_DEBUG("CONFIGURE CONTACT %d %d %d\n", cfg ? 1 : 0, cdb ? 1 : 0, tef ? 1 : 0);
    deleteTree(conf_contact);
    conf_contact = parseTree(cfg, cfgLen);
    bool ok = conf_contact != nullptr;
    if (!ok) LX2_DEBUG("failed to parse configuration\n");
    if (ok) {
        Tag* keys = parseTree(cdb, cdbLen);
        if (keys == nullptr || !verify_ca_keys(keys)) {
            LX2_DEBUG("failed t parse cdb\n");
            delete keys;
            ok = false;
        } else {
            conf_contact->Add(keys);
        }
    }
    if (ok) {
        Tag* exceptions = parseTree(tef, tefLen);
        if (exceptions == nullptr) {
            LX2_DEBUG("failed t parse tef\n");
            ok = false;
        } else {
            conf_contact->Add(exceptions);
        }
    }
    if (!ok) {
        delete conf_contact;
        conf_contact = nullptr;
        return -4;
    }
    return 0;
}

void release_configuration() {
    deleteTree(conf_contact);
    deleteTree(conf_contactless);
    delete exception_file;
    delete public_keys;
    delete vendor_conf;
    exception_file = nullptr;
    public_keys = nullptr;
    vendor_conf = nullptr;
    Tag::clearPool();
}

int contactless_preprocessing2(const std::uint8_t* data, int len) {
    std::vector<std::uint8_t> request;
    if (data != nullptr && len > 0) request.assign(data, data + len);
    const int result = contactless_preprocessing(request);
    Tag::clearPool();
    return result;
}

int contact_preprocessing2(const std::uint8_t* data, int len) {
    std::vector<std::uint8_t> request;
    if (data != nullptr && len > 0) request.assign(data, data + len);
    return contact_preprocessing(request);
}

int L2_get_version() { return 257; }

int L2_get_kernel_version(int kernelId) {
    switch (kernelId) {
    case 2: case 3: case 252: case 254: return 0x01000100;
    case 253: return 0x200;
    default: return 0;
    }
}

int init_logger(int level) { return init_lx2_logger(level); }
int enable_log() { return 0; }
void lx2_global_lock() { g_mx.lock(); }
void lx2_global_unlock() { g_mx.unlock(); }

}  // extern "C"

int contactless_preprocessing(const std::vector<std::uint8_t>& request) {
    LX2_DEBUG("Contactless preprocessing");
    if (conf_contactless == nullptr) {
        LX2_DEBUG("Contactless configuration is not set");
        return 0;
    }
    Tag* wrapped = Tag::Create(tags::kFF7C, request.data(), static_cast<std::uint32_t>(request.size()), true);
    Tag* combinations = conf_contactless->Find(tags::kFF0E);
    int result = 0;
    // A request that does not parse is pre-processed as one without data.
    if (combinations != nullptr) result = entry::Preprocessing::preprocessing(wrapped, combinations);
    Tag::clearPool();
    return result;
}

int contact_preprocessing(const std::vector<std::uint8_t>&) { return conf_contact != nullptr ? 1 : 0; }

// ---- configuration assembly from the older contact layout ----

namespace {

const std::string kContainer("\x78\x10", 2);
const std::string k4F("\x4F", 1);

// The contact kernel's data objects of the older layout, in the order the
// converted configuration keeps them.
const std::vector<std::uint32_t> kContactKeep = {
    0x4F,   0xDF7E, 0x9F09, 0xDF8120, 0xDF8121, 0xDF8122, 0x9F1B, 0xDF70, 0xDF6F, 0xDF6E,
    0xDF71, 0xDF72, 0x5F2A, 0x5F36,   0x9F1A,   0x9F3C,   0x9F3D, 0xDF3E, 0x9C,   0x9F02,
    0x9F33, 0x9F40, 0xDF43, 0x81,     0x9F41,   0x9F04,   0x9F03, 0x9F35, 0x9A};

std::string nameOf(std::uint32_t tag) {
    std::string n;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const std::uint8_t b = std::uint8_t(tag >> shift);
        if (!n.empty() || b != 0) n.push_back(char(b));
    }
    return n;
}

// Kernel type 3: DF20-DF22 renamed, the kept objects copied into a new tag
// of this name. An object outside the keep list refuses the application
// (null) rather than ending the process.
Tag* convertContact(const std::string& name, Tag* old) {
    // The older names of the terminal action codes.
    auto olderName = [](std::uint32_t tag) -> std::uint32_t {
        return tag == 0xDF8120 || tag == 0xDF8121 || tag == 0xDF8122 ? 0xDF00 | (tag & 0xFF) : 0;
    };
    Tag* converted = Tag::Create(name, false);
    std::vector<std::string> known;
    for (std::uint32_t tag : kContactKeep) {
        known.push_back(nameOf(tag));
        Tag* t = old->Find(nameOf(tag));
        if (const std::uint32_t older = olderName(tag)) {
            known.push_back(nameOf(older));
            if (Tag* o = old->Find(nameOf(older))) t = o;
        }
        if (t == nullptr) continue;
        Tag* copy = Tag::Clone(t, false);
        copy->set_name(nameOf(tag));
        converted->Add(copy);
    }
    for (auto& kv : old->children) {
        if (std::find(known.begin(), known.end(), kv.first) == known.end()) {
            LX2_DEBUG("Unknown tag in configuration\n");
            converted->DumpTags();
            delete converted;
            return nullptr;
        }
    }
    return converted;
}

Tag* oneObject(const std::uint8_t* begin, const std::uint8_t* end) {
    if (begin == nullptr || end == nullptr || end <= begin) return nullptr;
    return Tag::CreateFromTLV(begin, std::uint32_t(end - begin), false);
}

}  // namespace

Tag* CreateConfigurationContact(const std::uint8_t* data, int len, int kernelType) {
    Tag* root = Tag::Create(tags::kFF0D, false);
    Tag* combinations = root->Add(tags::kFF0E, false);
    if (data == nullptr || len <= 21 || data[0] != 0xAA) return root;
    Tag* container = Tag::Create(kContainer, data + 21, std::uint32_t(len - 21), false);
    if (container == nullptr) return root;
    std::vector<Tag*> objects;
    for (auto& kv : container->children) objects.push_back(kv.second);
    std::stable_sort(objects.begin(), objects.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
    for (Tag* object : objects) {
        Tag* cfg = nullptr;
        if (kernelType == 3) {
            cfg = convertContact(tags::kFF0C, object);
        } else {
            cfg = Tag::Clone(object, false);
            cfg->set_name(tags::kFF0C);
        }
        if (cfg == nullptr) continue;
        // An application without an AID of at least its provider's 5 bytes has nothing to select.
        Tag* aid = cfg->Find(k4F);
        if (aid == nullptr || aid->value.size() < 5 || aid->value.size() > 16) {
            delete cfg;
            continue;
        }
        Tag* record = combinations->Add(tags::kFF0F, false);
        record->Add(cfg);
        record->Add(tags::k9F06, aid->value, false);
        record->Add(tags::k9F36, Bytes(aid->value.begin(), aid->value.begin() + 5), false);
        record->Add(tags::k9F2A, Bytes{0xFF}, false);
        record->order = object->order;
    }
    delete container;
    root->DumpTags();
    return root;
}

int AssembleTestConfigurationContact(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t* extra1Begin,
                                     const std::uint8_t* extra1End, const std::uint8_t* extra2Begin,
                                     const std::uint8_t* extra2End, int kernelType) {
    const int len = begin != nullptr && end > begin ? int(end - begin) : 0;
    Tag* tree = CreateConfigurationContact(begin, len, kernelType);
    if (tree == nullptr) return 0;
    if (Tag* extra = oneObject(extra1Begin, extra1End)) tree->Add(extra);
    if (Tag* extra = oneObject(extra2Begin, extra2End)) tree->Add(extra);
    deleteTree(conf_contact);
    conf_contact = tree;
    attachShared(conf_contact);
    return 1;
}

int IsAidSupported(const std::uint8_t* supportedList, const std::uint8_t* aidConfig, std::uint8_t kernelId) {
    if (supportedList == nullptr || aidConfig == nullptr) return 0;
    const std::uint8_t length = aidConfig[22];
    if (length > 16) return 0;
    for (int i = 0; i < supportedList[0]; ++i) {
        const std::uint8_t* entry = supportedList + 1 + 18 * i;
        if (entry[0] == kernelId && entry[17] == length && std::memcmp(entry + 1, aidConfig + 6, length) == 0) return 1;
    }
    return 0;
}

int crt_compare_tags(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second,
                     const std::vector<std::string>& ignore) {
    Tag* a = first.empty() ? nullptr : Tag::CreateFromTLV(first.data(), std::uint32_t(first.size()), false);
    Tag* b = Tag::Create(tagname::DEK, second, false);
    const int equal = a != nullptr && b != nullptr && DataExchange::CompareTags(a, b, ignore) ? 1 : 0;
    delete a;
    delete b;
    return equal;
}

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
#include "process_s.h"
#include "records.h"

using entry::Bytes;
namespace tags = entry::tags;

extern "C" {
// The installed contactless configuration tree, or null when none is installed. It owns its own
// children. The three shared trees hang under it only by pointer, so deleteTree must detach them
// before deleting it.
Tag* conf_contactless = nullptr;
Tag* conf_contact = nullptr;
// The shared trees are owned by these globals and not by either configuration tree. replaceShared
// deletes a shared tree only after both configuration trees have let go of it, and
// release_configuration deletes all three.
Tag* public_keys = nullptr;
Tag* exception_file = nullptr;
Tag* vendor_conf = nullptr;
// In this file the mutex is touched only by lx2_global_lock and lx2_global_unlock. None of the
// configuration functions below take it themselves.
std::mutex g_mx;
}

namespace {

// A null buffer or a non-positive length gives null without parsing, so every caller treats
// "nothing given" the same as "did not parse". The last argument false builds the tree unpooled,
// which the global trees must be, since Tag::clearPool runs between calls.
Tag* parseTree(const std::uint8_t* data, int len) {
    if (data == nullptr || len <= 0) return nullptr;
    return Tag::CreateFromTLV(data, static_cast<std::uint32_t>(len), false);
}

// Returns the global slot by reference so that callers can both read the current tree and reassign
// it. Any name other than kBF33 or kBF43 maps to vendor_conf, so kBF50 and any unknown name both
// land there.
Tag*& sharedGlobal(const std::string& name) {
    if (name == tags::kBF33) return public_keys;
    if (name == tags::kBF43) return exception_file;
    return vendor_conf;
}

// Compares by identity with the three globals. A null child is never shared, so dropChild may
// still delete a null-free owned child of a shared name.
bool isShared(Tag* t) { return t != nullptr && (t == public_keys || t == exception_file || t == vendor_conf); }

// Detaches the shared trees from a configuration tree. They are found by
// identity, not by name: a shared tree whose root has another name (any
// single BER-TLV element is accepted) must never be deleted with the tree.
void detachShared(Tag* tree) {
    if (tree == nullptr) return;
    // erase returns the next iterator, which keeps the walk valid while removing. The shared trees
    // are only unlinked here and never deleted, because the globals still own them.
    for (auto it = tree->children.begin(); it != tree->children.end();) {
        if (isShared(it->second)) it = tree->children.erase(it);
        else ++it;
    }
}

// Takes the shared tree `name` out of a configuration tree, and deletes any
// tree of that name that belongs to the configuration itself.
void dropChild(Tag* tree, const std::string& name) {
    if (tree == nullptr) return;
    // This is the current global for the name. After this call, a child that is the old shared
    // tree is unlinked, and any other child filed under the same name is owned by the
    // configuration.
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

// Detaching first keeps the delete from reaching the shared trees, which are still in use under
// the other configuration tree. A null tree passes through both steps harmlessly, and the
// reference is nulled so the caller's global is cleared.
void deleteTree(Tag*& tree) {
    detachShared(tree);
    delete tree;
    tree = nullptr;
}

// Installs `fresh` (or nothing) as the shared tree `name`: every
// configuration tree drops its old child of that name and takes the new one;
// the old shared tree is deleted once nothing points at it.
void replaceShared(const std::string& name, Tag* fresh) {
    // Both configuration trees drop the old shared tree before the global is deleted below.
    // Reversing the order would leave a tree pointing at freed memory. When fresh is null, as
    // configure_vendor passes, the trees just lose the child.
    for (Tag* tree : {conf_contactless, conf_contact}) {
        dropChild(tree, name);
        if (tree != nullptr && fresh != nullptr) tree->Add(fresh);
    }
    Tag*& global = sharedGlobal(name);
    // Nothing points at the old tree any more. Deleting null, when no shared tree was set, does
    // nothing.
    delete global;
    global = fresh;
}

// Hangs each shared tree that is set under a newly installed configuration tree.
// configure_contactless and configure_contact never call this, so their trees carry only the keys
// and exception file given with them.
void attachShared(Tag* tree) {
    if (tree == nullptr) return;
    if (public_keys != nullptr) tree->Add(public_keys);
    if (exception_file != nullptr) tree->Add(exception_file);
    if (vendor_conf != nullptr) tree->Add(vendor_conf);
}

// A missing object counts as the wrong length, so one check covers both absence and size.
bool exactLength(Tag* t, std::size_t n) { return t != nullptr && t->value.size() == n; }

// Checks one RID entry; logs and returns false at the first fault.
bool verifyRid(Tag* rid, int accepted) {
    Tag* code = rid->Find(tags::k9F36);
    if (code == nullptr) {
        LX2_DEBUG("RID_NOT_FOUND OR INVALID LENGTH %d %d\n", 0, 0);
        return false;
    }
    // The RID code is also the start of the checksum input below, so it must be exactly 5 bytes.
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
    // Only kBF34 children are checked as keys; other children of the key list, and null ones, are
    // passed over.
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
        // The exponent may be 1 or 3 bytes long and nothing else.
        if (!exactLength(exponent, 1) && !exactLength(exponent, 3)) {
            LX2_DEBUG("EXPONENT NOT FOUND OR INVALID LENGTH\n");
            return false;
        }
        if (!exactLength(checksum, 20)) {
            LX2_DEBUG("CHECKSUM NOT FOUND OR INVALID LENGTH\n");
            return false;
        }
        // The digest input is code, index, modulus and exponent, concatenated in that order. For
        // example, 5 + 1 + 128 + 3 gives 137 bytes, hashed with Crypto::HSHA1 into 20 bytes and
        // compared with the 20-byte checksum.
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

// The old tree is deleted before parsing, so a refused buffer leaves the slot null rather than the
// previous configuration. The contactless flag only adds a log line.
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

// Every table entry is reset to null, which undoes earlier set_* calls, so set_contact_api and the
// others must come after this. Any exception from InitializeKnownTags becomes -8.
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

// A null pointer leaves the table as it was. Otherwise the whole table is copied, so the caller's
// structure need not outlive the call.
void set_contact_api(const _L1_API* api) {
    if (api != nullptr) contact_api = *api;
}
void set_contactless_api(const _L1_API* api) {
    if (api != nullptr) contactless_api = *api;
}
void set_terminal_api(const _TERMINAL_API* api) {
    if (api != nullptr) terminal_api = *api;
}
// The getters return copies of the tables, so a caller cannot change them except through the
// setters.
_L1_API crt_get_contact_api() { return contact_api; }
_L1_API crt_get_contactless_api() { return contactless_api; }
_TERMINAL_API crt_get_terminal_api() { return terminal_api; }

// Only kBF36 children count as RIDs, and the first bad one refuses the whole database. For
// example, two well-formed BF36 entries give accepted = 2 and result 1, while a database with no
// BF36 at all gives 0.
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

// The throws only route every failure to the single -4 below, and any exception from replaceShared
// lands there too. A non-positive length fails in parseTree just as null data does.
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
        // A refused tree is deleted here because it was never installed; nothing else holds it.
        if (!verify_ca_keys(cdb)) {
            delete cdb;
            LX2_DEBUG("INVALID CDB\n");
            throw std::runtime_error("failed to verify ca keys");
        }
        replaceShared(tags::kBF33, cdb);
        return 0;
    } catch (...) {
        // A refused database changes nothing: the terminal keeps the keys it
        // had, owned and in use.
        return -4;
    }
}

// A null or empty buffer fails to parse and returns -4. This differs from configure_vendor, where
// empty input clears the tree.
int configure_tef(const std::uint8_t* data, int len) {
    Tag* tef = parseTree(data, len);
    if (tef == nullptr) {
        LX2_DEBUG("failed to parse tef\n");
        // The exception file in use stays, as after a refused key database.
        return -4;
    }
    replaceShared(tags::kBF43, tef);
    return 0;
}

// An empty or null buffer is not an error here: it removes the vendor configuration from both
// trees, deletes it and returns 0.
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

// The contact and contactless paths share configureTree. Neither of them clears the pool, unlike
// configure_contactless.
int configure_emv_contactless(const std::uint8_t* data, int len) { return configureTree(conf_contactless, data, len, true); }

int configure_emv_contact(const std::uint8_t* data, int len) { return configureTree(conf_contact, data, len, false); }

int configure_contactless(const std::uint8_t* cfg, int cfgLen, const std::uint8_t* cdb, int cdbLen,
                          const std::uint8_t* tef, int tefLen) {
    LX2_DEBUG("CONFIGURE CONTACTLESS %d %d %d\n", cfg ? 1 : 0, cdb ? 1 : 0, tef ? 1 : 0);
    // The pool is cleared before parsing as well as after success. On a failure return the second
    // clear does not run.
    Tag::clearPool();
    // The old tree goes first, so any failure below leaves no contactless configuration rather
    // than the previous one.
    deleteTree(conf_contactless);
    // The keys and exception file given here belong to this tree only.
    Tag* keys = nullptr;
    Tag* exceptions = nullptr;
    // The steps run in the order configuration, keys, exception file, and each one runs only while
    // the earlier ones succeeded. A refused key database is deleted at once because it was never
    // added.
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
            // The keys become a child owned by this tree, not the shared public_keys.
            // replaceShared later deletes them if a shared kBF33 is installed.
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

// This mirrors configure_contactless without the pool clears. Deleting a null key tree does
// nothing, so one branch covers both a parse failure and a verification failure.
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

// The configuration trees are deleted first, detaching the shared trees. Deleting the shared trees
// before that would leave the later detach comparing against freed trees, and the delete would
// reach them twice.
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

// A null or non-positive length sends an empty request. The extra pool clear matches the one
// inside contactless_preprocessing.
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

// Each recognised kernel id has a fixed value; any other id gives 0.
int L2_get_kernel_version(int kernelId) {
    switch (kernelId) {
    case 2: case 3: case 252: case 254: return 0x01000100;
    case 253: return 0x200;
    default: return 0;
    }
}

int init_logger(int level) { return init_lx2_logger(level); }
// Always returns 0 and changes nothing.
int enable_log() { return 0; }
void lx2_global_lock() { g_mx.lock(); }
void lx2_global_unlock() { g_mx.unlock(); }

}  // extern "C"

int contactless_preprocessing(const std::vector<std::uint8_t>& request) {
    LX2_DEBUG("Contactless preprocessing");
    // With no contactless configuration the result is 0 and no pool is used.
    if (conf_contactless == nullptr) {
        LX2_DEBUG("Contactless configuration is not set");
        return 0;
    }
    // The request becomes the value of a pooled kFF7C, which is why the pool is cleared before
    // returning.
    Tag* wrapped = Tag::Create(tags::kFF7C, request.data(), static_cast<std::uint32_t>(request.size()), true);
    Tag* combinations = conf_contactless->Find(tags::kFF0E);
    int result = 0;
    // A request that does not parse is pre-processed as one without data.
    if (combinations != nullptr) result = ProcessS::preprocessing(wrapped, combinations);
    Tag::clearPool();
    return result;
}

// The request is not read; the result only tells whether a contact configuration is installed.
int contact_preprocessing(const std::vector<std::uint8_t>&) { return conf_contact != nullptr ? 1 : 0; }

// ---- configuration assembly from the older layouts ----

namespace {

// The name of a synthetic container whose value is a run of data objects, used to parse several
// top-level objects at once.
const std::string kContainer("\x78\x10", 2);
const std::string k4F("\x4F", 1);
// The name that holds an older record's data objects before conversion renames them.
const std::string kBlank(" ");

// Writes the tag number big-endian, leaving out leading zero bytes. For example, 0xDF811F gives
// the three bytes DF 81 1F, and 0x4F gives one byte. Zero bytes after the first non-zero byte are
// kept.
std::string nameOf(std::uint32_t tag) {
    std::string n;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const std::uint8_t b = std::uint8_t(tag >> shift);
        if (!n.empty() || b != 0) n.push_back(char(b));
    }
    return n;
}

// How one kernel type's older data objects become the current ones.
struct Conversion {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> renames;  // older name, current name
    std::vector<std::uint32_t> keep;                               // current names, in the kept order
    std::vector<std::uint32_t> drop;                               // older objects with no successor
    bool pickNonZeroDuplicate;  // DF1C/DF1D: a second one with a non-zero first byte wins
};

// DF03 becomes DF811F, and each listed second byte x turns DF00|x into DF8100|x; for example,
// 0xDF04 becomes 0xDF8104. That gives 31 pairs in all.
std::vector<std::pair<std::uint32_t, std::uint32_t>> payPassRenames() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> r = {{0xDF03, 0xDF811F}};
    for (std::uint32_t second : {0x04, 0x05, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D,
                                 0x1E, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x2C, 0x2D, 0x32, 0x33, 0x34, 0x35,
                                 0x36, 0x37})
        r.emplace_back(0xDF00 | second, 0xDF8100 | second);
    return r;
}

// The table is built once, on first use. Its pickNonZeroDuplicate flag matters only for the DF1C
// and DF1D renames, as convert checks.
const Conversion& payPass() {
    static const Conversion c{
        payPassRenames(),
        {0xDF811F, 0xDF8104, 0xDF8105, 0xDF810C, 0xDF8117, 0xDF8118, 0xDF8119, 0xDF811A, 0xDF811B, 0xDF811C,
         0xDF811D, 0xDF811E, 0xDF8120, 0xDF8121, 0xDF8122, 0xDF8123, 0xDF8124, 0xDF8125, 0xDF8126, 0xDF812C,
         0x5F24,   0x94,     0x5F2A,   0x5F36,   0x9A,     0x9C,     0x9F02,   0x9F03,   0x9F21,   0x9F1E,
         0xDF60,   0xDF62,   0xDF63,   0xDF8108, 0xDF8109, 0xDF810A, 0xDF810D, 0x9F5C,   0x9F70,   0x9F71,
         0x9F72,   0x9F73,   0x9F74,   0x9F75,   0x9F76,   0x9F77,   0x9F78,   0x9F79,   0xFF8103, 0xFF8102,
         0x9F7C,   0x9F53,   0xDF812D, 0x81,     0x9F17,   0x9F3B,   0x5F53,   0xC1,     0xC2,     0xC3,
         0xC4,     0xC5,     0xC6,     0x5F21,   0x9F6D,   0x5F57,   0x9F01,   0x9F40,   0x9F05,   0x9F09,
         0x9F15,   0x9F16,   0x9F65,   0x9F1A,   0x9F1C,   0x9F33,   0x9F35,   0x9F4E,   0x9F7E,   0x9F1D,
         0xDF8110, 0xDF8112, 0xDF8132, 0xDF8133, 0xDF8134, 0xDF8135, 0xDF8136, 0xDF8137, 0xC7,     0x9F1B,
         0x9F66,   0xDF8103},
        {0xDF41, 0xDF5B},
        true};
    return c;
}

// DF30 is kept (the Visa defaults add it); DF31 becomes DF40, kept last.
const Conversion& payWave() {
    static const Conversion c{{{0xDF1B, 0xDF811B},
                               {0xDF23, 0xDF8123},
                               {0xDF24, 0xDF8124},
                               {0xDF26, 0xDF8126},
                               {0xDF2D, 0xDF812D},
                               {0xDF31, 0xDF40}},
                              {0x9F5A, 0x9F33, 0x9F35, 0x9F40, 0xDF811B, 0xDF8123, 0xDF8124, 0xDF8126, 0x5F2A,
                               0x9C,   0x9F02, 0x9F03, 0xDF8130, 0x9F09, 0x9F1A, 0x9F1B, 0x9F66, 0xDF8103,
                               0xDF32, 0x9A,   0x9F4E, 0xDF812D, 0xDF38, 0xDF39, 0xDF30, 0xDF40},
                              {0xDF41, 0xDF5B},
                              false};
    return c;
}

// There are no drops here, so any child outside the keep list after the renames refuses the
// configuration.
const Conversion& contact() {
    static const Conversion c{{{0xDF20, 0xDF8120}, {0xDF21, 0xDF8121}, {0xDF22, 0xDF8122}},
                              {0x4F,   0xDF7E, 0x9F09, 0xDF8120, 0xDF8121, 0xDF8122, 0x9F1B, 0xDF70,
                               0xDF6F, 0xDF6E, 0xDF71, 0xDF72,   0x5F2A,   0x5F36,   0x9F1A, 0x9F3C,
                               0x9F3D, 0xDF3E, 0x9C,   0x9F02,   0x9F33,   0x9F40,   0xDF43, 0x81,
                               0x9F41, 0x9F04, 0x9F03, 0x9F35,   0x9A},
                              {},
                              false};
    return c;
}

// The old tag's children as they are filed, renamed and dropped while
// converting: children of one name stay in filing order, and a renamed
// child is filed after those already under its new name. The old tag
// itself is left as it is.
class Filing {
public:
    // Takes a snapshot of the old tag's child pointers; the Filing shares those tags and must not
    // outlive `old`.
    explicit Filing(Tag* old) {
        for (auto& kv : old->children) entries_.emplace_back(kv.first, kv.second);
    }
    Tag* find(const std::string& name) const {
        for (auto& e : entries_)
            if (e.first == name) return e.second;
        return nullptr;
    }
    // The first child of `older` takes the name `current`. With
    // `pickNonZeroDuplicate`, a second child of `older` replaces it when its
    // first value byte is non-zero and is dropped otherwise.
    void rename(const std::string& older, const std::string& current, bool pickNonZeroDuplicate) {
        // Example with the flag set: given DF1C=00 then DF1C=01, the second has a non-zero first
        // byte, so both entries go and one DF811C pointing at the second is appended. With DF1C=00
        // twice the first one wins. The second is erased first because erasing the first would
        // move the later entry and invalidate its iterator.
        auto first = position(older, entries_.begin());
        if (first == entries_.end()) return;
        Tag* child = first->second;
        auto second = pickNonZeroDuplicate ? position(older, std::next(first)) : entries_.end();
        if (second != entries_.end()) {
            const Bytes& v = second->second->value;
            if (!v.empty() && v[0] != 0) child = second->second;
            entries_.erase(second);
        }
        entries_.erase(first);
        // The renamed child is appended at the end, so find() still returns an earlier child
        // already filed under the current name.
        entries_.emplace_back(current, child);
    }
    // Takes the first child of the name out.
    void drop(const std::string& name) {
        auto it = position(name, entries_.begin());
        if (it != entries_.end()) entries_.erase(it);
    }
    const std::vector<std::pair<std::string, Tag*>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string, Tag*>>::iterator position(const std::string& name,
                                                                 std::vector<std::pair<std::string, Tag*>>::iterator from) {
        return std::find_if(from, entries_.end(), [&](const std::pair<std::string, Tag*>& e) { return e.first == name; });
    }
    std::vector<std::pair<std::string, Tag*>> entries_;
};

// Renames, copies the kept objects (the first of each name) into a new tag
// of this name and drops the objects with no successor. A child left over
// under a name the new tag does not hold refuses the whole configuration
// (null) rather than ending the process.
Tag* convert(const std::string& name, Tag* old, const Conversion& c) {
    // A null old tag gives null, which callers read as a refusal.
    if (old == nullptr) return nullptr;
    Filing filing(old);
    for (auto& rename : c.renames) {
        const bool duplicates = c.pickNonZeroDuplicate && (rename.first == 0xDF1C || rename.first == 0xDF1D);
        filing.rename(nameOf(rename.first), nameOf(rename.second), duplicates);
    }
    Tag* converted = Tag::Create(name, false);
    for (std::uint32_t tag : c.keep) {
        const std::string current = nameOf(tag);
        Tag* source = filing.find(current);
        if (source == nullptr) continue;
        // The clone keeps the older name, so it takes the current name. The copy is independent of
        // `old`, which callers may then delete.
        Tag* copy = Tag::Clone(source, false);
        copy->set_name(current);
        converted->Add(copy);
    }
    // Drops run after copying and only matter for the leftover check. For example, under payPass a
    // DF41 beside 9F02 passes, but an unlisted DF99 refuses.
    for (std::uint32_t tag : c.drop) filing.drop(nameOf(tag));
    for (auto& e : filing.entries()) {
        // A leftover whose name the new tag does hold, such as a second child of a kept name,
        // passes even though only the first was copied.
        if (converted->Find(e.first) == nullptr) {
            LX2_DEBUG("Unknown tag in configuration\n");
            converted->DumpTags();
            delete converted;
            return nullptr;
        }
    }
    return converted;
}

// Adds each default that is not present already, in the table's order.
void addDefaults(Tag* tag, const std::vector<std::pair<std::uint32_t, Bytes>>& defaults) {
    // A null tag is left alone. Defaults are added unpooled, after any existing children.
    if (tag == nullptr) return;
    for (auto& d : defaults)
        if (tag->Find(nameOf(d.first)) == nullptr) tag->Add(nameOf(d.first), d.second, false);
}

// A null, empty or reversed range gives null, and the installers then simply add nothing.
Tag* oneObject(const std::uint8_t* begin, const std::uint8_t* end) {
    if (begin == nullptr || end == nullptr || end <= begin) return nullptr;
    return Tag::CreateFromTLV(begin, std::uint32_t(end - begin), false);
}

}  // namespace

Tag* CreateConfigurationContact(const std::uint8_t* data, int len, int kernelType) {
    Tag* root = Tag::Create(tags::kFF0D, false);
    Tag* combinations = root->Add(tags::kFF0E, false);
    // A null, short or wrongly marked buffer gives an empty FF0D holding an empty FF0E, not null,
    // so the installer still installs an empty configuration.
    if (data == nullptr || len <= 21 || data[0] != 0xAA) return root;
    Tag* container = Tag::Create(kContainer, data + 21, std::uint32_t(len - 21), false);
    if (container == nullptr) return root;
    std::vector<Tag*> objects;
    for (auto& kv : container->children) objects.push_back(kv.second);
    // Children are taken in their order values; stable_sort keeps equal values in their filing
    // order.
    std::stable_sort(objects.begin(), objects.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
    for (Tag* object : objects) {
        Tag* cfg = nullptr;
        // For kernel types 1 to 3 ParseTags returns a new tag, never `object` itself, so deleting
        // cfg below never touches the container.
        if (kernelType >= 1 && kernelType <= 3) {
            cfg = ParseTags(tags::kFF0C, object, kernelType);
        } else {
            cfg = Tag::Clone(object, false);
            cfg->set_name(tags::kFF0C);
        }
        if (cfg == nullptr) {
            // An application the conversion refuses refuses the whole
            // configuration, as the contactless assembly does.
            LX2_DEBUG("Configuration refused\n");
            delete container;
            delete root;
            return nullptr;
        }
        // An application without an AID of at least its provider's 5 bytes has nothing to select.
        Tag* aid = cfg->Find(k4F);
        // The AID check runs after conversion, so 4F must be among the kernel's kept objects to
        // survive.
        if (aid == nullptr || aid->value.size() < 5) {
            delete cfg;
            continue;
        }
        // Each application becomes an FF0F holding the converted FF0C, the whole AID as 9F06, its
        // first five bytes as 9F36 and 0xFF as 9F2A.
        Tag* record = combinations->Add(tags::kFF0F, false);
        record->Add(cfg);
        record->Add(tags::k9F06, aid->value, false);
        record->Add(tags::k9F36, Bytes(aid->value.begin(), aid->value.begin() + 5), false);
        record->Add(tags::k9F2A, Bytes{0xFF}, false);
        record->order = object->order;
    }
    delete container;
    return root;
}

int AssembleTestConfigurationContact(const std::uint8_t* begin, const std::uint8_t* end, const std::uint8_t* extra1Begin,
                                     const std::uint8_t* extra1End, const std::uint8_t* extra2Begin,
                                     const std::uint8_t* extra2End, int kernelType) {
    // A null or reversed range gives length 0, which builds an empty configuration.
    const int len = begin != nullptr && end > begin ? int(end - begin) : 0;
    Tag* tree = CreateConfigurationContact(begin, len, kernelType);
    if (tree == nullptr) return 0;
    if (Tag* extra = oneObject(extra1Begin, extra1End)) tree->Add(extra);
    if (Tag* extra = oneObject(extra2Begin, extra2End)) tree->Add(extra);
    // The old contact tree is replaced only after the new one was built, so a refused buffer keeps
    // the installed configuration.
    deleteTree(conf_contact);
    conf_contact = tree;
    attachShared(conf_contact);
    return 1;
}

// The list is read without its length: it must hold 1 + 18 × count bytes, and aidConfig at least
// 23. For example, a count of 2 puts its entries at bytes 1 and 19.
int IsAidSupported(const std::uint8_t* supportedList, const std::uint8_t* aidConfig, std::uint8_t kernelId) {
    if (supportedList == nullptr || aidConfig == nullptr) return 0;
    const std::uint8_t length = aidConfig[22];
    if (length > 16) return 0;
    for (int i = 0; i < supportedList[0]; ++i) {
        const std::uint8_t* entry = supportedList + 1 + 18 * i;
        // Only `length` bytes are compared, so whatever follows the AID in the 16-byte field is
        // ignored.
        if (entry[0] == kernelId && entry[17] == length && std::memcmp(entry + 1, aidConfig + 6, length) == 0) return 1;
    }
    return 0;
}

int crt_compare_tags(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second,
                     const std::vector<std::string>& ignore) {
    // An empty first vector gives 0 without parsing. The second vector's bytes become the value of
    // a tagname::DEK tag, so its objects are compared as children.
    Tag* a = first.empty() ? nullptr : Tag::CreateFromTLV(first.data(), std::uint32_t(first.size()), false);
    Tag* b = Tag::Create(tagname::DEK, second, false);
    const int equal = a != nullptr && b != nullptr && DataExchange::CompareTags(a, b, ignore) ? 1 : 0;
    delete a;
    delete b;
    return equal;
}

// ---- the contactless half ----

namespace {

// Processing configuration n starts at 11 + 571 × (n − 1); for example, n = 2 starts at byte 582.
constexpr std::size_t kHeader = 21;
constexpr std::size_t kProcessingHeader = 11;
constexpr std::size_t kProcessingSize = 571;
constexpr std::size_t kAidConfigSize = 23;  // up to the AID length in byte 22
constexpr std::size_t kSupportedEntry = 18;
constexpr std::size_t kRecordHeader = 5;  // kernel id, configuration number, type code, 2-byte length

// In the data-object layout a record's DF0E holds the 3 combination bytes it serves, and DF0F
// holds its data objects.
const std::string kDF0E = nameOf(0xDF0E);
const std::string kDF0F = nameOf(0xDF0F);

// Codes below 16 index the table. Any other code is logged and passed through unchanged.
std::uint8_t transactionType(std::uint8_t code) {
    static const std::uint8_t table[] = {0x00, 0x01, 0x09, 0x20, 0x12, 0x11, 0x21, 0x31,
                                         0x50, 0x60, 0xCC, 0xCC, 0x78, 0x79, 0x90, 0x17};
    if (code < sizeof table) return table[code];
    LX2_DEBUG("Unknown transaction type %d\n", int(code));
    return code;
}

// A caller's range as a length; null or reversed is empty.
std::size_t rangeLength(const std::uint8_t* begin, const std::uint8_t* end) {
    return begin != nullptr && end != nullptr && end > begin ? std::size_t(end - begin) : 0;
}

// The converted FF0C of an older record's data objects (" " holds them):
// defaults first, then the kernel type's conversion. Null when refused.
Tag* kernelObjects(Tag* blank, int kernelType) {
    SetDefaultTags(blank, kernelType);
    Tag* cfg = ParseTags(tags::kFF0C, blank, kernelType);
    if (cfg == blank) {
        blank->set_name(tags::kFF0C);
        return blank;
    }
    delete blank;
    return cfg;
}

// The record layouts: the first record of `recordSize` bytes that names the
// combination gives FF0C. Returns false when its objects are refused.
bool configFromRecords(const std::uint8_t* data, std::size_t len, std::size_t recordSize, Tag* record,
                       const std::uint8_t* combination, int kernelType) {
    // Missing inputs count as accepted with nothing added, so the combination's record simply has
    // no FF0C.
    if (data == nullptr || len < 1 || record == nullptr || combination == nullptr) return true;
    // The count is limited both by byte 0 and by the records that fit. For example, with 558-byte
    // records and len 1117, byte 0 = 5 still reads only 2 records.
    const std::size_t count = std::min<std::size_t>(data[0], (len - 1) / recordSize);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* r = data + 1 + recordSize * i;
        if (std::memcmp(r, combination, 3) != 0) continue;
        // Bytes 3 and 4 hold a big-endian value length. With 558-byte records it may be at most
        // 553.
        const std::size_t valueLen = std::size_t(r[3]) << 8 | r[4];
        // A length past its record reads as values that do not parse.
        Tag* blank = valueLen <= recordSize - kRecordHeader
                         ? Tag::Create(kBlank, r + kRecordHeader, std::uint32_t(valueLen), false)
                         : nullptr;
        // Values that do not parse still give the record an empty FF0C and count as accepted. Only
        // the first matching record is used.
        if (blank == nullptr) {
            record->Add(tags::kFF0C, false);
            return true;
        }
        Tag* cfg = kernelObjects(blank, kernelType);
        if (cfg == nullptr) return false;
        record->Add(cfg);
        return true;
    }
    return true;
}

// The data-object layout's records, in buffer order (empty when it does not read).
struct ObjectRecords {
    // The container owns every record's tag. The records vector only points into it, so it is
    // valid only while this object lives.
    Tag* container = nullptr;
    std::vector<Tag*> records;
    ~ObjectRecords() { delete container; }
};

void readObjectRecords(const std::uint8_t* data, std::size_t len, ObjectRecords& out) {
    // The 21-byte header is skipped. A buffer of no more than its header leaves both fields empty.
    if (len <= kHeader) return;
    out.container = Tag::Create(kContainer, data + kHeader, std::uint32_t(len - kHeader), false);
    if (out.container == nullptr) return;
    for (auto& kv : out.container->children) out.records.push_back(kv.second);
    std::stable_sort(out.records.begin(), out.records.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
}

bool configFromObjects(const ObjectRecords& objects, Tag* record, const std::uint8_t* combination, int kernelType) {
    for (Tag* r : objects.records) {
        // Records that are not constructed, lack DF0E or DF0F, or whose key is not exactly the 3
        // combination bytes are passed over.
        if (r == nullptr || !r->IsConstructed()) continue;
        Tag* key = r->Find(kDF0E);
        Tag* values = r->Find(kDF0F);
        if (key == nullptr || values == nullptr || key->value.size() != 3 ||
            std::memcmp(key->value.data(), combination, 3) != 0)
            continue;
        Tag* blank = Tag::Create(kBlank, values->value, false);
        if (blank == nullptr) {
            record->Add(tags::kFF0C, false);
            return true;
        }
        Tag* cfg = kernelObjects(blank, kernelType);
        if (cfg == nullptr) return false;
        record->Add(cfg);
        return true;
    }
    return true;
}

enum class Layout { None, Objects, Records558, Records408 };

// A first byte of 0xA0 or above means data objects. Otherwise the buffer minus its count byte must
// divide into 558- or 408-byte records, with 558 tested first. For example, length 1225 gives 1224
// % 558 = 108 but 1224 % 408 = 0, so it is Records408. A length of 1 reads as Records558 with no
// records.
Layout layoutOf(const std::uint8_t* data, std::size_t len) {
    if (data == nullptr || len == 0) return Layout::None;
    if (data[0] >= 0xA0) return Layout::Objects;
    if ((len - 1) % 558 == 0) return Layout::Records558;
    if ((len - 1) % 408 == 0) return Layout::Records408;
    return Layout::None;
}

}  // namespace

Tag* ParsePayPassTags(const std::string& name, Tag* old) { return convert(name, old, payPass()); }
Tag* ParsePayWaveTags(const std::string& name, Tag* old) { return convert(name, old, payWave()); }
Tag* ParseContactTags(const std::string& name, Tag* old) { return convert(name, old, contact()); }

// For other kernel types the result is `old` itself, not a copy, so callers must compare
// identities before deleting either one.
Tag* ParseTags(const std::string& name, Tag* old, int kernelType) {
    switch (kernelType) {
    case 1: return ParsePayPassTags(name, old);
    case 2: return ParsePayWaveTags(name, old);
    case 3: return ParseContactTags(name, old);
    default: return old;
    }
}

void SetPayPassDefaultTags(Tag*) {}
void SetContactDefaultTags(Tag*) {}

// Each value is added only when the tag lacks it, so values from the configuration always win over
// these.
void SetPayWaveDefaultTags(Tag* tag) {
    static const std::vector<std::pair<std::uint32_t, Bytes>> defaults = {
        {0x9F1A, {0x00, 0x00}},       {0xDF1B, {0xF0, 0x00}}, {0xDF2D, {0x00, 0x00, 0x0A}},
        {0x9F09, {0x00, 0x01}},       {0x9F33, {0x00, 0x00, 0x40}},
        {0x9F40, {0x60, 0x00, 0x00, 0x00, 0x00}}, {0xDF30, {0x70}}, {0xDF32, {0x01}}};
    addDefaults(tag, defaults);
}

void SetDefaultTags(Tag* tag, int kernelType) {
    switch (kernelType) {
    case 1: SetPayPassDefaultTags(tag); break;
    case 2: SetPayWaveDefaultTags(tag); break;
    case 3: SetContactDefaultTags(tag); break;
    default: break;
    }
}

// A non-positive length reads as empty, which counts as accepted and returns 1. The record pointer
// is passed on as it stands.
int ConfigOldVersion(const std::uint8_t* data, int len, Tag*& record, const std::uint8_t* combination, int kernelType) {
    return configFromRecords(data, len > 0 ? std::size_t(len) : 0, 408, record, combination, kernelType) ? 1 : 0;
}

int ConfigOldVersion2(const std::uint8_t* data, int len, Tag*& record, const std::uint8_t* combination,
                      int kernelType) {
    return configFromRecords(data, len > 0 ? std::size_t(len) : 0, 558, record, combination, kernelType) ? 1 : 0;
}

Tag* CreateConfiguration(const std::uint8_t* processing, std::size_t processingLen, const std::uint8_t* data, int len,
                         const std::uint8_t* supported, std::size_t supportedLen, const std::uint8_t* combinations,
                         std::size_t combinationsLen, const std::uint8_t* drl, int drlLen, int kernelType) {
    const std::size_t dataLen = data != nullptr && len > 0 ? std::size_t(len) : 0;
    // Lists whose counts run past their ends are refused whole; a missing
    // supported list supports nothing.
    if (supported == nullptr) supportedLen = 0;
    // For example, a count of 3 needs 1 + 54 = 55 bytes, and a shorter list refuses everything.
    if (supportedLen > 0 && 1 + kSupportedEntry * supported[0] > supportedLen) return nullptr;
    const std::size_t combinationCount = combinations != nullptr && combinationsLen > 0 ? combinations[0] : 0;
    // For example, 4 combinations need 13 bytes.
    if (combinationCount > 0 && 1 + 3 * combinationCount > combinationsLen) return nullptr;
    if (processing == nullptr) processingLen = 0;

    Tag* root = Tag::Create(tags::kFF0D, false);
    Tag* records = root->Add(tags::kFF0E, false);
    // Deleting the root also frees every FF0F record and limit set already added.
    auto refuse = [&root]() -> Tag* {
        LX2_DEBUG("Configuration refused\n");
        delete root;
        return nullptr;
    };

    // A buffer of 21 bytes or fewer adds no FF37 at all. A buffer of exactly 22 bytes adds an
    // empty FF37.
    if (drl != nullptr && drlLen > 21) {
        // The sets begin at byte 22; a buffer of its header alone holds none.
        Tag* sets = drlLen > 22 ? Tag::Create(kContainer, drl + 22, std::uint32_t(drlLen - 22), false)
                                : Tag::Create(kContainer, false);
        if (sets != nullptr) {
            std::vector<Tag*> ordered;
            for (auto& kv : sets->children) ordered.push_back(kv.second);
            std::stable_sort(ordered.begin(), ordered.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
            Tag* limits = root->Add(tags::kFF37, false);
            for (Tag* set : ordered) {
                Tag* converted = ParseTags(tags::kFF36, set, kernelType);
                if (converted == nullptr) {
                    delete sets;
                    return refuse();
                }
                // For other kernel types ParseTags hands back the set itself, which the delete at
                // the end of this block would free. A renamed clone is kept instead.
                if (converted == set) {
                    converted = Tag::Clone(set, false);
                    converted->set_name(tags::kFF36);
                }
                limits->Add(converted);
            }
            delete sets;
        }
    }

    LX2_DEBUG("Number of combinations = %d\n", int(combinationCount));
    const Layout layout = layoutOf(data, dataLen);
    ObjectRecords objects;
    if (layout == Layout::Objects) readObjectRecords(data, dataLen, objects);
    std::int16_t order = 0;
    for (std::size_t i = 0; i < combinationCount; ++i) {
        const std::uint8_t* combination = combinations + 1 + 3 * i;
        // Configuration numbers count from 1, so 0 names none and is skipped.
        const std::size_t number = combination[1];
        if (number == 0) continue;
        const std::size_t at = kProcessingHeader + kProcessingSize * (number - 1);
        // For example, number 3 starts at byte 1153 and needs 1176 bytes of processing data; a
        // shorter buffer skips the combination.
        if (at + kAidConfigSize > processingLen) continue;
        const std::uint8_t* aidConfig = processing + at;
        const std::uint8_t aidLen = aidConfig[22];
        // 9F36 is the AID's first five bytes: a shorter AID has no provider.
        if (aidLen < 5 || aidLen > 16) continue;
        // With no supported list every combination is skipped, leaving an empty FF0E.
        if (supportedLen == 0 || !IsAidSupported(supported, aidConfig, combination[0])) continue;
        Tag* record = records->Add(tags::kFF0F, false);
        // Order counts only the records that are kept, so it stays dense: 0, 1, 2, and so on.
        record->order = order++;
        record->Add(tags::k9C, Bytes{transactionType(combination[2])}, false);
        record->Add(tags::k9F06, Bytes(aidConfig + 6, aidConfig + 6 + aidLen), false);
        record->Add(tags::k9F36, Bytes(aidConfig + 6, aidConfig + 11), false);
        record->Add(tags::k9F2A, Bytes{combination[0]}, false);
        bool accepted = true;
        switch (layout) {
        case Layout::Objects: accepted = configFromObjects(objects, record, combination, kernelType); break;
        case Layout::Records558:
            accepted = configFromRecords(data, dataLen, 558, record, combination, kernelType);
            break;
        case Layout::Records408:
            accepted = configFromRecords(data, dataLen, 408, record, combination, kernelType);
            break;
        case Layout::None: break;
        }
        // A refused kernel object discards the whole tree, including the records built for earlier
        // combinations.
        if (!accepted) return refuse();
    }
    root->DumpTags();
    return root;
}

int AssembleTestConfigurationContactless(const std::uint8_t* processingBegin, const std::uint8_t* processingEnd,
                                         const std::uint8_t* begin, const std::uint8_t* end,
                                         const std::uint8_t* supportedBegin, const std::uint8_t* supportedEnd,
                                         const std::uint8_t* combinationsBegin, const std::uint8_t* combinationsEnd,
                                         const std::uint8_t* drlBegin, const std::uint8_t* drlEnd,
                                         const std::uint8_t* extra1Begin, const std::uint8_t* extra1End,
                                         const std::uint8_t* extra2Begin, const std::uint8_t* extra2End,
                                         int kernelType) {
    const std::size_t len = rangeLength(begin, end), drlLen = rangeLength(drlBegin, drlEnd);
    // Lengths beyond the int range are refused before being narrowed for CreateConfiguration.
    if (len > 0x7FFFFFFF || drlLen > 0x7FFFFFFF) return 0;
    Tag* tree = CreateConfiguration(processingBegin, rangeLength(processingBegin, processingEnd), begin, int(len),
                                    supportedBegin, rangeLength(supportedBegin, supportedEnd), combinationsBegin,
                                    rangeLength(combinationsBegin, combinationsEnd), drlBegin, int(drlLen),
                                    kernelType);
    if (tree == nullptr) return 0;
    if (Tag* extra = oneObject(extra1Begin, extra1End)) tree->Add(extra);
    if (Tag* extra = oneObject(extra2Begin, extra2End)) tree->Add(extra);
    // The old contactless tree is replaced only after the new one was built, and the shared trees
    // are then attached to the new one.
    deleteTree(conf_contactless);
    conf_contactless = tree;
    attachShared(conf_contactless);
    return 1;
}

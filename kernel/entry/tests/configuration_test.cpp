/*
 * Tests the configuration entry points using the shipped XML files, parsed to TLV in SetUp and
 * loaded through the configure_* functions. The tests cover: CA key checksums that must match an
 * independent SHA-1; key-database faults that must each be refused by their own check; shared
 * trees (keys, exception file, vendor data) hanging under both configurations and surviving
 * refused updates; and shared trees being freed exactly once. TearDown's release_configuration
 * resets the globals, so each test starts with nothing loaded.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include <kernel_api/tlv_functions.h>
#include <kernel_api/xml_config.h>
#include <kernel_core/crypto.h>
#include <kernel_core/tag.h>
#include <kernel_core/tag_info.h>

#include "debug_capture.h"
#include "kernel_entry/entry_api.h"
#include "records.h"

using Bytes = std::vector<std::uint8_t>;
namespace tags = entry::tags;

namespace {

// Test data paths are resolved against ZU_SOURCE_DIR, or against the working directory when it is
// unset.
std::string sourceDir() {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    return root ? root : ".";
}

// A missing file yields an empty string, and that failure shows up in SetUp's emptiness assertions
// on the parsed results.
std::string readFile(const std::string& relative) {
    std::ifstream in(sourceDir() + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Returns everything the command printed to stdout; if popen fails the result is an empty string.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
    return out;
}

class Configuration : public ::testing::Test {
protected:
    // emv2_init must succeed before anything is parsed or configured.
    void SetUp() override {
        ASSERT_EQ(emv2_init(), 0);
        keys_ = KernelApi::parsePublicKeys(readFile("share/mps/public_keys.xml"));
        config_ = KernelApi::parseEmvContactlessConfig(readFile("share/mps/emv_config.xml"));
        tef_ = KernelApi::parseTef(readFile("share/mps/tef.xml"));
        ASSERT_FALSE(keys_.empty());
        ASSERT_FALSE(config_.empty());
        ASSERT_FALSE(tef_.empty());
    }
    void TearDown() override { release_configuration(); }

    // Adapts a Bytes buffer to the configure_* signature, which takes a pointer and an int length.
    static int configure(int (*fn)(const std::uint8_t*, int), const Bytes& b) {
        return fn(b.data(), static_cast<int>(b.size()));
    }

    Bytes keys_, config_, tef_;
};

// Removes and frees a child of an unpooled tree.
void drop(Tag* parent, const std::string& name) {
    Tag* child = parent->Find(name);
    // Find is called before Remove because the child is still needed afterwards, to be deleted.
    parent->Remove(name);
    delete child;
}

// Gives every key of the RID the checksum of its present values, so that a
// spoiled length is refused by its own check and not by the checksum.
void reseal(Tag* rid) {
    // The checksum input is the RID followed by index, modulus and exponent, the same order the
    // Python script uses; its SHA-1 replaces 9F40.
    for (auto& kv : rid->Find(tags::kBF41)->children) {
        Tag* key = kv.second;
        Bytes input = rid->Find(tags::k9F36)->value;
        for (const std::string& name : {tags::k9F3B, tags::k9F3E, tags::k9F3F}) {
            const Bytes& v = key->Find(name)->value;
            input.insert(input.end(), v.begin(), v.end());
        }
        Bytes digest(20, 0);
        Crypto::HSHA1(input.data(), static_cast<unsigned>(input.size()), digest.data());
        key->Find(tags::k9F40)->value = digest;
    }
}

std::vector<std::string> childNames(Tag* t) {
    std::vector<std::string> out;
    for (auto& kv : t->children) out.push_back(KernelApi::hexToString(Bytes(kv.first.begin(), kv.first.end())));
    return out;
}

}  // namespace

// The checksums of the shipped CA keys, computed independently by Python's
// hashlib from the XML file, match what the database carries and accepts.
TEST_F(Configuration, ShippedKeyChecksumsMatchAnIndependentDigest) {
    // For every rid element and each of its ca-keys/key entries, the script prints one hex SHA-1
    // per line, taken over the rid code, index, modulus and exponent, in file order.
    const std::string script =
        "import hashlib,sys,xml.etree.ElementTree as E\n"
        "r=E.parse(sys.argv[1]).getroot()\n"
        "for rid in r.findall('rid'):\n"
        "  for k in rid.findall('ca-keys/key'):\n"
        "    h=lambda n:bytes.fromhex(k.find(n).text.strip())\n"
        "    d=bytes.fromhex(rid.get('code'))+h('public-key-index')+h('public-key-modulus')+h('public-key-exponent')\n"
        "    print(hashlib.sha1(d).hexdigest())\n";
    // The script goes to a directory of its own, not wherever the test runs.
    std::string dir = (std::filesystem::temp_directory_path() / "ca_digest_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, which is why the writable buffer of dir is
    // passed.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::ofstream(dir + "/ca_digest.py") << script;
    const std::string digests =
        run("/usr/bin/python3 " + dir + "/ca_digest.py " + sourceDir() + "/share/mps/public_keys.xml");
    std::filesystem::remove_all(dir);
    ASSERT_FALSE(digests.empty());

    Tag* cdb = Tag::CreateFromTLV(keys_.data(), static_cast<std::uint32_t>(keys_.size()), false);
    ASSERT_NE(cdb, nullptr);
    std::string fromTree;
    // The string comparison below requires the tree to list RIDs and keys in the same order as the
    // XML file.
    for (auto& rid : cdb->children)
        for (auto& key : rid.second->Find(tags::kBF41)->children)
            fromTree += KernelApi::hexToString(key.second->Find(tags::k9F40)->value) + "\n";
    EXPECT_EQ(fromTree, digests);
    // verify_ca_keys answers 1 for an accepted database, and configure_public_keys answers 0 and
    // then publishes it in public_keys.
    EXPECT_EQ(verify_ca_keys(cdb), 1);
    delete cdb;
    EXPECT_EQ(configure(configure_public_keys, keys_), 0);
    EXPECT_NE(public_keys, nullptr);
}

TEST_F(Configuration, KeyDatabaseFaultsAreRefused) {
    // Each fault is refused by its own check, named by its debug line; a
    // spoiled length comes with a matching checksum.
    struct Case {
        const char* what;
        const char* line;
        std::function<void(Tag* rid, Tag* key)> spoil;
    };
    const Case cases[] = {
        {"RID of four bytes", "RID_NOT_FOUND OR INVALID LENGTH 1 4",
         [](Tag* rid, Tag*) {
             rid->Find(tags::k9F36)->value.pop_back();
             reseal(rid);
         }},
        {"RID of six bytes", "RID_NOT_FOUND OR INVALID LENGTH 1 6",
         [](Tag* rid, Tag*) {
             rid->Find(tags::k9F36)->value.push_back(0x01);
             reseal(rid);
         }},
        {"RID missing", "RID_NOT_FOUND OR INVALID LENGTH 0 0", [](Tag* rid, Tag*) { drop(rid, tags::k9F36); }},
        {"key list missing", "KEYLIST_NOT_FOUND", [](Tag* rid, Tag*) { drop(rid, tags::kBF41); }},
        {"key list empty", "NO KEYS FOR RIDN", [](Tag* rid, Tag*) { drop(rid->Find(tags::kBF41), tags::kBF34); }},
        {"index of two bytes", "PKI NOT FOUND OR INVALID LENGTH",
         [](Tag* rid, Tag* key) {
             key->Find(tags::k9F3B)->value.push_back(0);
             reseal(rid);
         }},
        {"empty modulus", "MODULUS NOT FOUND OR INVALID LENGTH",
         [](Tag*, Tag* key) { key->Find(tags::k9F3E)->value.clear(); }},
        {"exponent of two bytes", "EXPONENT NOT FOUND OR INVALID LENGTH",
         [](Tag* rid, Tag* key) {
             key->Find(tags::k9F3F)->value = {0x01, 0x00};
             reseal(rid);
         }},
        {"checksum of 19 bytes", "CHECKSUM NOT FOUND OR INVALID LENGTH",
         [](Tag*, Tag* key) { key->Find(tags::k9F40)->value.pop_back(); }},
        {"checksum mismatch", "CHECKSUM VERIFICATION IS FAILED",
         [](Tag*, Tag* key) { key->Find(tags::k9F40)->value[0] ^= 1; }},
        {"modulus changed", "CHECKSUM VERIFICATION IS FAILED",
         [](Tag*, Tag* key) { key->Find(tags::k9F3E)->value[5] ^= 1; }},
    };
    // Each case starts from a fresh tree of the shipped keys, so no fault carries into the next
    // case; only the first RID and its first key are changed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tag* cdb = Tag::CreateFromTLV(keys_.data(), static_cast<std::uint32_t>(keys_.size()), false);
        ASSERT_NE(cdb, nullptr);
        Tag* rid = cdb->Find(tags::kBF36);
        Tag* key = rid->Find(tags::kBF41)->Find(tags::kBF34);
        c.spoil(rid, key);
        // The capture must be alive while verify_ca_keys runs, so that the refusal's debug line is
        // recorded.
        kernel_test::DebugCapture capture;
        EXPECT_EQ(verify_ca_keys(cdb), 0);
        EXPECT_NE(capture.text().find(c.line), std::string::npos);
        // The spoiled tree is serialised before it is deleted, so configure_public_keys receives
        // the same fault and must answer -4 and keep public_keys null.
        const Bytes tlv = cdb->GetTLV();
        delete cdb;
        EXPECT_EQ(configure(configure_public_keys, tlv), -4);
        EXPECT_EQ(public_keys, nullptr);
    }
    // A null tree, a BF33 with no RIDs, and a null pointer with a nonzero length are all refused.
    EXPECT_EQ(verify_ca_keys(nullptr), 0);
    const Bytes noRids = KernelApi::stringToHex("BF3300");
    EXPECT_EQ(configure(configure_public_keys, noRids), -4);
    EXPECT_EQ(configure_public_keys(nullptr, 3), -4);
}

// Children are kept in name order, so only the names are checked here; the
// attach order shows among children of one name (next test).
TEST_F(Configuration, SharedTreesHangUnderBothConfigurations) {
    // A vendor tree BF50 of three bytes, holding DF01 of length zero.
    const Bytes vendor = KernelApi::stringToHex("BF5003DF0100");
    ASSERT_EQ(configure(configure_public_keys, keys_), 0);
    ASSERT_EQ(configure(configure_tef, tef_), 0);
    ASSERT_EQ(configure(configure_vendor, vendor), 0);
    ASSERT_EQ(configure(configure_emv_contactless, config_), 0);
    // A contact configuration whose combinations tree FF0E is empty.
    ASSERT_EQ(configure(configure_emv_contact, KernelApi::stringToHex("FF0D03FF0E00")), 0);
    std::vector<std::string> names = childNames(conf_contactless);
    std::sort(names.begin(), names.end());
    // The keys, exception file and vendor data are attached to the contactless tree beside its own
    // ff0e and ff37.
    EXPECT_EQ(names, (std::vector<std::string>{"bf33", "bf43", "bf50", "ff0e", "ff37"}));
    // Pointer equality: both configurations hang the same key tree, not copies of it.
    EXPECT_EQ(conf_contactless->Find(tags::kBF33), public_keys);
    EXPECT_EQ(conf_contact->Find(tags::kBF33), public_keys);

    // Replacing and removing shared trees keeps both configurations consistent.
    ASSERT_EQ(configure(configure_public_keys, keys_), 0);
    EXPECT_EQ(conf_contactless->Find(tags::kBF33), public_keys);
    EXPECT_EQ(conf_contact->Find(tags::kBF33), public_keys);
    // No vendor data, or data of length 0, removes the vendor tree.
    for (const std::uint8_t* data : {static_cast<const std::uint8_t*>(nullptr), vendor.data()}) {
        ASSERT_EQ(configure(configure_vendor, vendor), 0);
        EXPECT_EQ(configure_vendor(data, 0), 0);
        EXPECT_EQ(vendor_conf, nullptr);
        EXPECT_EQ(conf_contactless->Find(tags::kBF50), nullptr);
        EXPECT_EQ(conf_contact->Find(tags::kBF50), nullptr);
    }
    // A refused key database or exception file keeps the one in use, under
    // both configurations (the leak sanitizer checks that it is freed once).
    struct Refused {
        int (*configure)(const std::uint8_t*, int);
        // A reference, so that each check reads the live global after the configure call.
        Tag*& global;
        std::string name;
        Bytes data;
    } refused[] = {
        {configure_public_keys, public_keys, tags::kBF33, KernelApi::stringToHex("BF3300")},
        {configure_public_keys, public_keys, tags::kBF33, Bytes{}},
        {configure_tef, exception_file, tags::kBF43, KernelApi::stringToHex("BF4305DF")},
        {configure_tef, exception_file, tags::kBF43, Bytes{}},
    };
    for (Refused& r : refused) {
        SCOPED_TRACE(KernelApi::hexToString(r.data));
        Tag* inUse = r.global;
        ASSERT_NE(inUse, nullptr);
        // A refusal answers -4 and must leave the global, and both configurations, pointing at the
        // tree that was already in use.
        EXPECT_EQ(configure(r.configure, r.data), -4);
        EXPECT_EQ(r.global, inUse);
        EXPECT_EQ(conf_contactless->Find(r.name), inUse);
        EXPECT_EQ(conf_contact->Find(r.name), inUse);
    }
    // A refused vendor tree keeps the previous one.
    ASSERT_EQ(configure(configure_vendor, vendor), 0);
    Tag* before = vendor_conf;
    // The BF50 header declares five bytes, but only two follow.
    EXPECT_EQ(configure(configure_vendor, KernelApi::stringToHex("BF5005DF01")), -4);
    EXPECT_EQ(vendor_conf, before);

    // Unlike the shared trees, a refused contactless configuration does not keep the previous one;
    // the global becomes null.
    EXPECT_EQ(configure(configure_emv_contactless, Bytes{}), -4);
    EXPECT_EQ(conf_contactless, nullptr);
    // A complete tree followed by a trailing FF byte is refused as well.
    EXPECT_EQ(configure(configure_emv_contactless, KernelApi::stringToHex("FF0D03FF0E00FF")), -4);
}

// Keys passed to configure_contactless belong to that configuration only, so the global
// public_keys stays null.
TEST_F(Configuration, AllInOneConfigurationOwnsItsKeys) {
    EXPECT_EQ(configure_contactless(config_.data(), static_cast<int>(config_.size()), keys_.data(),
                                    static_cast<int>(keys_.size()), tef_.data(), static_cast<int>(tef_.size())),
              0);
    ASSERT_NE(conf_contactless, nullptr);
    EXPECT_NE(conf_contactless->Find(tags::kBF33), nullptr);
    EXPECT_EQ(public_keys, nullptr);
    // Replacing the tree frees its own keys (checked by the leak sanitizer).
    ASSERT_EQ(configure(configure_emv_contactless, config_), 0);
    EXPECT_EQ(conf_contactless->Find(tags::kBF33), nullptr);
    Bytes bad = keys_;
    // Flipping the last byte of the key database makes the whole call fail, and no contactless
    // configuration is kept.
    bad[bad.size() - 1] ^= 1;
    EXPECT_EQ(configure_contactless(config_.data(), static_cast<int>(config_.size()), bad.data(),
                                    static_cast<int>(bad.size()), tef_.data(), static_cast<int>(tef_.size())),
              -4);
    EXPECT_EQ(conf_contactless, nullptr);
    EXPECT_EQ(configure_contact(config_.data(), static_cast<int>(config_.size()), keys_.data(),
                                static_cast<int>(keys_.size()), tef_.data(), static_cast<int>(tef_.size())),
              0);
    // contact_preprocessing answers 1 while a contact configuration is loaded, even for an empty
    // or unreadable request, and 0 after release.
    EXPECT_EQ(contact_preprocessing(Bytes{}), 1);
    const Bytes unreadable = KernelApi::stringToHex("9C05FF");
    EXPECT_EQ(contact_preprocessing2(unreadable.data(), int(unreadable.size())), 1) << "whatever the request";
    release_configuration();
    EXPECT_EQ(contact_preprocessing(Bytes{}), 0);
}

// Shared trees are detached by identity: one whose root carries another
// tree's name is still never freed with a configuration tree.
TEST_F(Configuration, SharedTreeUnderAnotherNameIsFreedOnce) {
    // The key database TLV is also accepted as the exception file, vendor data and contactless
    // configuration, so several trees carry a BF33 root.
    ASSERT_EQ(configure(configure_public_keys, keys_), 0);
    ASSERT_EQ(configure(configure_tef, keys_), 0);
    ASSERT_EQ(configure(configure_vendor, keys_), 0);
    ASSERT_EQ(configure(configure_emv_contactless, keys_), 0);
    ASSERT_EQ(configure(configure_emv_contact, config_), 0);
    ASSERT_EQ(configure(configure_emv_contactless, config_), 0);
    // Three shared trees of one name hang in attach order: the keys first.
    EXPECT_EQ(conf_contactless->Find(tags::kBF33), public_keys);
    EXPECT_EQ(conf_contact->Find(tags::kBF33), public_keys);
    ASSERT_EQ(configure(configure_public_keys, keys_), 0);
    // Release must free the key database and the exception file exactly once each and clear their
    // globals.
    release_configuration();
    EXPECT_EQ(public_keys, nullptr);
    EXPECT_EQ(exception_file, nullptr);
}

// Fixed version answers: 257 for the library, 0x01000100 for kernels 2, 3, 252 and 254, 0x200 for
// 253, and 0 for other ids.
TEST(EntryVersions, ReportFixedNumbers) {
    EXPECT_EQ(L2_get_version(), 257);
    for (int id : {2, 3, 252, 254}) EXPECT_EQ(L2_get_kernel_version(id), 0x01000100) << id;
    EXPECT_EQ(L2_get_kernel_version(253), 0x200);
    EXPECT_EQ(L2_get_kernel_version(7), 0);
    EXPECT_EQ(L2_get_kernel_version(5), 0);
    EXPECT_EQ(enable_log(), 0);
}

// Terminal action analysis as a table, and the IDS one-way functions against
// an independent implementation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "debug_capture.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

// One terminal action analysis case. It holds the TVR 95 and terminal type 9F35 in hex, any action
// codes by tag, and the cryptogram bits and step labels expected.
struct TaaCase {
    const char* what;
    const char* tvr;
    const char* terminalType;
    std::vector<std::pair<std::uint32_t, const char*>> codes;
    std::uint8_t acType;
    const char* labels;  // the steps' labels, in order
};

// Expected acType values pair with the case names: 0x40 approves offline, 0x80 goes online and
// 0x00 declines.
const TaaCase kTaa[] = {
    {"clean TVR on an attended online-capable terminal", "0000000000", "22", {}, 0x40,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.7 TAA.8 TAA.9"},
    {"floor limit exceeded goes online", "0000008000", "22", {}, 0x80,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.7 TAA.8 TAA.11"},
    {"floor limit exceeded offline only is declined", "0000008000", "23", {}, 0x00,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.13 TAA.14 TAA.17"},
    {"ODA not performed hits the denial code", "8000000000", "22", {}, 0x00,
     "TAA.1 TAA.2 TAA.3"},
    {"online-only terminal", "0000000000", "14", {}, 0x80,
     "TAA.1 TAA.2 TAA.4.1 TAA.4.2"},
    {"offline only, clean", "0000000000", "26", {}, 0x40,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.13 TAA.14 TAA.15"},
    {"issuer denial code", "0000000800", "22", {{0x9F0E, "0000000800"}}, 0x00,
     "TAA.1 TAA.4 TAA.5"},
    {"issuer online code misses", "0000000800", "22", {{0x9F0F, "0000000000"}, {0xDF8122, "0000000000"}}, 0x40,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.7 TAA.10 TAA.12"},
    {"issuer default code on offline-only terminal", "0000000800", "16", {{0x9F0D, "0000000800"}}, 0x00,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.13 TAA.16 TAA.17"},
    {"issuer default code misses", "0000000800", "16", {{0x9F0D, "0000008000"}, {0xDF8120, "0000000000"}}, 0x40,
     "TAA.1 TAA.2 TAA.4.1 TAA.6 TAA.13 TAA.16 TAA.18"},
};

TEST(MclTerminalActionAnalysis, ChoosesTheCryptogramOfTheTable) {
    for (const TaaCase& c : kTaa) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        h.start(h.makeAct(nullptr, {}, {}));
        h.database.SetTag(Tag::Create(tagName(0x95), hex(c.tvr), true));
        h.database.SetTag(Tag::Create(tagName(0x9F35), hex(c.terminalType), true));
        for (const auto& code : c.codes) h.database.SetTag(Tag::Create(tagName(code.first), hex(code.second), true));
        // acType starts at 0x15, so the last check proves that the analysis only ORs in the
        // cryptogram bits and keeps the rest. For example, an online case must end at 0x80 | 0x15
        // = 0x95.
        h.mcl.acType = 0x15;
        // The capture is opened before the analysis runs so that every step label it writes is
        // recorded.
        kernel_test::DebugCapture capture;
        h.mcl.terminalActionAnalysis();
        EXPECT_EQ(stepLabels(capture.text()), c.labels);
        EXPECT_EQ(h.mcl.acType, c.acType | 0x15);
    }
}

// Each listed terminal type is run twice: once with a clean TVR and once with only the floor-limit
// bit set, which is 0x80 in byte 4.
TEST(MclTerminalActionAnalysis, EachTerminalTypeTakesItsStep) {
    // Clean TVR: online-only types ask online; the others approve offline.
    // Floor limit exceeded: offline-only types decline, the others go online.
    struct Case {
        const char* types;
        std::uint8_t clean, floorLimit;
    } cases[] = {{"11 21 14 24 34", 0x80, 0x80}, {"13 23 26 16 36", 0x40, 0x00}, {"12 22 15 25", 0x40, 0x80}};
    for (const Case& c : cases) {
        std::istringstream types(c.types);
        for (std::string type; types >> type;) {
            for (const char* tvr : {"0000000000", "0000008000"}) {
                SCOPED_TRACE(type + " " + tvr);
                KernelHarness h;
                h.start(h.makeAct(nullptr, {}, {}));
                h.database.SetTag(Tag::Create(tagName(0x95), hex(tvr), true));
                h.database.SetTag(Tag::Create(tagName(0x9F35), hex(type.c_str()), true));
                // Zeroed so that the expected value is the cryptogram bits alone.
                h.mcl.acType = 0;
                h.mcl.terminalActionAnalysis();
                EXPECT_EQ(h.mcl.acType, std::string(tvr) == "0000000000" ? c.clean : c.floorLimit);
            }
        }
    }
}

// Runs the Python reference script with the three hex strings as arguments. It returns up to 127
// bytes of the script's standard output with trailing CR and LF removed. If the process cannot be
// started it returns an empty string, which fails the comparison.
std::string reference(const std::string& dsId, const std::string& oid, const std::string& pd) {
    // Without ZU_SOURCE_DIR set, the script path is taken relative to the current directory.
    const char* root = std::getenv("ZU_SOURCE_DIR");
    const std::string cmd = "/usr/bin/python3 " + std::string(root != nullptr ? root : ".") +
                            "/kernel/mastercard/tests/owhf_reference.py " + dsId + " " + oid + " " + pd;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return "";
    char buf[128] = {};
    const std::size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

TEST(MclOneWayFunctions, AgreeWithAnIndependentImplementation) {
    struct Case {
        const char* dsId;
        const char* oid;
        const char* pd;
    } cases[] = {
        {"541333008909000101", "0102030405060708", "1122334455667788"},
        {"0374245000123456000000", "A1B2C3D4E5F60718", "0000000000000001"},
        {"5413330089090001", "0000000000000000", "FFFFFFFFFFFFFFFF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dsId);
        KernelHarness h;
        h.start(h.makeAct(nullptr, {}, {}));
        h.database.SetTag(Tag::Create(tagName(0x9F5E), hex(c.dsId), true));
        h.database.SetTag(Tag::Create(tagName(0x9F5C), hex(c.oid), true));
        // Both digests are written in hex and joined by one space, the same form the script
        // prints.
        const std::string mine = hexOf(h.mcl.OWHF2(hex(c.pd))) + " " + hexOf(h.mcl.OWHF2AES(hex(c.pd)));
        EXPECT_EQ(mine, reference(c.dsId, c.oid, c.pd));
    }
}

// With 9F6F 80 and DF62 40 in the database, the digests must equal the reference computed with
// operator ID 0000000000000000, although the database holds 0102030405060708.
TEST(MclOneWayFunctions, OperatorIdIsZeroWhenTheCardAndTerminalSaySo) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    h.database.SetTag(Tag::Create(tagName(0x9F5E), hex("541333008909000101"), true));
    h.database.SetTag(Tag::Create(tagName(0x9F5C), hex("0102030405060708"), true));
    h.database.SetTag(Tag::Create(tagName(0x9F6F), hex("80"), true));
    h.database.SetTag(Tag::Create(tagName(0xDF62), hex("40"), true));
    EXPECT_EQ(hexOf(h.mcl.OWHF2(hex("1122334455667788"))) + " " + hexOf(h.mcl.OWHF2AES(hex("1122334455667788"))),
              reference("541333008909000101", "0000000000000000", "1122334455667788"));
}

}  // namespace

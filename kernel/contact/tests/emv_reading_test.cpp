// Reading the card: GET PROCESSING OPTIONS answers, the AFL walk with READ
// RECORD, the data to be authenticated, and the data exchange with the
// terminal after the last record.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "emv_harness.h"

using namespace emv_test;

namespace {

// Runs the contact card through reading; `gpo` (hex) replaces the card's
// GET PROCESSING OPTIONS answer and `record` answers one READ RECORD.
struct Reading {
    explicit Reading(const char* gpo = nullptr, std::pair<std::uint8_t, const char*> record = {0, nullptr},
                     const std::vector<std::pair<std::uint32_t, Bytes>>& config = {}) {
        h.answer = [gpo, record](const Bytes& c) {
            CardAnswer a;
            if (gpo != nullptr && c[1] == 0xA8) a.rapdu = hex(gpo);
            // P2 of READ RECORD: SFI in its five high bits.
            if (record.second != nullptr && c[1] == 0xB2 && c[3] == record.first) a.rapdu = hex(record.second);
            return a;
        };
        h.startWithCard(contactProfile(), config);
        h.run();
    }
    // READ RECORD commands as "SFI.record".
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        for (const Bytes& c : h.commands)
            if (c[1] == 0xB2) out.push_back(std::to_string(c[3] >> 3) + "." + std::to_string(c[2]));
        return out;
    }
    bool endedWith(std::uint8_t status) {
        return h.lastOut() != nullptr && (h.outcomeParameters().at(0) >> 4) == status;
    }
    KernelHarness h;
};

TEST(EmvReading, ReadsEveryRecordTheCardNamesAndCollectsWhatItSigned) {
    Reading r;
    EXPECT_EQ(r.records(), (std::vector<std::string>{"1.1", "2.1", "2.2", "3.1", "3.2", "3.3", "11.1"}));
    const cardsim::EmvApplication& app = r.h.card->profile().applications.at(0);
    // The card built its certificates over the same data (SFI 2 values, the
    // whole SFI 11 record, then the AIP).
    EXPECT_EQ(hexOf(r.h.emv.lists[Emv::ODA_DATA]), hexOf(app.staticData));
    EXPECT_EQ(hexOf(r.h.dbValue(0x5A)), "5413330089600010");
    EXPECT_EQ(hexOf(r.h.dbValue(0x9F44)), "02");  // SFI 11 records are stored too
    EXPECT_FALSE(r.h.emv.m_odaFailed);
}

TEST(EmvReading, GetProcessingOptionsAnswers) {
    struct Case {
        const char* what;
        const char* gpo;
        int endStatus;  // 0: reading goes on
        const char* aip;
        const char* firstRecord;
        std::vector<std::pair<std::uint32_t, Bytes>> held = {};  // configured before the answer
    } cases[] = {
        {"format 1", "8006 3D00 08010100 9000", 0, "3D00", "1.1"},
        {"format 1 while 82 is held", "8006 3D00 08010100 9000", 4, nullptr, nullptr, {{0x82, hex("3D00")}}},
        {"format 1 while 94 is held", "8006 3D00 08010100 9000", 4, nullptr, nullptr, {{0x94, hex("08010100")}}},
        {"format 1 while 82 and 94 are held empty", "8006 3D00 08010100 9000", 0, "3D00", "1.1", {{0x82, {}}, {0x94, {}}}},
        {"format 1 of 7 value bytes", "8007 3D00 0801010000 9000", 4, nullptr, nullptr},
        {"format 1 of 8 value bytes", "8008 3D00 080101000000 9000", 4, nullptr, nullptr},
        {"format 1 with a second object", "8006 3D00 08010100 8200 9000", 4, nullptr, nullptr},
        {"format 2 holding 82 twice", "770E 82023D00 82023D00 940408010100 9000", 4, nullptr, nullptr},
        {"format 2 without 82", "7706 940408010100 9000", 4, nullptr, nullptr},
        {"format 2 whose AFL is not whole entries", "770B 82023D00 9405080101 0010 9000", 4, nullptr, nullptr},
        {"format 2 with a nested template ignored", "770F 82023D00 940408010100 A5035001AA 9000", 0, "3D00", "1.1"},
        {"another template", "7104 82023D00 9000", 4, nullptr, nullptr},
        {"status only", "9000", 4, nullptr, nullptr},
        {"first AFL entry counting more records than it has", "770A 82023D00 940408010304 9000", 4, nullptr, nullptr},
        {"first AFL entry of SFI 0", "770A 82023D00 940400010100 9000", 4, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reading r(c.gpo, {0, nullptr}, c.held);
        if (c.endStatus != 0) {
            EXPECT_TRUE(r.endedWith(std::uint8_t(c.endStatus)));
            EXPECT_TRUE(r.records().empty());
            continue;
        }
        EXPECT_EQ(hexOf(r.h.dbValue(0x82)), c.aip);
        ASSERT_FALSE(r.records().empty());
        EXPECT_EQ(r.records().front(), c.firstRecord);
    }
    // A format 1 value whose AFL is not whole entries is refused before
    // anything is stored.
    for (const char* refused : {"8007 3D00 0801010000 9000", "8008 3D00 080101000000 9000"}) {
        SCOPED_TRACE(refused);
        Reading r(refused);
        EXPECT_EQ(r.h.db(0x82), nullptr);
        EXPECT_EQ(r.h.db(0x94), nullptr);
    }
}

TEST(EmvReading, AnAnswerWithoutAflGoesStraightToReadCompletion) {
    Reading r("7704 82023D00 9000");
    EXPECT_TRUE(r.records().empty());
    // Read completion finds no PAN, expiry or DOLs: ICC data missing.
    EXPECT_TRUE(r.endedWith(4));
    EXPECT_EQ(hexOf(r.h.tvr()).substr(0, 2), "20");
}

// A signed record of SFI 1 whose 70 template holds `size` value bytes: 9F4A
// naming the AIP, then an issuer certificate filling the rest.
std::string signedRecordOfSize(std::size_t size) {
    char head[32];
    std::snprintf(head, sizeof head, "7082%04zX9F4A01829082%04zX", size, size - 8);
    return head + std::string(2 * (size - 8), '1') + "9000";
}

TEST(EmvReading, AflEntriesAndRecordAnswers) {
    // The AIP joins the signed data only while they stay within 2048 bytes.
    static const std::string aipFits = signedRecordOfSize(2046), aipDoesNotFit = signedRecordOfSize(2047);
    struct Case {
        const char* what;
        const char* gpo;
        std::pair<std::uint8_t, const char*> record;  // P2 (SFI << 3 | 4) and the answer
        bool ends;
        bool odaFailed;
        std::vector<std::string> records;
        std::size_t signedSize = 0;  // of the data to be authenticated, when not 0
    } cases[] = {
        {"a later entry counting more records than it has is skipped", "7712 82023D00 940C 08010100 10010304 18010100 9000",
         {0, nullptr}, false, true, {"1.1", "3.1"}},
        {"two later entries in a row counting more records than they have are both skipped",
         "7716 82023D00 9410 08010100 10010304 10010304 18010100 9000", {0, nullptr}, false, true, {"1.1", "3.1"}},
        {"a later entry of record 0 counting more records than it has is skipped",
         "7712 82023D00 940C 08010100 10000103 18010100 9000", {0, nullptr}, false, true, {"1.1", "3.1"}},
        {"a later entry whose last record is below its first, counting one, is skipped",
         "7712 82023D00 940C 08010100 10030201 18010100 9000", {0, nullptr}, false, true, {"1.1", "3.1"}},
        {"a later entry of record 0 ends the transaction", "7712 82023D00 940C 08010100 10000100 18010100 9000",
         {0, nullptr}, true, false, {"1.1"}},
        {"a record of SFI 1 to 10 that is not template 70", "770A 82023D00 940408010100 9000", {0x0C, "7703 5A0112 9000"},
         true, false, {"1.1"}},
        {"a record of SFI 1 to 10 that does not parse", "770A 82023D00 940408010100 9000", {0x0C, "7005 5A0512 9000"},
         true, false, {"1.1"}},
        {"a record of SFI 11 that does not parse is let through", "770A 82023D00 940458010100 9000",
         {0x5C, "7005 5A0512 9000"}, false, false, {"11.1"}},
        {"a signed record of SFI 11 that does not parse fails the authentication", "770A 82023D00 940458010101 9000",
         {0x5C, "7005 5A0512 9000"}, false, true, {"11.1"}},
        {"a record refused by the card", "770A 82023D00 940408010100 9000", {0x0C, "6A83"}, true, false, {"1.1"}},
        {"signed data of 2046 bytes take the AIP", "770A 82023D00 940408010101 9000", {0x0C, aipFits.c_str()}, false,
         false, {"1.1"}, 2048},
        {"signed data of 2047 bytes cannot take the AIP: the authentication fails", "770A 82023D00 940408010101 9000",
         {0x0C, aipDoesNotFit.c_str()}, false, true, {"1.1"}, 2047},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reading r(c.gpo, c.record);
        EXPECT_EQ(r.records(), c.records);
        if (c.ends) {
            EXPECT_TRUE(r.endedWith(4));
            EXPECT_NE(hexOf(r.h.tvr()).substr(0, 2), "20");  // ended before read completion
        }
        EXPECT_EQ(r.h.emv.m_odaFailed, c.odaFailed);
        if (c.signedSize != 0) {
            EXPECT_EQ(r.h.emv.lists[Emv::ODA_DATA].size(), c.signedSize);
        }
    }
}

// A level-1 error, or an answer too short for its status bytes, to the
// second READ RECORD.
TEST(EmvReading, ALevelOneErrorDuringReadingGivesTryAgain) {
    struct Case {
        const char* what;
        int l1Error;
        const char* answer;  // nullptr: an empty answer
    } cases[] = {
        {"level-1 error", 2, ""},
        {"an answer of one byte", 0, "90"},
        {"an empty answer", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        const auto secondRecord = [](const Bytes& cmd) { return cmd[1] == 0xB2 && cmd[2] == 2; };
        h.answer = [&](const Bytes& cmd) {
            CardAnswer a;
            if (!secondRecord(cmd)) return a;
            a.l1Error = c.l1Error;
            if (c.answer != nullptr) a.rapdu = hex(c.answer);
            return a;
        };
        // The harness takes an empty scripted answer for the card's own.
        if (c.answer == nullptr) h.hold = secondRecord;
        h.startWithCard(contactProfile());
        h.run();
        if (c.answer == nullptr) {
            ASSERT_EQ(h.state, Emv::WAIT_READ_RECORD);
            h.post(Tag::Create(tagname::RA, Bytes{}, true));
            h.run();
        }
        EXPECT_EQ(hexOf(h.outcomeParameters()), "70F0F0F080F0FF00");
        EXPECT_EQ(hexOf(h.uiRequest()).substr(0, 4), "2105");
    }
}

TEST(EmvReading, TheTerminalGetsTheObjectsItAskedForAfterTheLastRecord) {
    KernelHarness h;
    h.hold = [](const Bytes& c) { return c[1] == 0x88 || c[1] == 0xAE; };
    Tag* dekSeen = nullptr;
    h.terminal = [&](Tag* dek) {
        dekSeen = dek;
        const Bytes det = hex("9F1B0400002710 5F2403991231");
        return Tag::Create(tagname::DET, det.data(), std::uint32_t(det.size()), true);
    };
    h.startWithCard(contactProfile(), {{0xDF811E, hex("5A 9F44 9F36 57")}});
    h.run();
    ASSERT_NE(dekSeen, nullptr);
    Tag* data = dekSeen->Find(tagName(0xFF8104));
    ASSERT_NE(data, nullptr);
    // 5A, 9F44 and 57 as the card gave them; 9F36 is not known yet.
    EXPECT_EQ(hexOf(data->value), "5A085413330089600010" "9F440102" "5713" "5413330089600010D25122010000000000000F");
    EXPECT_EQ(hexOf(h.trace).find("444B") != std::string::npos, true);  // "DK" in the exchange trace
    // The terminal's floor limit is stored; the card's expiry date is not replaced.
    EXPECT_EQ(hexOf(h.dbValue(0x9F1B)), "00002710");
    EXPECT_EQ(hexOf(h.dbValue(0x5F24)), "251231");
    EXPECT_NE(h.state, Emv::WAIT_DET);

    // Nothing the terminal asked for is held: no DEK, authentication goes on.
    KernelHarness none;
    none.hold = h.hold;
    Tag* noneSeen = nullptr;
    none.terminal = [&](Tag* dek) {
        noneSeen = dek;
        return Tag::Create(tagname::DET, true);
    };
    none.startWithCard(contactProfile(), {{0xDF811E, hex("9F36")}});
    none.run();
    EXPECT_EQ(noneSeen, nullptr);
    EXPECT_NE(none.state, Emv::WAIT_DET);
    EXPECT_EQ(none.commandsWithIns(0xAE) + none.commandsWithIns(0x88), 1);  // authentication went on to its command
}

TEST(EmvReading, ThePanComesFromTrack2WhenTheCardHasNone) {
    struct Case {
        const char* track2;
        const char* pan;
    } cases[] = {
        {"5413330089600010D25122010000000000000F", "5413330089600010"},
        // An odd number of digits: the separator's byte ends the PAN with F.
        {"12345678901234 5D2512", "123456789012345F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track2);
        KernelHarness h;
        h.mainProcess = nullptr;
        h.startWithCard(contactProfile());
        h.database.SetTag(Tag::Create(tagName(0x57), hex(c.track2), true));
        h.database.SetTag(Tag::Create(tagName(0xDF811E), hex("5A"), true));
        h.emv.ctread_complete();
        h.run();
        ASSERT_EQ(h.deks.size(), 1u);
        EXPECT_EQ(hexOf(h.deks[0]->Find(tagName(0xFF8104))->value), std::string("5A08") + c.pan);
        EXPECT_EQ(h.db(0x5A), nullptr);  // sent, not stored
        // No answer from the terminal (its DEK answer was empty): reading completes.
        ASSERT_EQ(h.state, Emv::WAIT_DET);
        h.post(Tag::Create(tagname::TIMEOUT, true));
        h.run();
        EXPECT_NE(h.state, Emv::WAIT_DET);
    }
}

}  // namespace

// Mag-stripe mode: the mag-stripe record and its checks, the first write
// flag, the amount checks, COMPUTE CRYPTOGRAPHIC CHECKSUM and the outcomes
// of its answer, with the simulated mag-stripe card and phone.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "cardsim/bytes.h"
#include "mcl_harness.h"

using namespace mcl_test;

namespace {

constexpr int kDeclined = 2, kOnline = 3, kEndApplication = 4, kSelectNext = 5;

// What mag-stripe mode reads of a terminal's configuration: on-device
// cardholder verification supported, no relay resistance; limits 300.00,
// CVM required above 50.00; signature when a CVM is required.
const Objects kConfig = {
    {0xDF811B, hex("20")},         {0xDF8124, hex("000000030000")}, {0xDF8125, hex("000000030000")},
    {0xDF8126, hex("000000005000")}, {0xDF812C, hex("00")},         {0xDF811E, hex("10")},
    {0x9F6D, hex("0001")},         {0x9F1A, hex("0643")},
};

Objects purchase(const char* amount) {
    Objects o = {{0x9F03, hex("000000000000")}, {0x9A, hex("251214")}, {0x9F21, hex("101500")},
                 {0x9C, hex("00")},             {0x5F2A, hex("0643")}};
    if (amount != nullptr) o.push_back({0x9F02, hex(amount)});
    return o;
}

// The mag-stripe record of mastercard_mag_stripe.json, object by object.
std::map<std::uint32_t, std::string> cardRecord() {
    return {
        {0x9F6C, "0001"},
        {0x9F62, "00000000000E"},
        {0x9F63, "0000000007F0"},
        {0x56, "42353431333333303038393032303031315E544553542F434152445E343931323230313030303030303030303030303030"},
        {0x9F64, "03"},
        {0x9F65, "000E"},
        {0x9F66, "07F0"},
        {0x9F6B, "5413330089020011D49122010000000000000F"},
        {0x9F67, "03"},
    };
}

Bytes recordAnswer(const std::map<std::uint32_t, std::string>& objects) {
    Bytes value;
    for (const auto& o : objects) cardsim::append(value, cardsim::makeTlv(o.first, hex(o.second)));
    Bytes r = cardsim::makeTlv(0x70, value);
    r.push_back(0x90);
    r.push_back(0x00);
    return r;
}

std::uint8_t insOf(const Bytes& c) { return c.size() >= 2 ? c[1] : 0; }

// The last `n` decimal digits of a 2-byte number written as 6 digits.
std::string lastDigits(const Bytes& twoBytes, int n) {
    char six[8];
    std::snprintf(six, sizeof six, "%06u", unsigned((twoBytes.at(0) << 8) | twoBytes.at(1)));
    return std::string(six + 6 - n);
}

// Discretionary data the bit maps of both simulated profiles give: the
// counter's last 3 digits, the unpredictable number's last 4, the CVC3's
// last 3, then d; the digits before them stay as the card had them.
std::string dynamicDigits(const Bytes& atc, const Bytes& un, const Bytes& cvc3, int d) {
    const std::string unDigits = hexOf(un);
    return lastDigits(atc, 3) + unDigits.substr(4) + lastDigits(cvc3, 3) + char('0' + d);
}

// The failure counter lives for the process: every test starts at 0.
struct MclMagStripe : ::testing::Test {
    void SetUp() override { failed_ms_cntr = 0; }
};

struct MagStripe {
    explicit MagStripe(const std::string& profile = "mastercard_mag_stripe.json",
                       const std::function<void(cardsim::EmvProfile&)>& tweak = {}) {
        h.useCard(profile, tweak);
        h.mcl.sleeper = [this](int ms) { waits.push_back(ms); };
    }
    void pay(const char* amount = "000000001000", const Objects& config = kConfig) {
        h.start(h.makeAct(h.fciOfSelectedCard(), config, purchase(amount)));
        h.run();
    }
    // The same card tapped again, its FCI read afresh.
    void tapAgain(const char* amount) {
        h.mcl.reset();
        h.outs.clear();
        h.messages.clear();
        h.commands.clear();
        h.reselectCard();
        pay(amount);
    }

    int status() { return h.outValue(0xDF8129).at(0) >> 4; }
    int start() { return h.outValue(0xDF8129).at(1) >> 4; }
    int cvm() { return h.outValue(0xDF8129).at(3) >> 4; }
    std::uint8_t flags() { return h.outValue(0xDF8129).at(4); }
    Bytes errors() { return h.outDiscretionary(0xDF8115); }
    Bytes ui() { return h.outValue(0xDF8116); }
    Bytes inRecord(std::uint32_t name) {
        Tag* r = h.lastOut() != nullptr ? h.lastOut()->Find(tagName(0xFF8105)) : nullptr;
        Tag* t = r != nullptr ? r->Find(tagName(name)) : nullptr;
        return t != nullptr ? t->value : Bytes{};
    }
    int checksumCommands() {
        int n = 0;
        for (const Bytes& c : h.commands) n += insOf(c) == 0x2A;
        return n;
    }
    Bytes checksumData() {
        for (const Bytes& c : h.commands)
            if (insOf(c) == 0x2A && c.size() > 6) return Bytes(c.begin() + 5, c.end() - 1);
        return {};
    }

    KernelHarness h;
    std::vector<int> waits;
};

TEST_F(MclMagStripe, CardGoesOnlineWithTracksCarryingTheTransactionsDigits) {
    MagStripe m;
    m.pay();
    ASSERT_EQ(m.h.state, 0);
    ASSERT_EQ(m.h.outs.size(), 1u);
    EXPECT_EQ(m.status(), kOnline);
    EXPECT_EQ(m.cvm(), 0x0) << "NO CVM under the CVM limit";
    EXPECT_EQ(m.flags() & 0x28, 0x20) << "data record, no receipt";
    EXPECT_EQ(m.h.outValue(0xDF8116), Bytes{}) << "the message went out before";
    ASSERT_FALSE(m.h.messages.empty());
    EXPECT_EQ(hexOf(m.h.messages.back()->Find(tagname::UIRD)->value).substr(0, 10), "1E04000000");
    EXPECT_TRUE(m.waits.empty());

    // One READ RECORD, then the checksum over the default UDOL: 9F6A, of
    // which the card's bit maps leave 4 digits.
    ASSERT_EQ(m.h.commands.size(), 3u);
    EXPECT_EQ(hexOf(m.h.commands[1]), "00B2010C00");
    const Bytes un = m.checksumData();
    ASSERT_EQ(un.size(), 4u);
    EXPECT_EQ(hexOf(un).substr(0, 4), "0000");
    EXPECT_EQ(m.h.dbValue(0x9F6A), un);

    const Bytes atc = m.h.dbValue(0x9F36);
    EXPECT_EQ(hexOf(atc), "002A");
    const std::string track2 = hexOf(m.inRecord(0x9F6B));
    EXPECT_EQ(track2, "5413330089020011D4912201" "00" + dynamicDigits(atc, un, m.h.dbValue(0x9F61), 4) + "F");
    const Bytes t1 = m.inRecord(0x56);
    EXPECT_EQ(std::string(t1.begin(), t1.end()),
              "B5413330089020011^TEST/CARD^4912201" "000" + dynamicDigits(atc, un, m.h.dbValue(0x9F60), 4));
    EXPECT_EQ(hexOf(m.inRecord(0x9F39)), "91");
    EXPECT_EQ(hexOf(m.inRecord(0x9F6D)), "0001");
    EXPECT_EQ(hexOf(m.inRecord(0xDF0B)), "80A8524100B25241802A5241");
    EXPECT_EQ(hexOf(m.h.outDiscretionary(0xDF812B)), "0000000000000F");
    EXPECT_EQ(m.h.outDiscretionary(0xDF812A).size(), 14u);
    EXPECT_EQ(m.h.outDiscretionary(0x9F6B), Bytes{}) << "tracks only in the data record";
}

// Of a checksum answer only the counter, the two CVC3 and the interaction
// information are kept: other objects the card may send in 77 are not.
TEST_F(MclMagStripe, ChecksumAnswerKeepsOnlyItsOwnFourObjects) {
    KernelHarness h;
    h.start(h.makeAct(nullptr, {}, {}));
    const Bytes answer = hex("7724 9F3602002A 9F61020123 9F60020456 DF4B03000000 9F270180 9F26080102030405060708 9000");
    EXPECT_TRUE(h.mcl.parseAndStoreCccResponse(answer));
    EXPECT_EQ(hexOf(h.dbValue(0x9F36)), "002A");
    EXPECT_EQ(hexOf(h.dbValue(0x9F61)), "0123");
    EXPECT_EQ(hexOf(h.dbValue(0x9F60)), "0456");
    EXPECT_EQ(hexOf(h.dbValue(0xDF4B)), "000000");
    EXPECT_EQ(h.db(0x9F27), nullptr);
    EXPECT_EQ(h.db(0x9F26), nullptr);
}

// The checks of the mag-stripe record: each ends the transaction with END
// APPLICATION and its error code before any checksum is asked for.
TEST_F(MclMagStripe, RecordChecksEndBeforeTheChecksum) {
    struct Case {
        const char* what;
        std::function<void(std::map<std::uint32_t, std::string>&)> change;
        Bytes answer;  // instead of the record when not empty
        int l2;
        const char* labels;  // the steps' labels from the check of the objects read
        const char* ddTrack2 = "";  // DF812B the ending carries
    } cases[] = {
        {"track 2 missing", [](auto& r) { r.erase(0x9F6B); }, {}, 0x01, "S7.21"},
        {"NATC missing", [](auto& r) { r.erase(0x9F67); }, {}, 0x01, "S7.21"},
        {"NATC above the digits the map names", [](auto& r) { r[0x9F67] = "08"; }, {}, 0x06, "S7.22 S7.24"},
        {"NATC above the bits set, track 2 alone",
         [](auto& r) {
             for (std::uint32_t t : {0x56u, 0x9F62u, 0x9F63u, 0x9F64u}) r.erase(t);
             r[0x9F66] = "0007", r[0x9F67] = "04";
         },
         {}, 0x06, "S7.22 S7.24"},
        {"more than 8 unpredictable digits", [](auto& r) { r[0x9F66] = "FFFF", r[0x9F67] = "06"; }, {}, 0x06,
         "S7.22 S7.24"},
        {"more counter digits than a counter has", [](auto& r) { r[0x9F66] = "FFFF", r[0x9F67] = "0A"; }, {}, 0x06,
         "S7.22 S7.24"},
        {"track 1 counts disagree", [](auto& r) { r[0x9F64] = "02"; }, {}, 0x06, "S7.22 S7.24"},
        {"track 1 without its maps", [](auto& r) { r.erase(0x9F62); }, {}, 0x06, "S7.22 S7.24"},
        // The discretionary data are taken in the step that sets the digit count.
        {"track 2 without separator", [](auto& r) { r[0x9F6B] = "54133300890200114912201000000000000000"; }, {}, 0x06,
         "S7.22 S7.23"},
        {"track 1 without separators", [](auto& r) { r[0x56] = "42353431333333"; }, {}, 0x06, "S7.22 S7.23",
         "0000000000000F"},
        {"not a record template", nullptr, hex("7703820100" "9000"), 0x04, ""},
        {"record not found", nullptr, hex("6A83"), 0x03, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MagStripe m;
        auto record = cardRecord();
        if (c.change) c.change(record);
        const Bytes answer = c.answer.empty() ? recordAnswer(record) : c.answer;
        m.h.answer = [answer](const Bytes& capdu) {
            CardAnswer a;
            if (insOf(capdu) == 0xB2) a.rapdu = answer;
            return a;
        };
        kernel_test::DebugCapture capture;
        m.pay();
        EXPECT_EQ(stateLabels(capture.text(), "S7.2"), c.labels);
        ASSERT_EQ(m.h.outs.size(), 1u);
        EXPECT_EQ(m.status(), kEndApplication);
        EXPECT_EQ(m.errors().at(1), c.l2);
        EXPECT_EQ(m.errors().at(5), 0x1C);
        EXPECT_EQ(hexOf(m.ui()).substr(0, 10), "1C00000013");
        EXPECT_EQ(m.checksumCommands(), 0);
        EXPECT_EQ(hexOf(m.h.outDiscretionary(0xDF810C)), "02") << "the discretionary data, not the error alone";
        EXPECT_EQ(hexOf(m.h.outDiscretionary(0xDF812B)), c.ddTrack2);
        if (c.l2 == 0x03) {
            EXPECT_EQ(hexOf(m.errors()).substr(6, 4), "6A83");
        }
    }
}

// Five digits named, two of them for the counter: three unpredictable digits.
TEST_F(MclMagStripe, UnpredictableDigitsFollowTheTrack2Maps) {
    MagStripe m;
    auto record = cardRecord();
    for (std::uint32_t t : {0x56u, 0x9F62u, 0x9F63u, 0x9F64u}) record.erase(t);
    record[0x9F66] = "001F";
    record[0x9F67] = "02";
    const Bytes answer = recordAnswer(record);
    m.h.answer = [answer](const Bytes& capdu) {
        CardAnswer a;
        if (insOf(capdu) == 0xB2) a.rapdu = answer;
        return a;
    };
    m.pay();
    EXPECT_EQ(m.status(), kOnline);
    EXPECT_EQ(m.h.mcl.nUN, 3);
    // The harness's random bytes 15 16 17 18 are 353769240: its 3 last digits.
    EXPECT_EQ(hexOf(m.checksumData()), "00000240");
    EXPECT_EQ(m.inRecord(0x56), Bytes{});
}

// A record of an SFI from 11 up is read and never parsed.
TEST_F(MclMagStripe, RecordsOfHighFilesAreReadNotParsed) {
    MagStripe m("mastercard_mag_stripe.json", [](cardsim::EmvProfile& p) {
        auto& app = p.applications.at(0);
        app.afl = hex("5801010008010100");
        cardsim::EmvRecord high;
        high.sfi = 11;
        high.number = 1;
        high.encoded = hex("7003FFFFFF");
        app.records.push_back(high);
    });
    m.pay();
    EXPECT_EQ(m.status(), kOnline);
    EXPECT_EQ(hexOf(m.h.commands[1]), "00B2015C00");

    // SFI 10 is the highest file whose records are parsed: the card's only
    // mag-stripe record there still gives its tracks.
    MagStripe ten("mastercard_mag_stripe.json", [](cardsim::EmvProfile& p) {
        auto& app = p.applications.at(0);
        app.afl = hex("50010100");
        app.records.at(0).sfi = 10;
    });
    ten.pay();
    EXPECT_EQ(hexOf(ten.h.commands.at(1)), "00B2015400");
    EXPECT_EQ(ten.status(), kOnline);
}

TEST_F(MclMagStripe, FirstWriteFlagIsAwaitedWithATimeLimit) {
    {
        MagStripe m;
        m.h.terminal = [](Tag*) {
            Tag* det = Tag::Create(tagname::DET, true);
            det->Add(Tag::Create(tagName(0xDF8110), hex("01"), true));
            return det;
        };
        m.pay("000000001000", withChanges(kConfig, {{0xDF8110, {}}}));
        ASSERT_EQ(m.h.deks.size(), 1u);
        EXPECT_EQ(hexOf(m.h.deks[0]->Find(tagName(0xDF8106))->value), "DF8110");
        EXPECT_EQ(m.status(), kOnline) << "the flag came: the checksum follows";
    }
    // No answer within DF8127: the time-out ending.
    MagStripe m;
    m.pay("000000001000", withChanges(kConfig, {{0xDF8110, hex("00")}, {0xDF8127, hex("0032")}}));
    EXPECT_EQ(m.h.state, Mcl::S8_WAIT_MS_FIRST_WRITE_FLAG);
    m.h.run(2000);
    ASSERT_EQ(m.h.outs.size(), 1u);
    EXPECT_EQ(m.status(), kEndApplication);
    EXPECT_EQ(m.errors().at(2), 0x01) << "L3 time-out";
    EXPECT_EQ(m.checksumCommands(), 0);
}

TEST_F(MclMagStripe, AmountMissingOrAboveTheLimitEndsBeforeTheChecksum) {
    {
        MagStripe m;
        m.pay(nullptr);
        EXPECT_EQ(m.status(), kEndApplication);
        EXPECT_EQ(m.errors().at(2), 0x03) << "AMOUNT NOT PRESENT";
        EXPECT_EQ(m.checksumCommands(), 0);
    }
    MagStripe m;
    m.pay("000000030001");
    EXPECT_EQ(m.status(), kSelectNext);
    EXPECT_EQ(m.start(), 2) << "start C";
    EXPECT_EQ(m.h.outValue(0xDF8129).at(6), 0xFF) << "field off";
    EXPECT_EQ(m.errors().at(1), 0x05) << "MAX LIMIT EXCEEDED";
    EXPECT_EQ(m.checksumCommands(), 0);

    // An amount equal to the limit is not above it.
    MagStripe atLimit;
    atLimit.pay("000000030000");
    EXPECT_EQ(atLimit.status(), kOnline);
    EXPECT_EQ(atLimit.checksumCommands(), 1);

    // The start value of the field off byte is FF already: the ending
    // writes it whatever the byte held.
    MagStripe other;
    other.h.start(other.h.makeAct(other.h.fciOfSelectedCard(), kConfig, purchase("000000030001")));
    other.h.db(0xDF8129)->value.at(6) = 0x00;
    other.h.run();
    EXPECT_EQ(other.status(), kSelectNext);
    EXPECT_EQ(other.h.outValue(0xDF8129).at(6), 0xFF) << "field off";
}

TEST_F(MclMagStripe, RandomBytesOfAnotherCountEndTheTransaction) {
    MagStripe m;
    m.h.randomLengths = {-1, 3};  // 9F37 at the start, then the checksum's number
    m.pay();
    EXPECT_EQ(m.status(), kEndApplication);
    EXPECT_EQ(m.errors().at(1), 0x0F);
    EXPECT_EQ(m.checksumCommands(), 0);
}

// Above the CVM limit a card without on-device verification goes online
// with the CVM of the configuration and a receipt.
TEST_F(MclMagStripe, CvmFollowsTheConfigurationAboveAndBelowTheLimit) {
    struct Case {
        const char* amount;
        const char* noCvmRequired;  // DF812C
        int cvm;
        std::uint8_t receipt;
    } cases[] = {
        {"000000001000", "00", 0x0, 0x00},
        {"000000001000", "10", 0x1, 0x08},  // signature asked even under the limit
        {"000000006000", "00", 0x1, 0x08},  // DF811E: signature
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.amount) + " " + c.noCvmRequired);
        MagStripe m;
        m.pay(c.amount, withChanges(kConfig, {{0xDF812C, hex(c.noCvmRequired)}}));
        EXPECT_EQ(m.status(), kOnline);
        EXPECT_EQ(m.cvm(), c.cvm);
        EXPECT_EQ(m.flags() & 0x08, c.receipt);
    }
}

// Answers the kernel cannot use end after the back-off, whose wait grows
// with each failure in a row and returns to 300 ms after a good answer.
TEST_F(MclMagStripe, UnusableChecksumAnswersEndAfterAGrowingBackOff) {
    struct Case {
        const char* what;
        Bytes answer;
        int l1;
        int l2;
    } cases[] = {
        {"status bytes", hex("6985"), 0, 0x03},
        {"not template 77", hex("7005" "9F36020001" "9000"), 0, 0x04},
        {"no counter", hex("7705" "9F61020123" "9000"), 0, 0x01},
        {"track 1 without its CVC3", hex("770A" "9F61020123" "9F36020001" "9000"), 0, 0x01},
        {"card lost", {}, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MagStripe m;
        const Case cc = c;
        m.h.answer = [cc](const Bytes& capdu) {
            CardAnswer a;
            if (insOf(capdu) == 0x2A) {
                a.rapdu = cc.answer;
                a.l1Error = cc.l1;
            }
            return a;
        };
        const int before = failed_ms_cntr;
        m.pay();
        ASSERT_EQ(m.h.outs.size(), 1u);
        EXPECT_EQ(m.waits, std::vector<int>{300 << before});
        EXPECT_EQ(failed_ms_cntr, std::min(before + 1, 5));
        EXPECT_EQ(m.status(), kEndApplication);
        if (c.l1 != 0) {
            EXPECT_EQ(m.start(), 1);
            EXPECT_EQ(m.errors().at(0), c.l1);
            EXPECT_EQ(m.ui().at(0), 0x21);
        } else {
            EXPECT_EQ(m.errors().at(1), c.l2);
            EXPECT_EQ(hexOf(m.ui()).substr(0, 10), "1C00000013");
        }
    }
    EXPECT_EQ(failed_ms_cntr, 5);
    MagStripe good;
    failed_ms_cntr = 5;
    good.pay();
    EXPECT_EQ(good.status(), kOnline);
    EXPECT_EQ(failed_ms_cntr, 0);
    EXPECT_TRUE(good.waits.empty());
}

// A card answering without CVC3 declines, or points at the phone when its
// cardholder interaction information asks for that.
TEST_F(MclMagStripe, AnswerWithoutCvc3DeclinesOrPointsAtThePhone) {
    {
        MagStripe m("mastercard_mag_stripe.json", [](cardsim::EmvProfile& p) { p.applications[0].magStripe.cvc3 = false; });
        m.pay();
        EXPECT_EQ(m.status(), kDeclined);
        EXPECT_EQ(m.flags() & 0xA0, 0xA0);
        EXPECT_EQ(hexOf(m.ui()).substr(0, 10), "0700000013");
        EXPECT_EQ(m.waits, std::vector<int>{300});
        EXPECT_EQ(hexOf(m.inRecord(0x9F39)), "91");
        EXPECT_EQ(m.inRecord(0x9F6B), hex("5413330089020011D49122010000000000000F")) << "untouched";
    }
    MagStripe m("mastercard_mag_stripe.json", [](cardsim::EmvProfile& p) {
        p.applications[0].magStripe.cvc3 = false;
        p.applications[0].magStripe.pcii = hex("000100");
    });
    m.pay();
    EXPECT_EQ(m.status(), kEndApplication);
    EXPECT_EQ(m.start(), 1);
    EXPECT_EQ(m.flags() & 0x60, 0x60);
    EXPECT_EQ(hexOf(m.ui()).substr(0, 10), "2002000000") << "SEE PHONE";
    ASSERT_GE(m.h.messages.size(), 2u);
    // The message the phone shows keeps the hold time of the checksum's answer.
    EXPECT_EQ(hexOf(m.h.messages.back()->Find(tagname::UIRD)->value).substr(0, 10), "2000000000");
}

// A phone above the CVM limit: the first tap asks the cardholder to look at
// the phone, the second carries the verification done on it.
TEST_F(MclMagStripe, PhoneVerifiesItsHolderBetweenTwoTaps) {
    MagStripe m("mastercard_mag_stripe_phone.json");
    m.pay("000000006000");
    EXPECT_EQ(m.status(), kEndApplication);
    EXPECT_EQ(m.start(), 1);
    EXPECT_EQ(hexOf(m.ui()).substr(0, 10), "2002000000");
    ASSERT_FALSE(m.h.messages.empty());
    EXPECT_EQ(hexOf(m.h.messages.back()->Find(tagname::UIRD)->value).substr(0, 10), "2000000000");
    const Bytes udolData = m.checksumData();
    ASSERT_EQ(udolData.size(), 5u) << "9F6A and the mobile support indicator";
    EXPECT_EQ(udolData[4] & 0x02, 0x02) << "verification asked for";

    m.tapAgain("000000006000");
    ASSERT_EQ(m.h.outs.size(), 1u);
    EXPECT_EQ(m.status(), kOnline);
    EXPECT_EQ(m.cvm(), 0x3) << "CONFIRMATION CODE VERIFIED";
    EXPECT_EQ(m.flags() & 0x28, 0x28) << "data record and receipt";
    EXPECT_EQ(failed_ms_cntr, 0);
    const std::string track2 = hexOf(m.inRecord(0x9F6B));
    EXPECT_EQ(track2.substr(36, 2), "9F") << "the last digit is nUN + 5";
    // Under the limit nobody is asked to verify: NO CVM, last digit nUN.
    m.tapAgain("000000001000");
    EXPECT_EQ(m.status(), kOnline);
    EXPECT_EQ(m.cvm(), 0x0);
    EXPECT_EQ(hexOf(m.inRecord(0x9F6B)).substr(36, 2), "4F");
}

// A phone path answer that cannot be trusted: no interaction information,
// or no verification although the amount needs one.
TEST_F(MclMagStripe, PhoneAnswerWithoutItsVerificationIsRefused) {
    struct Case {
        const char* what;
        const char* pcii;
        const char* amount;
        int l2;
    } cases[] = {
        {"no interaction information", "", "000000001000", 0x01},
        {"not verified above the CVM limit", "000000", "000000006000", 0x06},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failed_ms_cntr = 0;
        MagStripe m("mastercard_mag_stripe_phone.json", [&c](cardsim::EmvProfile& p) {
            p.applications[0].magStripe.onDeviceCvm = false;
            p.applications[0].magStripe.pcii = hex(c.pcii);
        });
        m.pay(c.amount);
        EXPECT_EQ(m.status(), kEndApplication);
        EXPECT_EQ(m.errors().at(1), c.l2);
        EXPECT_EQ(m.waits, std::vector<int>{300});
    }
}

}  // namespace

// A host program pays with simulated Mastercard cards through the facade:
// init, configuration from the shipped XML files and the test PKI's CA keys,
// then payments that end approved offline with CDA, online, declined, on the
// other interface, and after a card torn away and presented again.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>
#include <cardsim/emv_card.h>
#include <cardsim/scenario.h>
#include <kernel_core/logging.h>
#include <kernel_core/tag.h>
#include <kernel_mastercard/mcl.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"
#include "kernel_entry/entry_api.h"

#include "facade_test_host.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

using namespace facade_test;

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class FacadeMastercard : public HostTest {
protected:
    static void present(const std::string& scenario) { presentScenario(scenario); }
    // A scenario of one card whose profile is the given JSON text.
    static void presentProfile(const std::string& profile) {
        const std::string doc = "{\"cards\": [{\"type\": \"emv\", \"profile\": " + profile +
                                "}], \"ins_delay_us\": {\"EA\": 3000}}";
        presentScenario(cardsim::loadScenario(doc, sourcePath("share/cardsim"), cardsim::diskFiles()));
    }

    // The simulated card in the field.
    static std::shared_ptr<cardsim::EmvCard> card() {
        return std::dynamic_pointer_cast<cardsim::EmvCard>(bkr::contactlessField().cards().at(0));
    }
};

}  // namespace

TEST_F(FacadeMastercard, EachCardDecisionReachesTheHostAsItsFinalOutcome) {
    // The first payment after init comes first: it must find the amount too.
    const std::string shipped = readFile("share/mps/emv_config.xml");
    // A terminal that also reads contact chips (card data input capability).
    const std::string withContacts =
        replaced(shipped, "<tag name=\"DF8117\">00</tag>", "<tag name=\"DF8117\">20</tag>");
    struct Case {
        const char* scenario;
        bool contacts;
        int status;
        const char* cid;
        int online;
    } cases[] = {
        {"scenario_mastercard.json", false, 1, "40", 0},                 // APPROVED offline with CDA
        {"scenario_mastercard_online.json", false, 3, "80", 1},          // ONLINE REQUEST, authorised by the host
        {"scenario_mastercard_other_interface.json", false, 2, "00", 0}, // DECLINED: no contact reader
        {"scenario_mastercard_declined.json", true, 2, "00", 0},         // DECLINED: a phone has no contact chip
        {"scenario_mastercard_other_interface.json", true, 6, "00", 0},  // TRY ANOTHER INTERFACE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.contacts ? " with contacts" : ""));
        configureContactless(c.contacts ? withContacts : shipped);
        onlineRequests = 0;
        present(c.scenario);
        const Outcome o = pay();
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        // The final outcome: DF8129, then the data record, then the discretionary data.
        EXPECT_EQ(KernelApi::getTag("DF8129", o.all), Bytes(o.all.begin(), o.all.begin() + 12));
        EXPECT_EQ(KernelApi::getTag("FF8105", o.all).size() + KernelApi::getTag("FF8106", o.all).size() + 12,
                  o.all.size());
        EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
        EXPECT_EQ(o.inRecord("9F26").size(), 8u);
        EXPECT_EQ(o.inRecord("9F02"), hex("000000000100"));
        EXPECT_EQ(o.inRecord("5A"), hex("5413330089010011"));
        EXPECT_EQ(o.inDiscretionary("DF8115"), hex("0000000000FF"));
        EXPECT_EQ(onlineRequests.load(), c.online);
        // The host's answer code travels with the data record of an online request.
        EXPECT_EQ(o.inRecord("8A"), c.online ? hex("3030") : Bytes{});
        EXPECT_EQ(commandsWith(0xAE), 1);
        const Bytes tvr = o.inRecord("95");
        ASSERT_EQ(tvr.size(), 5u);
        EXPECT_EQ(tvr[0] & 0x04, 0) << "CDA did not fail";
    }
    configureContactless(shipped);
}

// Torn away during GET PROCESSING OPTIONS: TRY AGAIN, start B; the card
// presented again is paid.
TEST_F(FacadeMastercard, TornCardGivesTryAgainAndIsPaidWhenPresentedAgain) {
    present("scenario_mastercard.json");
    cardsim::Field& field = bkr::contactlessField();
    const auto card = field.cards().at(0);
    field.tearAtIns(0xA8);
    const Outcome torn = pay();
    ASSERT_EQ(torn.ops.size(), 8u) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.status(), 7) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.start(), 1);
    EXPECT_TRUE(field.cards().empty());

    ASSERT_TRUE(field.insert(card));
    const Outcome again = pay();
    EXPECT_EQ(again.status(), 1) << KernelApi::hexToString(again.all);
    EXPECT_EQ(again.inRecord("9F27"), hex("40"));
}

// With a torn log in the configuration, a card torn away during GENERATE AC
// is recovered on its next tap with RECOVER AC: no second cryptogram.
TEST_F(FacadeMastercard, CardTornAtGenerateAcIsRecoveredOnItsNextTap) {
    std::string xml = readFile("share/mps/emv_config.xml");
    xml = replaced(xml, "<tag name=\"DF811D\">00</tag>", "<tag name=\"DF811D\">01</tag>");
    xml = replaced(xml, "<tag name=\"DF811C\">0000</tag>", "<tag name=\"DF811C\">012C</tag>");
    configureContactless(xml);

    present("scenario_mastercard_torn.json");
    cardsim::Field& field = bkr::contactlessField();
    const auto card = field.cards().at(0);
    const Outcome torn = pay();
    ASSERT_EQ(torn.ops.size(), 8u) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.status(), 4) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.start(), 1);
    EXPECT_EQ(commandsWith(0xAE), 1);

    field.clearEvents();
    ASSERT_TRUE(field.insert(card));
    const Outcome again = pay();
    EXPECT_EQ(again.status(), 1) << KernelApi::hexToString(again.all);
    EXPECT_EQ(commandsWith(0xD0), 1) << "RECOVER AC";
    EXPECT_EQ(commandsWith(0xAE), 0);
    EXPECT_EQ(again.inRecord("9F27"), hex("40"));

    configureContactless(readFile("share/mps/emv_config.xml"));
}

// A phone that asks the cardholder to look at it gets the message of the
// phone message table: END APPLICATION, to be tapped again.
TEST_F(FacadeMastercard, PhoneAskingForItGetsTheSeePhoneMessage) {
    const std::string profile = replaced(readFile("share/cardsim/mastercard_aac_phone.json"),
                                         "\"generate_ac\": { \"decision\": \"aac\", \"format\": 2 }",
                                         "\"generate_ac\": { \"decision\": \"aac\", \"format\": 2, "
                                         "\"extra\": { \"DF4B\": \"000100\" } }");
    presentProfile(profile);
    const Outcome o = pay();
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 4);
    EXPECT_EQ(o.start(), 1);
    EXPECT_TRUE(MessageLog::shown(0x20)) << "SEE PHONE";
}

// Debug output on, as the terminal's log-level file sets it: a payment with
// online PIN, one in mag-stripe mode and one with a card whose PDOL and CDOL1
// ask for its PAN and track 2 write neither the card number, nor the tracks,
// nor the PIN block anywhere: the kernel stack's logger, the facade's, or the
// standard streams.
TEST_F(FacadeMastercard, DebugOutputShowsNoCardholderData) {
    std::ostringstream lines;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    auto capture = std::make_shared<spdlog::logger>("capture", sink);
    capture->set_pattern("%v");
    const auto previous = std::atomic_load(&syslog_logger);
    std::atomic_store(&syslog_logger, capture);
    set_log_level(1);
    ASSERT_TRUE(SpdDebugEnabled);
    auto facadeLog = spdlog::get("kernel_api");
    if (facadeLog) facadeLog->sinks().push_back(sink);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    present("scenario_mastercard_online.json");
    const Outcome o = pay("000000060000");  // above the CVM limit: online PIN
    present("scenario_mastercard_mag_stripe.json");
    const Outcome magStripe = pay();
    std::string profile = replaced(readFile("share/cardsim/mastercard_cda.json"), "\"9F38\": \"9F1A02\"",
                                   "\"9F38\": \"9F1A025A085713\"");
    presentProfile(replaced(profile, "9F7C14\"", "9F7C145A085713\""));
    const Outcome askingForCardData = pay();
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    set_log_level(6);
    std::atomic_store(&syslog_logger, previous);
    if (facadeLog) facadeLog->sinks().pop_back();
    out += lines.str();

    EXPECT_EQ(o.status(), 3) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.inDiscretionary("D0"), hex(kPinBlock)) << "the PIN block went to the host";
    EXPECT_EQ(magStripe.status(), 3);
    EXPECT_EQ(askingForCardData.status(), 1) << KernelApi::hexToString(askingForCardData.all);
    EXPECT_FALSE(magStripe.inRecord("9F6B").empty()) << "the tracks went to the host";
    EXPECT_NE(out.find("kernel response = "), std::string::npos) << "the outcome was dumped";
    // Hex digits only, so dumps in any case and spacing are searched alike;
    // the offsets that start each line of a long hex dump are left out.
    std::string digits;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        if (c == '\n' && i + 6 < out.size() && out.compare(i + 5, 2, ": ") == 0 &&
            std::all_of(out.begin() + long(i) + 1, out.begin() + long(i) + 5,
                        [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; })) {
            i += 6;
        } else if (std::isxdigit(c)) {
            digits.push_back(char(std::toupper(c)));
        } else if (c != ' ') {
            digits.push_back('|');
        }
    }
    // The card numbers as BCD or as digits, and the Track 1 PAN as ASCII.
    for (const char* secret : {"5413330089010011", "5413330089020011", "35343133333330303839303230303131", kPinBlock,
                               "D49122010000000000000"}) {
        EXPECT_EQ(digits.find(secret), std::string::npos) << secret;
    }
}

// Mag-stripe mode: the card's tracks carry the counter, the unpredictable
// number the kernel sent and the card's CVC3, and the host authorises them.
TEST_F(FacadeMastercard, MagStripeCardGoesOnlineWithItsTracks) {
    failed_ms_cntr = 0;
    present("scenario_mastercard_mag_stripe.json");
    const Outcome o = pay();
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 3);
    EXPECT_EQ(onlineRequests.load(), 1);
    EXPECT_EQ(commandsWith(0x2A), 1);
    EXPECT_EQ(commandsWith(0xAE), 0) << "no cryptogram in mag-stripe mode";
    EXPECT_EQ(o.inRecord("9F39"), hex("91"));

    // Track 2: PAN, separator, expiry, service code, then the discretionary
    // data: 2 digits kept, the counter's last 3, the number's last 4, 3 of
    // the CVC3 and the number of unpredictable digits.
    const std::string track2 = KernelApi::hexToString(o.inRecord("9F6B"));
    const std::string un = KernelApi::hexToString(card()->lastChecksumData());
    ASSERT_EQ(un.size(), 8u);
    EXPECT_EQ(un.substr(0, 4), "0000");
    char atc[8];
    std::snprintf(atc, sizeof atc, "%06u", unsigned(card()->atc()));
    ASSERT_EQ(track2.size(), 38u) << track2;
    EXPECT_EQ(track2.substr(0, 26), "5413330089020011d491220100");
    EXPECT_EQ(track2.substr(26, 3), std::string(atc + 3));
    EXPECT_EQ(track2.substr(29, 4), un.substr(4));
    EXPECT_EQ(track2.substr(36), "4f");
    const Bytes t1 = o.inRecord("56");
    const std::string track1(t1.begin(), t1.end());
    ASSERT_EQ(track1.size(), 49u) << track1;
    EXPECT_EQ(track1.substr(0, 38), "B5413330089020011^TEST/CARD^4912201000");
    EXPECT_EQ(track1.substr(38, 3), std::string(atc + 3));
    EXPECT_EQ(track1.substr(41, 4), un.substr(4));
    EXPECT_EQ(track1.back(), '4');
    EXPECT_EQ(failed_ms_cntr, 0);
}

// A phone above the CVM limit: the first tap asks its holder to look at the
// phone; tapped again, it goes online with the verification done on it.
TEST_F(FacadeMastercard, MagStripePhoneVerifiesItsHolderBetweenTwoTaps) {
    failed_ms_cntr = 0;
    present("scenario_mastercard_mag_stripe_phone.json");
    const Outcome first = pay("000000060000");
    ASSERT_EQ(first.ops.size(), 8u) << KernelApi::hexToString(first.all);
    EXPECT_EQ(first.status(), 4);
    EXPECT_EQ(first.start(), 1);
    EXPECT_TRUE(MessageLog::shown(0x20)) << "SEE PHONE";
    EXPECT_EQ(onlineRequests.load(), 0);

    const Outcome second = pay("000000060000");
    ASSERT_EQ(second.ops.size(), 8u) << KernelApi::hexToString(second.all);
    EXPECT_EQ(second.status(), 3);
    EXPECT_EQ(second.ops[3] >> 4, 3) << "CONFIRMATION CODE VERIFIED";
    EXPECT_EQ(onlineRequests.load(), 1);
    EXPECT_EQ(KernelApi::hexToString(second.inRecord("9F6B")).substr(36), "9f") << "last digit nUN + 5";
}

// Endings of mag-stripe mode the host sees: an amount above the contactless
// limit asks for no checksum; a card without CVC3 declines and a card lost
// during the checksum asks for another tap, both after the back-off wait.
TEST_F(FacadeMastercard, MagStripeEndingsReachTheHost) {
    const std::string decliningCard =
        replaced(readFile("share/cardsim/mastercard_mag_stripe.json"), "\"cvc3\": true", "\"cvc3\": false");
    struct Case {
        const char* what;
        const char* amount;
        bool declining;
        bool tear;
        int status;
        int start;
        bool backOff;
        int checksums;
    } cases[] = {
        {"above the contactless limit", "000000300001", false, false, 4, 0xF, false, 0},
        {"no CVC3", "000000000100", true, false, 2, 0xF, true, 1},
        {"lost during the checksum", "000000000100", false, true, 4, 1, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        failed_ms_cntr = 0;
        if (c.declining) {
            presentProfile(decliningCard);
        } else {
            present("scenario_mastercard_mag_stripe.json");
        }
        if (c.tear) bkr::contactlessField().tearAtIns(0x2A);
        const auto began = std::chrono::steady_clock::now();
        const Outcome o = pay(c.amount);
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.start(), c.start);
        EXPECT_EQ(onlineRequests.load(), 0);
        EXPECT_EQ(failed_ms_cntr, c.backOff ? 1 : 0);
        if (c.backOff) {
            EXPECT_GE(took, std::chrono::milliseconds(300));
        }
        EXPECT_EQ(commandsWith(0x2A), c.checksums);
    }
}

// A host that assembles its configuration from the older in-memory layout,
// with the Mastercard objects under their older names, pays as one
// configured from the shipped XML.
TEST_F(FacadeMastercard, ConfigurationAssembledFromTheOlderLayoutPays) {
    const std::string shipped = readFile("share/mps/emv_config.xml");
    const Bytes xmlTree = KernelApi::parseEmvContactlessConfig(shipped);
    Tag* tree = Tag::CreateFromTLV(xmlTree.data(), std::uint32_t(xmlTree.size()), false);
    ASSERT_NE(tree, nullptr);
    const std::string kFF0E("\xFF\x0E", 2), kFF0F("\xFF\x0F", 2), kFF0C("\xFF\x0C", 2);
    Tag* purchase = nullptr;
    auto range = tree->Find(kFF0E)->children.equal_range(kFF0F);
    for (auto it = range.first; it != range.second; ++it) {
        Tag* r = it->second;
        if (r->Find("\x9F\x2A")->value == hex("02") && r->Find("\x9C")->value == hex("00")) purchase = r;
    }
    ASSERT_NE(purchase, nullptr);
    const Bytes aid = purchase->Find("\x9F\x06")->value;
    const Bytes shippedRecord = purchase->GetTLV();

    auto tlv = [](Bytes name, const Bytes& value) {
        if (value.size() > 0xFF) name.insert(name.end(), {0x82, std::uint8_t(value.size() >> 8)});
        else if (value.size() > 0x7F) name.push_back(0x81);
        name.push_back(std::uint8_t(value.size()));
        name.insert(name.end(), value.begin(), value.end());
        return name;
    };
    // The kernel objects under their older names (DF81xx as DFxx, DF811F as
    // DF03); the hold time has no older name and stays out.
    Bytes objects;
    for (auto& kv : purchase->Find(kFF0C)->children) {
        Bytes name(kv.first.begin(), kv.first.end());
        if (name == hex("DF8130")) continue;
        if (name == hex("DF811F")) name = hex("DF03");
        else if (name.size() == 3 && name[0] == 0xDF && name[1] == 0x81 && name[2] >= 0x17 && name[2] <= 0x26)
            name = {0xDF, name[2]};
        objects = cat(objects, kv.second->IsConstructed() ? tlv(name, kv.second->GetTLV()) : tlv(name, kv.second->value));
    }
    delete tree;
    Bytes buffer(21, 0);
    buffer[0] = 0xA0;
    const Bytes body = cat(tlv(hex("DF0E"), hex("020100")), tlv(hex("DF0F"), objects));
    buffer = cat(buffer, tlv(hex("E1"), body));
    Bytes processing(11 + 571, 0);
    std::copy(aid.begin(), aid.end(), processing.begin() + 11 + 6);
    processing[11 + 22] = std::uint8_t(aid.size());
    Bytes supported(19, 0);
    supported[0] = 1;
    supported[1] = 2;
    std::copy(aid.begin(), aid.end(), supported.begin() + 2);
    supported[18] = std::uint8_t(aid.size());
    const Bytes combinations = hex("01 020100");
    ASSERT_EQ(AssembleTestConfigurationContactless(
                  processing.data(), processing.data() + processing.size(), buffer.data(),
                  buffer.data() + buffer.size(), supported.data(), supported.data() + supported.size(),
                  combinations.data(), combinations.data() + combinations.size(), nullptr, nullptr, nullptr, nullptr,
                  nullptr, nullptr, 1),
              1);

    // The assembled kernel objects are the shipped ones but for the hold
    // time; the record names the same combination.
    Tag* assembled = conf_contactless->Find(kFF0E)->Find(kFF0F);
    ASSERT_NE(assembled, nullptr);
    Tag* shippedCopy = Tag::CreateFromTLV(shippedRecord.data(), std::uint32_t(shippedRecord.size()), false);
    for (const char* name : {"\x9C", "\x9F\x06", "\x9F\x36", "\x9F\x2A"})
        EXPECT_EQ(assembled->Find(name)->value, shippedCopy->Find(name)->value);
    Tag* shippedObjects = shippedCopy->Find(kFF0C);
    const Bytes assembledObjects = assembled->Find(kFF0C)->GetTLV();
    EXPECT_EQ(crt_compare_tags(tlv(hex("FF76"), shippedObjects->GetTLV()), assembledObjects, {}), 0);
    Tag* hold = shippedObjects->Find("\xDF\x81\x30");
    ASSERT_NE(hold, nullptr);
    shippedObjects->Remove("\xDF\x81\x30");  // leaves the child to its owner
    delete hold;
    EXPECT_EQ(crt_compare_tags(tlv(hex("FF76"), shippedObjects->GetTLV()), assembledObjects, {}), 1);
    delete shippedCopy;

    present("scenario_mastercard.json");
    const Outcome o = pay();
    EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.inRecord("9F27"), hex("40"));
    EXPECT_EQ(o.inRecord("5A"), hex("5413330089010011"));
    configureContactless(shipped);
}

// The built-in reader over the real kernel stack (facade, entry point,
// Mastercard kernel) against the simulated Mastercard card of the contactless
// stand-in, set up from the shipped configuration files as on a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include <boost/filesystem.hpp>

#include "bkr_contactless_l1.h"
#include "bkr_contactless_l1_control.h"
#include "cardsim/scenario.h"
#include "debug_capture.h"
#include "zu/reader/construct_reader.h"

using Bytes = std::vector<std::uint8_t>;
namespace fs = boost::filesystem;

namespace {

fs::path source(const std::string& relative) { return fs::path(std::getenv("ZU_SOURCE_DIR")) / relative; }

std::string fileText(const fs::path& path) {
    std::ifstream in(path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Top-level BER-TLV objects of a flat list, in order; empty when the list
// is malformed.
std::vector<std::pair<std::uint32_t, Bytes>> topLevel(const Bytes& tlv) {
    std::vector<std::pair<std::uint32_t, Bytes>> objects;
    std::size_t i = 0;
    while (i < tlv.size()) {
        std::uint32_t tag = tlv[i++];
        if ((tag & 0x1F) == 0x1F) {
            do {
                if (i >= tlv.size()) return {};
                tag = (tag << 8) | tlv[i];
            } while (tlv[i++] & 0x80);
        }
        if (i >= tlv.size()) return {};
        std::size_t length = tlv[i++];
        if (length & 0x80) {
            const std::size_t n = length & 0x7F;
            length = 0;
            for (std::size_t k = 0; k < n; ++k) {
                if (i >= tlv.size()) return {};
                length = (length << 8) | tlv[i++];
            }
        }
        if (length > tlv.size() - i) return {};
        objects.emplace_back(tag, Bytes(tlv.begin() + std::ptrdiff_t(i), tlv.begin() + std::ptrdiff_t(i + length)));
        i += length;
    }
    return objects;
}

std::vector<std::uint32_t> topLevelTags(const Bytes& tlv) {
    std::vector<std::uint32_t> tags;
    for (const auto& o : topLevel(tlv)) tags.push_back(o.first);
    return tags;
}

const Bytes kAmountOther = {0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0};

// Amount 1.00 RUB, purchase, with date and time.
const Bytes kRequest = {0x9F, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x9F, 0x03, 0x06, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x06, 0x43, 0x9A, 0x03, 0x26, 0x12,
                        0x14, 0x9F, 0x21, 0x03, 0x12, 0x00, 0x00};

// Runs in a fresh working folder holding the reader's "mps/" files.
struct KernelPayment : ::testing::Test {
    cardsim::Field& field = bkr::contactlessField();
    fs::path oldDir, dir;

    void SetUp() override {
        oldDir = fs::current_path();
        dir = fs::temp_directory_path() / fs::unique_path("reader-kernel-%%%%%%%%");
        fs::create_directories(dir / "mps");
        fs::current_path(dir);
        field.resetAll();
    }
    void TearDown() override {
        field.resetAll();
        fs::current_path(oldDir);
        fs::remove_all(dir);
    }
    void installShippedFiles() {
        // The CA keys of the simulated cards; the terminal's contactless configuration.
        fs::copy_file(source("share/cardsim/public_keys.xml"), dir / "mps/public_keys.xml");
        fs::copy_file(source("share/mps/emv_config.xml"), dir / "mps/emv_config.xml");
    }
    int commandsWith(std::uint8_t ins) const {
        int n = 0;
        for (const auto& e : field.events())
            if (e.what == "apdu" && e.value == ins) ++n;
        return n;
    }
    void present(const std::string& scenario) {
        cardsim::applyScenario(field, cardsim::loadScenarioFile(source("share/cardsim/" + scenario).string()));
        field.setProbeInterval(std::chrono::milliseconds(1));
    }
};

// The value of a tag in a flat TLV list, or empty.
Bytes valueOf(const Bytes& tlv, std::uint32_t wanted) {
    for (const auto& o : topLevel(tlv))
        if (o.first == wanted) return o.second;
    return {};
}

TEST_F(KernelPayment, ConfigurationThatDoesNotParseFailsInit) {
    std::ofstream(dir / "mps/public_keys.xml") << "<keys/>";
    std::ofstream(dir / "mps/emv_config.xml") << "<config/>";
    auto reader = reader::constructReader(0, false, nullptr);
    EXPECT_EQ(reader->mpsInit(""), 100);
    EXPECT_EQ(reader->makeMpsTransaction(kRequest), std::make_tuple(100, 127, Bytes{}));
}

// Each card's decision reaches the host as the reader's EMV status, with the
// data record and the discretionary data flattened into the response and
// the zero amount other last.
TEST_F(KernelPayment, MastercardDecisionsGiveTheirEmvStatus) {
    installShippedFiles();
    const std::string shipped = fileText(dir / "mps/emv_config.xml");
    // The same terminal reading contact chips too (card data input capability).
    std::string withContacts = shipped;
    const std::string dataInput = "<tag name=\"DF8117\">00</tag>";
    ASSERT_NE(withContacts.find(dataInput), std::string::npos);
    withContacts.replace(withContacts.find(dataInput), dataInput.size(), "<tag name=\"DF8117\">20</tag>");

    auto reader = reader::constructReader(0, false, nullptr);
    struct Case {
        const char* scenario;
        bool contacts;
        int emvStatus;
        Bytes cid;
        Bytes arc;  // the host's answer code, for an online request
    } cases[] = {
        {"scenario_mastercard.json", false, 0, {0x40}, {}},
        {"scenario_mastercard_online.json", false, 107, {0x80}, {0x30, 0x30}},
        {"scenario_mastercard_declined.json", false, 106, {0x00}, {}},
        {"scenario_mastercard_other_interface.json", true, 116, {0x00}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        std::ofstream((dir / "mps/emv_config.xml").string(), std::ios::trunc) << (c.contacts ? withContacts : shipped);
        ASSERT_EQ(reader->mpsInit("terminal"), 1);
        field.resetAll();
        present(c.scenario);
        const auto result = reader->makeMpsTransaction(kRequest);
        const Bytes& response = std::get<2>(result);
        EXPECT_EQ(std::get<0>(result), 1);
        EXPECT_EQ(std::get<1>(result), c.emvStatus);
        EXPECT_EQ(commandsWith(0xAE), 1) << "one GENERATE AC, one attempt";
        const auto tags = topLevelTags(response);
        ASSERT_FALSE(tags.empty()) << "the response is a flat TLV list";
        EXPECT_EQ(tags.back(), 0x9F03u);
        EXPECT_EQ(Bytes(response.end() - kAmountOther.size(), response.end()), kAmountOther);
        EXPECT_EQ(valueOf(response, 0x9F27), c.cid);
        EXPECT_EQ(valueOf(response, 0x9F26).size(), 8u);
        EXPECT_EQ(valueOf(response, 0x9F02), (Bytes{0, 0, 0, 0, 0x01, 0x00}));
        EXPECT_EQ(valueOf(response, 0xDF8115), (Bytes{0, 0, 0, 0, 0, 0xFF}));
        EXPECT_EQ(valueOf(response, 0x8A), c.arc);
        EXPECT_EQ(std::find(tags.begin(), tags.end(), 0xDF8129u), tags.end()) << "no outcome parameter set";
    }
}

#if defined(ZU_WITH_UNIONPAY)
// The UnionPay kernel's decisions through the reader: offline approval after
// fast DDA, the quick path's online request the reader authorises itself,
// the quick path's decline; and a card that does not answer GET PROCESSING
// OPTIONS, paid on the reader's second attempt.
TEST_F(KernelPayment, UnionPayDecisionsGiveTheirEmvStatus) {
    installShippedFiles();
    auto reader = reader::constructReader(0, false, nullptr);
    ASSERT_EQ(reader->mpsInit("terminal"), 1);
    struct Case {
        const char* scenario;
        int lostAt;  // the exchange the card does not answer; 0: none
        int emvStatus;
        Bytes cid;
        int gpo;     // GET PROCESSING OPTIONS commands
        int records;
    } cases[] = {
        {"scenario_unionpay.json", 0, 0, {0x40}, 1, 4},
        {"scenario_unionpay_online.json", 0, 0, {0x80}, 1, 0},
        {"scenario_unionpay_declined.json", 0, 106, {}, 1, 0},
        {"scenario_unionpay.json", 3, 0, {0x40}, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.lostAt ? " lost once" : ""));
        field.resetAll();
        present(c.scenario);
        if (c.lostAt) field.injectFault(cardsim::Fault::timeOut(), c.lostAt);
        const auto result = reader->makeMpsTransaction(kRequest);
        const Bytes& response = std::get<2>(result);
        EXPECT_EQ(std::get<0>(result), 1);
        EXPECT_EQ(std::get<1>(result), c.emvStatus);
        EXPECT_EQ(valueOf(response, 0x9F27), c.cid);
        EXPECT_EQ(commandsWith(0xA8), c.gpo);
        EXPECT_EQ(commandsWith(0xB2), c.records);
    }
}
#endif

// The card does not answer GET PROCESSING OPTIONS: the kernel says TRY AGAIN
// and the reader pays a second time at once, with the card still there.
TEST_F(KernelPayment, TryAgainIsPaidOnTheReadersSecondAttempt) {
    installShippedFiles();
    auto reader = reader::constructReader(0, false, nullptr);
    ASSERT_EQ(reader->mpsInit("terminal"), 1);
    present("scenario_mastercard.json");
    field.clearEvents();
    // SELECT PPSE, SELECT of the application, then GET PROCESSING OPTIONS.
    field.injectFault(cardsim::Fault::timeOut(), 3);

    const auto result = reader->makeMpsTransaction(kRequest);
    EXPECT_EQ(std::get<0>(result), 1);
    EXPECT_EQ(std::get<1>(result), 0) << "approved on the second attempt";
    EXPECT_EQ(commandsWith(0xA4), 4) << "two selections";
    EXPECT_EQ(commandsWith(0xAE), 1);
    EXPECT_EQ(valueOf(std::get<2>(result), 0x9F27), Bytes{0x40});
}

// Mag-stripe mode through the reader: the card's tracks, carrying this
// transaction's digits, come back with the online request.
TEST_F(KernelPayment, MastercardMagStripeGoesOnlineWithItsTracks) {
    installShippedFiles();
    auto reader = reader::constructReader(0, false, nullptr);
    ASSERT_EQ(reader->mpsInit("terminal"), 1);
    present("scenario_mastercard_mag_stripe.json");
    const auto result = reader->makeMpsTransaction(kRequest);
    const Bytes& response = std::get<2>(result);
    EXPECT_EQ(std::get<0>(result), 1);
    EXPECT_EQ(std::get<1>(result), 107);
    EXPECT_EQ(commandsWith(0x2A), 1);
    EXPECT_EQ(commandsWith(0xAE), 0);
    EXPECT_EQ(valueOf(response, 0x9F39), Bytes{0x91});
    const Bytes track2 = valueOf(response, 0x9F6B);
    ASSERT_EQ(track2.size(), 19u);
    EXPECT_EQ(Bytes(track2.begin(), track2.begin() + 12),
              (Bytes{0x54, 0x13, 0x33, 0x00, 0x89, 0x02, 0x00, 0x11, 0xD4, 0x91, 0x22, 0x01}));
    EXPECT_EQ(track2.back(), 0x4F) << "last digit: the number of unpredictable digits";
    EXPECT_EQ(valueOf(response, 0x56).size(), 49u);
}

// A phone above the CVM limit asks its holder to look at it: the host gets
// END APPLICATION and pays again; the second tap goes online.
TEST_F(KernelPayment, MastercardMagStripePhoneIsPaidOnItsSecondTap) {
    installShippedFiles();
    auto reader = reader::constructReader(0, false, nullptr);
    ASSERT_EQ(reader->mpsInit("terminal"), 1);
    present("scenario_mastercard_mag_stripe_phone.json");
    Bytes request = kRequest;
    request[6] = 0x06;  // 600.00: above the CVM limit
    request[7] = 0x00;
    const auto first = reader->makeMpsTransaction(request);
    EXPECT_EQ(std::get<0>(first), 1);
    EXPECT_EQ(std::get<1>(first), 127);
    EXPECT_EQ(commandsWith(0x2A), 1) << "one attempt: the reader does not retry an END APPLICATION";

    const auto second = reader->makeMpsTransaction(request);
    EXPECT_EQ(std::get<1>(second), 107);
    EXPECT_EQ(valueOf(std::get<2>(second), 0x9F6B).back(), 0x9F) << "verified on the phone: nUN + 5";
}

// Endings of mag-stripe mode as the reader reports them: an amount above
// the contactless limit leaves no application to pay with (empty candidate
// list), so no checksum is asked; a card without CVC3 declines and a card
// lost during the checksum is a time-out, both after the back-off wait.
// A paid mag-stripe card then ends the back-off for the next transaction.
TEST_F(KernelPayment, MastercardMagStripeEndingsGiveTheirEmvStatus) {
    installShippedFiles();
    auto reader = reader::constructReader(0, false, nullptr);
    ASSERT_EQ(reader->mpsInit("terminal"), 1);
    const std::string profile = fileText(source("share/cardsim/mastercard_mag_stripe.json"));
    const std::string cvc3 = "\"cvc3\": true";
    ASSERT_NE(profile.find(cvc3), std::string::npos);
    const std::string withoutCvc3 = std::string(profile).replace(profile.find(cvc3), cvc3.size(), "\"cvc3\": false");
    struct Case {
        const char* what;
        std::uint8_t amountHigh;  // 9F02 byte 4: 0x30 is 3000.00, above the contactless limit
        bool declining, tear;
        int emvStatus;
        int checksums;
        bool backOff;
    } cases[] = {
        {"above the contactless limit", 0x30, false, false, 103, 0, false},
        {"no CVC3", 0x00, true, false, 106, 1, true},
        {"lost during the checksum", 0x00, false, true, 506, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        field.resetAll();
        if (c.declining) {
            cardsim::applyScenario(field, cardsim::loadScenario("{\"cards\": [{\"type\": \"emv\", \"profile\": " +
                                                                    withoutCvc3 + "}]}",
                                                                source("share/cardsim").string(), cardsim::diskFiles()));
            field.setProbeInterval(std::chrono::milliseconds(1));
        } else {
            present("scenario_mastercard_mag_stripe.json");
        }
        if (c.tear) field.tearAtIns(0x2A);
        Bytes request = kRequest;
        request[5] = c.amountHigh;
        kernel_test::DebugCapture failing;
        const auto began = std::chrono::steady_clock::now();
        const auto result = reader->makeMpsTransaction(request);
        const auto took = std::chrono::steady_clock::now() - began;
        const std::string failingText = failing.text();
        EXPECT_EQ(std::get<0>(result), 1);
        EXPECT_EQ(std::get<1>(result), c.emvStatus);
        EXPECT_EQ(commandsWith(0x2A), c.checksums);
        if (c.backOff) {
            // Each case starts after a paid card, so its wait is the first step
            // of the back-off again.
            EXPECT_GE(took, std::chrono::milliseconds(300)) << "the back-off wait";
            EXPECT_NE(failingText.find("WAITING 300 MILLISECONDS"), std::string::npos) << failingText;
            // The next card pays at once: no back-off on its way. Read from its
            // steps, not its time, which a busy machine stretches.
            field.resetAll();
            present("scenario_mastercard_mag_stripe.json");
            kernel_test::DebugCapture paying;
            EXPECT_EQ(std::get<1>(reader->makeMpsTransaction(kRequest)), 107);
            const std::string payingText = paying.text();
            EXPECT_EQ(payingText.find("WAITING"), std::string::npos) << payingText;
        }
    }
}

// Visa outcomes as the reader reports them: every Visa data record carries
// the transit terminal's authentication result DF3C, which the reader
// applies last (0: online request, 1: 119), so off transit a Visa approval
// reaches the host as an online request; a transit terminal's own result
// stands.
TEST_F(KernelPayment, VisaOutcomesGiveTheirEmvStatus) {
    installShippedFiles();
    const std::string shipped = fileText(dir / "mps/emv_config.xml");
    std::string transit = shipped;
    const std::string category = "<tag name=\"8B\">0001020022</tag>";
    ASSERT_NE(transit.find(category), std::string::npos);
    transit.replace(transit.find(category), category.size(), "<tag name=\"8B\">0001020001</tag>");
    // 2.00 RUB: one currency unit would ask the card for a status check online.
    Bytes request = kRequest;
    request[8] = 0x02;

    auto reader = reader::constructReader(0, false, nullptr);
    struct Case {
        const char* scenario;
        bool transit;
        int emvStatus;
        Bytes cid;
    } cases[] = {
        {"scenario_visa_qvsdc.json", false, 107, {0x40}},
        {"scenario_visa_fdda_other_interface.json", false, 116, {}},
        {"scenario_visa_qvsdc.json", true, 0, {0x40}},      // fast DDA verified on a transit terminal
        {"scenario_visa_arqc.json", true, 119, {0x80}},     // signed for another terminal: not verified
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scenario) + (c.transit ? " on transit" : ""));
        std::ofstream((dir / "mps/emv_config.xml").string(), std::ios::trunc) << (c.transit ? transit : shipped);
        ASSERT_EQ(reader->mpsInit("terminal"), 1);
        field.resetAll();
        present(c.scenario);
        const auto result = reader->makeMpsTransaction(request);
        const Bytes& response = std::get<2>(result);
        EXPECT_EQ(std::get<0>(result), 1);
        EXPECT_EQ(std::get<1>(result), c.emvStatus);
        EXPECT_EQ(valueOf(response, 0x9F27), c.cid);
        EXPECT_EQ(commandsWith(0xA8), 1);
    }
}

// Gemalto and Mir cards of both protocols through the same reader: an
// online request is authorised by the reader's own host answer, so it
// reaches the host as approved, with the answer code in the response; a Mir
// card lost during PERFORM TRANSACTION ends the payment without a
// cryptogram, even when it comes back into the field.
TEST_F(KernelPayment, GemaltoAndMirDecisionsGiveTheirEmvStatus) {
    installShippedFiles();
    auto reader = reader::constructReader(0, false, nullptr);
    ASSERT_EQ(reader->mpsInit("terminal"), 1);
    const Bytes gemalto = {0xA0, 0x00, 0x00, 0x03, 0x41, 0x10, 0x10};
    const Bytes mir = {0xA0, 0x00, 0x00, 0x06, 0x58, 0x10, 0x10};
    struct Case {
        const char* scenario;
        int emvStatus;
        Bytes cid;
        Bytes arc;
        Bytes aid;
        int generateAcs;
        int performs;  // PERFORM TRANSACTION commands
    } cases[] = {
#if defined(ZU_WITH_GEMALTO)
        {"scenario_gemalto.json", 0, {0x40}, {}, gemalto, 1, 0},
        {"scenario_gemalto_online.json", 0, {0x80}, {0x30, 0x30}, gemalto, 1, 0},
        {"scenario_gemalto_declined.json", 106, {0x00}, {}, gemalto, 1, 0},
#endif
        {"scenario_mir.json", 0, {0x40}, {}, mir, 1, 0},
        {"scenario_mir_online.json", 0, {0x80}, {0x30, 0x30}, mir, 1, 0},
        {"scenario_mir_declined.json", 106, {0x00}, {}, mir, 1, 0},
        {"scenario_mir_p2.json", 0, {0x40}, {}, mir, 0, 1},
        {"scenario_mir_p2_declined.json", 106, {0x00}, {}, mir, 0, 1},
        {"scenario_mir_recovery.json", 127, {}, {}, mir, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scenario);
        field.resetAll();
        present(c.scenario);
        const auto result = reader->makeMpsTransaction(kRequest);
        const Bytes& response = std::get<2>(result);
        EXPECT_EQ(std::get<0>(result), 1);
        EXPECT_EQ(std::get<1>(result), c.emvStatus);
        EXPECT_EQ(commandsWith(0xAE), c.generateAcs);
        EXPECT_EQ(commandsWith(0xA6), c.performs);
        EXPECT_EQ(valueOf(response, 0x9F27), c.cid);
        EXPECT_EQ(valueOf(response, 0x9F26).size(), c.cid.empty() ? 0u : 8u);
        EXPECT_EQ(valueOf(response, 0x8A), c.arc);
        EXPECT_EQ(valueOf(response, 0x84), c.aid);
        EXPECT_EQ(valueOf(response, 0x9F02), (Bytes{0, 0, 0, 0, 0x01, 0x00}));
        EXPECT_EQ(topLevelTags(response).back(), 0x9F03u);
    }
}

}  // namespace

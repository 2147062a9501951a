// A host program pays with simulated Gemalto cards through the facade, from
// the shipped configuration and the test PKI's CA keys: each decision of the
// kernel, each kind of offline data authentication passing and failing on a
// card whose signed data were altered, and the balance the card reports.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>
#include <cardsim/emv_card.h>
#include <cardsim/emv_profile.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"

#include "facade_test_host.h"

namespace {

using namespace facade_test;

std::atomic<int> onlineRequests{0};
Bytes onOnline(const Bytes&) {
    ++onlineRequests;
    return hex("8A023030");
}

std::mutex messagesMutex;
std::vector<Bytes> shown;
void onMessage(const Bytes& ui) {
    std::lock_guard<std::mutex> lock(messagesMutex);
    shown.push_back(ui);
}

typedef std::vector<std::pair<std::string, std::string>> Edits;

// The Gemalto card of share/cardsim with its profile text edited before the
// certificates are made, and its records altered after, when asked.
std::shared_ptr<cardsim::EmvCard> gemaltoCard(const Edits& edits, bool alterSignedRecord = false) {
    std::string json = readFile("share/cardsim/gemalto_cda.json");
    for (const auto& e : edits) {
        const std::size_t at = json.find(e.first);
        if (at == std::string::npos) ADD_FAILURE() << "not in the profile: " << e.first;
        else json.replace(at, e.first.size(), e.second);
    }
    cardsim::EmvProfile p = cardsim::loadEmvProfile(json, sourcePath("share/cardsim"), cardsim::diskFiles());
    if (alterSignedRecord) {
        // The log entry value 0B0A of the signed record becomes 0B0B.
        Bytes& record = p.applications.at(0).records.at(0).encoded;
        for (std::size_t i = 0; i + 4 < record.size(); ++i)
            if (record[i] == 0x9F && record[i + 1] == 0x4D && record[i + 2] == 0x02) record[i + 4] ^= 0x01;
    }
    return std::make_shared<cardsim::EmvCard>(std::move(p));
}

Bytes request(const char* type) {
    return hex((std::string("9F0206000000000100" "9F0306000000000000" "9C01") + type +
                "5F2A020643" "9A03251214" "9F2103101500").c_str());
}

class FacadeGemalto : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KernelApi::_L2Events events{};
        events.onlineRequest = onOnline;
        events.message = onMessage;
        startHost(events);
    }
    static void TearDownTestSuite() { KernelApi::done(); }

    void SetUp() override {
        onlineRequests = 0;
        std::lock_guard<std::mutex> lock(messagesMutex);
        shown.clear();
    }
    void TearDown() override {
        bkr::contactlessField().resetAll();
        KernelApi::contactlessClose();
    }

    static Outcome pay(const std::shared_ptr<cardsim::EmvCard>& card, const char* type = "00") {
        cardsim::Field& field = bkr::contactlessField();
        field.resetAll();
        EXPECT_TRUE(field.insert(card));
        field.setProbeInterval(std::chrono::milliseconds(1));
        EXPECT_EQ(KernelApi::contactlessOpen(), 0);
        EXPECT_EQ(KernelApi::contactlessStart(), 0);
        int rc = -9;
        for (int i = 0; i < 200 && rc != 0; ++i) rc = KernelApi::contactlessProbe();
        EXPECT_EQ(rc, 0) << "a card in the field";
        return split(KernelApi::contactlessKernelPayment(request(type)));
    }

    static int commandsWith(std::uint8_t ins) {
        int n = 0;
        for (const auto& e : bkr::contactlessField().events())
            if (e.what == "apdu" && e.value == ins) ++n;
        return n;
    }

    static bool shownMessage(std::uint8_t id) {
        std::lock_guard<std::mutex> lock(messagesMutex);
        for (const auto& ui : shown)
            if (!ui.empty() && ui[0] == id) return true;
        return false;
    }
};

}  // namespace

TEST_F(FacadeGemalto, EachCardDecisionReachesTheHost) {
    const std::string cardByte = "\"extra\": { \"C5\": \"80\" }";
    struct Case {
        const char* what;
        Edits edits;
        int status;
        const char* cid;  // empty: no cryptogram asked for
        int online;
        std::uint8_t message;  // shown with the outcome
    } cases[] = {
        {"approved offline with CDA", {}, 1, "40", 0, 0x03},
        {"online request, authorised by the host", {{"\"requested\"", "\"arqc\""}}, 1, "80", 1, 0x03},
        // No authentication method: the TVR asks for an online cryptogram, which the card refuses.
        {"declined", {{"\"7900\"", "\"1800\""}, {"\"0000008000\"", "\"8000000000\""}, {"\"requested\"", "\"aac\""}},
         2, "00", 0, 0x07},
        {"another interface", {{cardByte, "\"extra\": { \"C5\": \"A0\" }"}, {cardByte, "\"extra\": { \"C5\": \"A0\" }"}},
         6, "", 0, 0x18},
        {"authentication on the device", {{cardByte, "\"extra\": { \"C5\": \"84\" }"}, {cardByte, "\"extra\": { \"C5\": \"84\" }"}},
         4, "", 0, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        const Outcome o = pay(gemaltoCard(c.edits));
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(onlineRequests.load(), c.online);
        EXPECT_TRUE(shownMessage(c.message));
        if (std::string(c.cid).empty()) {
            EXPECT_EQ(commandsWith(0xAE), 0);
            continue;
        }
        EXPECT_EQ(commandsWith(0xAE), 1);
        EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
        EXPECT_EQ(o.inRecord("9F02"), hex("000000000100"));
        EXPECT_EQ(o.inRecord("5A"), hex("4123450000000019"));
        EXPECT_EQ(o.inRecord("8A"), c.online ? hex("3030") : Bytes{});
    }
}

// SDA and CDA in a purchase, DDA in the offline authentication transaction:
// each passes on the card as issued and fails, with its TVR bit, on a card
// whose signed record was altered; a failed SDA or CDA declines.
TEST_F(FacadeGemalto, OfflineDataAuthenticationPassesOrFailsWithItsTvrBit) {
    const Edits sda = {{"\"7900\"", "\"5800\""}};
    struct Case {
        const char* what;
        Edits edits;
        bool altered;
        const char* type;
        int status;
        std::uint8_t tvr1;
    } cases[] = {
        {"CDA", {}, false, "00", 1, 0x00},
        {"CDA altered", {}, true, "00", 2, 0x04},
        {"SDA", sda, false, "00", 1, 0x02},
        {"SDA altered", sda, true, "00", 2, 0x42},
        {"DDA", {}, false, "31", 4, 0x00},
        {"DDA altered", {}, true, "31", 4, 0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = pay(gemaltoCard(c.edits, c.altered), c.type);
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        const Bytes tvr = o.inRecord("95");
        ASSERT_EQ(tvr.size(), 5u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(tvr[0], c.tvr1);
        EXPECT_EQ(commandsWith(0x88), std::string(c.type) == "31" ? 1 : 0) << "INTERNAL AUTHENTICATE";
        if (std::string(c.type) == "00") {
            EXPECT_EQ(o.inRecord("9F27"), c.status == 1 ? hex("40") : hex("00"));
        }
    }
}

// The card's balance and its currency, read after the cryptogram, are
// shown with the approval.
TEST_F(FacadeGemalto, ApprovalShowsTheBalanceTheCardReports) {
    const Outcome o = pay(gemaltoCard({}));
    EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
    EXPECT_EQ(commandsWith(0xCA), 4) << "ATC, last online ATC, balance, currency";
    std::lock_guard<std::mutex> lock(messagesMutex);
    bool found = false;
    for (const auto& ui : shown) {
        if (ui.size() != 22 || ui[0] != 0x03) continue;
        found = true;
        EXPECT_EQ(ui[13], 0x20) << "value qualifier: balance";
        EXPECT_EQ(Bytes(ui.begin() + 14, ui.begin() + 20), hex("000000012345"));
        EXPECT_EQ(Bytes(ui.begin() + 20, ui.end()), hex("0643"));
        EXPECT_EQ(Bytes(ui.begin() + 5, ui.begin() + 9), hex("7275656E")) << "the card's languages";
    }
    EXPECT_TRUE(found) << "an approval message";
}

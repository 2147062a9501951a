// A host program pays with simulated UnionPay cards through the facade, from
// the shipped configuration and the test PKI's CA keys: the quick path's
// online request and decline, the record path with fast DDA to an offline
// approval, the CVM limit, and a card lost on the way.
#include <atomic>
#include <chrono>
#include <memory>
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

typedef std::vector<std::pair<std::string, std::string>> Edits;

// A UnionPay card of share/cardsim, its profile text edited first, alone in
// the stand-in's field.
void presentUnionPay(const std::string& profile, const Edits& edits = Edits()) {
    std::string json = readFile("share/cardsim/" + profile);
    for (const auto& e : edits) json = replaced(json, e.first, e.second);
    cardsim::Field& field = bkr::contactlessField();
    field.resetAll();
    EXPECT_TRUE(field.insert(std::make_shared<cardsim::EmvCard>(
        cardsim::loadEmvProfile(json, sourcePath("share/cardsim"), cardsim::diskFiles()))));
    field.setProbeInterval(std::chrono::milliseconds(1));
}

class FacadeUnionPay : public HostTest {};

}  // namespace

TEST_F(FacadeUnionPay, EachCardDecisionReachesTheHost) {
    struct Case {
        const char* profile;
        int status;
        const char* cid;  // empty: no data record
        int online;
        int records;
    } cases[] = {
        {"unionpay_fdda.json", 1, "40", 0, 4},   // approved offline after fast DDA
        {"unionpay_arqc.json", 1, "80", 1, 0},   // quick path, authorised by the host
        {"unionpay_aac.json", 2, "", 0, 0},      // quick path, declined by the card
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.profile);
        onlineRequests = 0;
        presentUnionPay(c.profile);
        const Outcome o = pay();
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), c.status) << KernelApi::hexToString(o.all);
        EXPECT_EQ(onlineRequests.load(), c.online);
        EXPECT_EQ(commandsWith(0xA8), 1);
        EXPECT_EQ(commandsWith(0xB2), c.records);
        EXPECT_EQ(o.inRecord("9F27"), hex(c.cid));
        if (std::string(c.cid).empty()) continue;
        EXPECT_EQ(o.ops[3], 0x00) << "below the CVM limit";
        EXPECT_EQ(o.inRecord("9F02"), hex("000000000100"));
        EXPECT_EQ(o.inRecord("9F39"), hex("07"));
        EXPECT_EQ(o.inRecord("8A"), c.online ? hex("3030") : Bytes{});
    }
}

// Above the floor limit the terminal asks for an online cryptogram: the
// card signs it, the kernel reads the records and checks the signature, and
// above the CVM limit the card's qualifiers choose the signature.
TEST_F(FacadeUnionPay, AboveTheLimitsTheCardGoesOnlineWithItsCvm) {
    struct Case {
        const char* amount;
        std::uint8_t cvm;
    } cases[] = {{"000000020000", 0x00}, {"000000060000", 0x10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        onlineRequests = 0;
        presentUnionPay("unionpay_fdda.json", {{"\"9F6C\": \"0000\"", "\"9F6C\": \"4000\""}});
        const Outcome o = pay(c.amount);
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.ops[3], c.cvm);
        EXPECT_EQ(onlineRequests.load(), 1);
        EXPECT_EQ(commandsWith(0xB2), 4);
        EXPECT_EQ(o.inRecord("9F27"), hex("80"));
    }
}

// A card that does not answer GET PROCESSING OPTIONS is asked to be
// presented again (TRY AGAIN at start B); presented again, it pays.
TEST_F(FacadeUnionPay, LostCardIsAskedForAgainAndThenPays) {
    presentUnionPay("unionpay_fdda.json");
    // SELECT PPSE, SELECT of the application, then GET PROCESSING OPTIONS.
    const Outcome torn = payAfter([] { bkr::contactlessField().injectFault(cardsim::Fault::timeOut(), 3); });
    ASSERT_EQ(torn.ops.size(), 8u) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.status(), 7) << KernelApi::hexToString(torn.all);
    EXPECT_EQ(torn.start(), 1);
    EXPECT_TRUE(torn.record.empty());
    KernelApi::contactlessClose();

    presentUnionPay("unionpay_fdda.json");
    const Outcome again = pay();
    ASSERT_EQ(again.ops.size(), 8u) << KernelApi::hexToString(again.all);
    EXPECT_EQ(again.status(), 1) << KernelApi::hexToString(again.all);
    EXPECT_EQ(again.inRecord("9F27"), hex("40"));
}

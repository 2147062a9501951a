// The step labels a lab follows through the debug output, path by path:
// approved offline with CDA, declined by a failed CDA, online, online for
// two presentments with the issuer update of the second one, and a torn
// transaction recovered with ECHO. A label that disappears or moves fails
// its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "debug_capture.h"
#include "jcb_harness.h"

using namespace jcb_test;

namespace {

// The start, GET PROCESSING OPTIONS and the card's three records, on every path that reads them.
const std::string kReading =
    "3.1.1.2 3.2.1.2 3.2.1.4 A5 3.2.1.4-1 3.2.1.5 3.2.1.6 3.2.1.7 3.2.1.8 3.2.1.9 3.2.1.10 JCB.IAP "
    "IAP.RA IAP.RA-1 3.3.1.3 3.3.1.4 3.3.1.5 3.3.1.6 3.3.1.7 RAD.RA RAD.1 RAD.2 RAD.7 RAD.8 RAD.9 "
    "RAD.13 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30 RAD.RA RAD.1 RAD.2 RAD.5 RAD.6 "
    "RAD.13 S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30 RAD.RA RAD.1 RAD.3 RAD.7 RAD.8 "
    "RAD.12 S4-6 RAD.14 RAD.16 RAD.18 RAD.25 ";

// Risk management and action analysis of a purchase below the floor limit,
// up to GENERATE AC with CDA.
const std::string kToGenerateAc =
    "RAD.26 RAD.27 RAD.28 RAD.29 3.4.1.2 3.4.1.2-1 3.4.1.3 3.4.1.3-1 3.4.1.4 3.5.1.1 3.5.2.1 3.5.3.1 "
    "3.5.3.2 3.5.4.1 3.5.5.1 3.6.1.1 3.6.1.1-1 3.6.1.1-5 3.6.1.1-6 3.6.2.1 3.6.3.1 3.6.3.1-1 3.7.1.1 "
    "3.7.1.2 3.7.1.5 3.7.1.5-1 3.7.1.5-2 3.7.1.5-3 3.7.1.5-4 3.7.1.6 3.7.1.6-1 3.7.1.6-2 3.7.1.6-3 "
    "3.7.1.7 3.7.1.7-1 3.7.1.7-5 3.7.1.7-7 3.7.1.7-8 3.7.1.7-9 3.7.1.7-10 3.7.1.8 3.7.1.8-1 "
    "3.7.1.8-2 3.8.1.1 3.8.1.4 3.8.1.4-1 ";

// The card lost during GENERATE AC, then presented again: the recovery starts.
const std::string kTornAndBack = kReading + kToGenerateAc + "3.12.2.1 3.12.2.1-1 3.12.2.1-2 3.1.1.2 3.14.1.1 ";

// The recovery up to GET PROCESSING OPTIONS, after ECHO gave the lost answer.
const std::string kRecoveryToGpo =
    kTornAndBack + "A5 3.14.1.2 3.14.2.1 3.14.2.2 3.2.1.5 3.2.1.6 3.2.1.7 3.2.1.8 3.2.1.9 3.2.1.10 3.14.4.1 ";

// A purchase above the floor limit up to the choice of the online request.
const std::string kToOnlineRequest =
    kReading + "RAD.26 RAD.27 RAD.28 RAD.29 3.4.1.2 3.4.1.2-1 3.4.1.3 3.4.1.3-1 3.4.1.4 3.5.1.1 3.5.2.1 3.5.3.1 "
    "3.5.3.2 3.5.3.2-1 3.5.4.1 3.5.5.1 3.6.1.1 3.6.1.1-1 3.6.1.1-5 3.6.1.1-6 3.6.2.1 3.6.3.1 "
    "3.6.3.1-1 3.7.1.1 3.7.1.2 3.7.1.5 3.7.1.5-1 3.7.1.5-2 3.7.1.5-3 3.7.1.5-4 3.7.1.6 3.7.1.6-1 "
    "3.7.1.6-2 3.7.1.6-3 3.7.1.7 3.7.1.7-1 3.7.1.7-5 3.7.1.7-7 3.7.1.7-8 3.7.1.7-9 3.7.1.7-13 "
    "3.7.1.8 3.7.1.8-1 3.7.1.8-2 3.8.1.1 3.8.1.4 3.8.1.4-1 3.8.1.5 3.8.1.6 3.8.1.7 3.8.1.8 DBG-1 "
    "3.8.1.8-2 3.8.1.9 3.8.1.10 3.8.1.11 3.8.1.12 3.8.1.12-1 3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.14.6.1-2 "
    "CID1 3.8.3.1 3.8.3.2 3.8.3.3 3.8.2.3-1 3.8.4.1 3.8.4.2 3.8.4.2-1 ";

// An online request for two presentments, then the second presentment up
// to its first critical script command.
const std::string kToFirstScript =
    kToOnlineRequest + "3.8.4.3 3.8.4.4 3.8.4.4-1 "
    "3.13.3.1 3.13.3.2 3.8.4.5 3.8.4.5-1 3.8.4.5-2 3.8.4.7 3.8.4.7-1 3.8.4.8 3.1.1.2 3.2.1.2 3.2.1.3 "
    "3.11.1.1 A5 3.11.2.1 CSP.1 CSP.2 CSP.3 CSP.4 CSP.6 ";

Objects amount(const char* value) {
    Objects t = purchase();
    setObject(t, 0x9F02, hex(value));
    return t;
}

// The second presentment after an online request for two presentments:
// the issuer's "00", its authentication data, one critical script and a
// non-critical one of two commands. `scriptAnswer` answers the critical
// command ("" for a lost card); with `stopInScript72` the first non-critical
// command gets no answer but a STOP.
void issuerUpdate(Harness& h, const char* scriptAnswer = "9000", bool stopInScript72 = false) {
    h.payForTwoPresentments();
    Tag* act = h.secondPresentment();
    Tag* bf36 = act->Find(tagName(0xBF36));
    for (const char* script : {"710E" "9F180400000001" "860584DA000000",
                               "7215" "9F180400000002" "860584DA000200" "860584DA000300"}) {
        const Bytes tlv = hex(script);
        bf36->Add(Tag::CreateFromTLV(tlv.data(), std::uint32_t(tlv.size())));
    }
    h.script({{0xDA, scriptAnswer}, {0xDA, "9000"}, {0xDA, "9000"},
              {0xAE, "77149F2701409F360200059F260811223344556677889000"}});
    if (stopInScript72) h.hold = [](const Bytes& c) { return c.size() > 3 && c[1] == 0xDA && c[3] == 0x02; };
    h.start(act);
    h.run();
    if (stopInScript72) {
        h.post(Tag::Create(tagname::STOP));
        h.run();
    }
}

// Lost during GENERATE AC, then presented again: ECHO gives the lost answer.
// With `lostAgainAt`, the card is lost again while the recovery waits for the
// answer to that command.
void tornAndBack(Harness& h, std::uint8_t lostAgainAt) {
    Bytes lost;
    h.loseGenerateAc(lost);
    h.pay();
    h.outs.clear();
    h.reselectCard();
    h.answerRecovery(lost);
    if (lostAgainAt != 0) h.hold = [lostAgainAt](const Bytes& c) { return c.size() > 1 && c[1] == lostAgainAt; };
    h.pay();
    if (lostAgainAt == 0) return;
    h.post(Tag::Create(tagname::L1RSP));
    h.run();
}

void tornAndRecovered(Harness& h) { tornAndBack(h, 0); }

std::function<void(Harness&)> tornThenLost(std::uint8_t ins) {
    return [ins](Harness& h) { tornAndBack(h, ins); };
}

TEST(JcbDebugLabels, EachPathPrintsItsStepsInOrder) {
    struct Row {
        const char* path;
        std::function<void(Harness&)> run;
        int status;
        std::string labels;
        std::string signature = "";  // the key and signature checks' lines, in this kernel's wording
        std::vector<std::string> lines = {};  // whole lines, in this order
    } rows[] = {
        {"approved offline with CDA", [](Harness& h) { h.pay(); }, 1,
         kReading + "RAD.26 RAD.27 RAD.28 RAD.29 3.4.1.2 3.4.1.2-1 3.4.1.3 3.4.1.3-1 3.4.1.4 3.5.1.1 3.5.2.1 3.5.3.1 "
         "3.5.3.2 3.5.4.1 3.5.5.1 3.6.1.1 3.6.1.1-1 3.6.1.1-5 3.6.1.1-6 3.6.2.1 3.6.3.1 3.6.3.1-1 3.7.1.1 "
         "3.7.1.2 3.7.1.5 3.7.1.5-1 3.7.1.5-2 3.7.1.5-3 3.7.1.5-4 3.7.1.6 3.7.1.6-1 3.7.1.6-2 3.7.1.6-3 "
         "3.7.1.7 3.7.1.7-1 3.7.1.7-5 3.7.1.7-7 3.7.1.7-8 3.7.1.7-9 3.7.1.7-10 3.7.1.8 3.7.1.8-1 "
         "3.7.1.8-2 3.8.1.1 3.8.1.4 3.8.1.4-1 3.8.1.5 3.8.1.6 3.8.1.7 3.8.1.8 DBG-1 3.8.1.8-2 3.8.1.9 "
         "3.8.1.10 3.8.1.11 3.8.1.12 3.8.1.12-1 3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.14.6.1-2 CID1 3.8.3.1 "
         "3.8.3.2 3.8.3.3 3.8.2.3-1 3.8.4.1 3.13.1.1 3.13.1.2 3.8.4.2 3.8.4.3 3.8.4.4 3.8.4.5 3.8.4.5-1 "
         "3.8.4.5-2 3.8.4.7 3.8.4.8",
         "SDA  Decrypted, hash, TDHC, hash2, CID1",
         {"SDA  Decrypted: ", "hash: "}},
        {"declined: the card signs a template of its answer",
         [](Harness& h) {
             h.useJcb({{"\"9F50\": \"00\"", "\"9F50\": \"00\", \"E1\": \"DF0101AA\""}});
             h.pay();
         },
         2,
         kReading + "RAD.26 RAD.27 RAD.28 RAD.29 3.4.1.2 3.4.1.2-1 3.4.1.3 3.4.1.3-1 3.4.1.4 3.5.1.1 3.5.2.1 3.5.3.1 "
         "3.5.3.2 3.5.4.1 3.5.5.1 3.6.1.1 3.6.1.1-1 3.6.1.1-5 3.6.1.1-6 3.6.2.1 3.6.3.1 3.6.3.1-1 3.7.1.1 "
         "3.7.1.2 3.7.1.5 3.7.1.5-1 3.7.1.5-2 3.7.1.5-3 3.7.1.5-4 3.7.1.6 3.7.1.6-1 3.7.1.6-2 3.7.1.6-3 "
         "3.7.1.7 3.7.1.7-1 3.7.1.7-5 3.7.1.7-7 3.7.1.7-8 3.7.1.7-9 3.7.1.7-10 3.7.1.8 3.7.1.8-1 "
         "3.7.1.8-2 3.8.1.1 3.8.1.4 3.8.1.4-1 3.8.1.5 3.8.1.6 3.8.1.7 3.8.1.8 DBG-1 3.8.1.8-2 3.8.1.9 "
         "3.8.1.10 3.8.1.11 3.8.1.12 3.8.1.12-1 3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.14.6.1-2 3.8.2.1-2",
         "SDA  Decrypted, hash, TDHC, hash2, hashx",
         {"hash: ", "hashx: "}},
        {"declined: CDA fails",
         [](Harness& h) {
             h.useCardEdited("jcb_cda.json", {}, [](cardsim::EmvProfile& p) {
                 p.applications.at(0).records.at(0).encoded.back() ^= 0x01;
             });
             h.pay();
         },
         2,
         kReading + "RAD.28 RAD.29 3.4.1.2 3.4.1.2-1 3.4.1.3 3.4.1.3-1 3.4.1.4 3.5.1.1 3.5.2.1 3.5.3.1 3.5.3.2 "
         "3.5.4.1 3.5.5.1 3.6.1.1 3.6.1.1-1 3.6.1.1-5 3.6.1.1-6 3.6.2.1 3.6.3.1 3.6.3.1-1 3.7.1.1 3.7.1.2 "
         "3.7.1.5 3.7.1.5-1 3.7.1.5-2 3.7.1.5-3 3.7.1.5-4 3.7.1.6 3.7.1.6-1 3.7.1.6-2 3.7.1.6-3 3.7.1.7 "
         "3.7.1.7-1 3.7.1.7-5 3.7.1.7-7 3.7.1.7-8 3.7.1.7-9 3.7.1.7-10 3.7.1.8 3.7.1.8-1 3.7.1.8-2 "
         "3.8.1.1 3.8.1.4 3.8.1.4-1 3.8.1.5 3.8.1.6 3.8.1.7 3.8.1.8 DBG-1 3.8.1.8-2 3.8.1.9 3.8.1.10 "
         "3.8.1.11 3.8.1.12 3.8.1.12-1 3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.8.2.1-2"},
        // The contact kernel's key retrieval: the dates it compares, no line
        // for the expired certificate nor for the failure as a whole.
        {"declined: the issuer certificate has expired",
         [](Harness& h) {
             h.useJcb({{"\"issuer_expiry\": \"1249\"", "\"issuer_expiry\": \"0124\""}});
             h.pay();
         },
         2,
         kReading + kToGenerateAc +
             "3.8.1.5 3.8.1.6 3.8.1.7 3.8.1.8 DBG-1 3.8.1.8-2 3.8.1.9 3.8.1.10 3.8.1.11 3.8.1.12 3.8.1.12-1 "
             "3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.8.2.1-2",
         "",
         {"mm = 1, yy = 24, nm = 12 , nd = 2025"}},
        {"online above the floor limit", [](Harness& h) { h.pay(defaultConfig(), amount("000000020000")); }, 3,
         kToOnlineRequest + "3.8.4.2-2 3.13.2.1 3.13.2.2 3.8.4.3 3.8.4.4 3.8.4.5 3.8.4.5-1 3.8.4.5-2 3.8.4.7 3.8.4.8",
         "SDA  Decrypted, hash, TDHC, hash2, CID1"},
        {"two presentments, then the issuer update", [](Harness& h) { issuerUpdate(h); }, 1,
         kToFirstScript + "CSP.7 CSP.1 CSP.2 CSP.3 3.11.2.2 3.11.3.1 "
         "3.11.3.1-1 3.11.3.2 3.11.3.4 3.11.3.4-1 3.11.3.6 DBG-1 3.11.5.1 NCSP.1 NCSP.2 NCSP.3 NCSP.5 SP.7 "
         "NCSP.5 SP.7 NCSP.1 NCSP.2 3.11.4.1 3.11.4.2 3.13.1.1 3.13.1.2 3.11.4.3",
         "SDA  Decrypted, hash, TDHC, hash2, CID1"},
        {"the card lost during a critical script command", [](Harness& h) { issuerUpdate(h, ""); }, 4,
         kToFirstScript + "CSP.7 JCB:LRSP", "SDA  Decrypted, hash, TDHC, hash2, CID1"},
        {"STOP during a non-critical script command", [](Harness& h) { issuerUpdate(h, "9000", true); }, 4,
         kToFirstScript + "CSP.7 CSP.1 CSP.2 CSP.3 3.11.2.2 3.11.3.1 "
         "3.11.3.1-1 3.11.3.2 3.11.3.4 3.11.3.4-1 3.11.3.6 DBG-1 3.11.5.1 NCSP.1 NCSP.2 NCSP.3 NCSP.5 SP.7 JCB.STOP",
         "SDA  Decrypted, hash, TDHC, hash2, CID1"},
        {"declined: the card signs less dynamic data than its number promises",
         [](Harness& h) {
             h.useCardEdited("jcb_cda.json", {}, [](cardsim::EmvProfile& p) { p.applications.at(0).dynamicDataShortBy = 1; });
             h.pay();
         },
         2,
         kReading + kToGenerateAc + "3.8.1.5 3.8.1.6 3.8.1.7 3.8.1.8 DBG-1 3.8.1.8-2 3.8.1.9 3.8.1.10 3.8.1.11 "
         "3.8.1.12 3.8.1.12-1 3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.14.6.1-2 3.8.2.1-2",
         "SDA  Decrypted, hash, TDHC, hash2"},
        {"torn, then presented again without its FCI",
         [](Harness& h) {
             Bytes lost;
             h.loseGenerateAc(lost);
             h.pay();
             h.outs.clear();
             h.start(h.makeAct(nullptr, defaultConfig(), purchase()));
             h.run();
         },
         4, kTornAndBack.substr(0, kTornAndBack.size() - 1)},
        {"torn, then recovered with ECHO", tornAndRecovered, 1,
         kRecoveryToGpo + "JCB.IAP IAP.RA IAP.RA-1 3.3.1.3 3.3.1.4 3.3.1.5 3.3.1.6 3.3.1.7 RAD.RA RAD.1 RAD.2 RAD.7 RAD.8 RAD.9 RAD.13 "
         "S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30 RAD.RA RAD.1 RAD.2 RAD.5 RAD.6 RAD.13 "
         "S4-6 RAD.14 RAD.16 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30 RAD.RA RAD.1 RAD.3 RAD.7 RAD.8 RAD.12 "
         "S4-6 RAD.14 RAD.16 RAD.18 RAD.25 RAD.26 RAD.27 RAD.28 RAD.29 3.4.1.2 3.4.1.2-1 3.4.1.3 "
         "3.4.1.3-1 3.4.1.4 3.14.5.4 3.14.6.1 3.8.1.8 DBG-1 3.8.1.8-2 3.8.1.9 3.8.1.10 3.8.1.11 3.8.1.12 "
         "3.8.1.12-1 3.8.1.12-2 3.8.2.1 3.8.2.1-1 3.14.6.1-1 CID1 3.14.6.2-9 3.8.3.1 3.8.3.2 3.8.3.3 "
         "3.8.2.3-1 3.8.4.1 3.13.1.1 3.13.1.2 3.8.4.2 3.8.4.3 3.8.4.4 3.8.4.5 3.8.4.5-1 3.8.4.5-2 3.8.4.7 "
         "3.8.4.8",
         "SDA  Decrypted, hash, TDHC, hash2, CID1"},
        {"lost during GET PROCESSING OPTIONS",
         [](Harness& h) {
             h.hold = [](const Bytes& c) { return c.size() > 1 && c[1] == 0xA8; };
             h.pay();
             h.post(Tag::Create(tagname::L1RSP));
             h.run();
         },
         4, kReading.substr(0, kReading.find("JCB.IAP")) + "JCB:LRSP"},
        {"torn, then lost again during GET PROCESSING OPTIONS", tornThenLost(0xA8), 4,
         kRecoveryToGpo + "3.14.4.2 JCB:LRSP"},
        {"torn, then lost again during READ RECORD", tornThenLost(0xB2), 4,
         kRecoveryToGpo + "JCB.IAP IAP.RA IAP.RA-1 3.3.1.3 3.3.1.4 3.3.1.5 3.3.1.6 3.3.1.7 3.14.5.2 JCB:LRSP"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        Harness h;
        h.useJcb();
        const std::string written = kernel_test::writtenWhile([&] { r.run(h); });
        ASSERT_EQ(h.status(), r.status);
        EXPECT_EQ(kernel_test::stepLabels(written), r.labels);
        EXPECT_EQ(kernel_test::signatureLines(written), r.signature);
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, r.lines), "");
        // The dispatcher writes no line of its own for the signals it hands on.
        const std::vector<std::string> lines = kernel_test::writtenLines(written);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& l) { return l.rfind("state = ", 0) == 0; }),
                  0);
        for (const char* other : {"Issuer Cert Expired", "Get Keys failed"}) {
            EXPECT_EQ(written.find(other), std::string::npos) << other;
        }
    }
}

}  // namespace

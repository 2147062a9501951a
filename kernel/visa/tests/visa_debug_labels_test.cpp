// The step labels a lab follows through the debug output, path by path:
// approved offline after fast DDA, declined by the card, online, fast DDA
// failing into the other interface, the mag-stripe path, TRY AGAIN for a
// card lost while reading, and the issuer update of a second tap. A label
// that disappears or moves fails its row.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "debug_capture.h"
#include "visa_test_data.h"

using namespace visa_test;
using kernel_test::joined;

namespace {

// The start up to the GET PROCESSING OPTIONS answer, on every first tap.
const std::string kGpo =
    "KS.STARTED 1.0 1.0-1 1.0-2 1.5 1.0-3 k3:state_iap A5 ADF1 k3:state_iap-1 k3:state_iap-2 "
    "k3:state_iap-3 k3:state_iap-4 S3.RA S3.Procssing ";
const std::string kStart = kGpo + "S3-1 ";

// The card's four records, the second to fourth of SFI 3, up to the path.
const std::string kRecords =
    "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
    "S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-7 S4-5 S4-8 VDEX.1 S4-9 S4-10 "
    "S3.EMV S4-12 ";

// Declined by the reader once fast DDA failed, the card's qualifiers
// offering no other way.
const std::string kDeclinedAfterFastDda =
    kStart + kRecords + "S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-3 OFA-4 S4-16 S4-17 S4-18 "
    "S4-19";

// The key retrieval's lines in order on a card whose keys are recovered.
const std::vector<std::string> kKeyLines = {"CA key index 95",      "size = 144", "msz = 158 esz = 3",
                                            "iss = 144, icc = 144", "msz2 = 148 esz2 = 1"};

// The answer of the card, or `rapdu` to the command of that instruction.
void answerTo(VisaHarness& h, std::uint8_t ins, const char* rapdu) {
    const Bytes r = hex(rapdu);
    h.answer = [ins, r](const Bytes& cmd) {
        CardAnswer a;
        if (cmd.size() > 1 && cmd[1] == ins) a.rapdu = r;
        return a;
    };
}

// Flips a byte inside a data object of the card's record (0-based in the
// application's list): its value no longer is what was signed or certified.
std::function<void(cardsim::EmvProfile&)> flipInRecord(std::size_t record, std::size_t at) {
    return [record, at](cardsim::EmvProfile& p) { p.applications.at(0).records.at(record).encoded.at(at) ^= 0x01; };
}

// The second tap with the issuer's authentication data and one script of
// two commands.
void secondTap(VisaHarness& h) {
    h.useCard("visa_arqc.json");
    h.installCardCaKey();
    Tag* act = h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(), {{0x9F46, {}}, {0x91, hex("11223344556677883030")}});
    act->Find(tagName(0xBF36))
        ->Add(Tag::Create(tagName(0x71), hex("9F180411223344" "86058424000000" "8605841E000000"), true));
    h.start(act);
    h.run();
}

TEST(VisaDebugLabels, EachPathPrintsItsStepsInOrder) {
    struct Row {
        const char* path;
        std::function<void(VisaHarness&)> run;
        int status;
        std::string labels;
        std::vector<const char*> alsoWritten = {};  // lines of another shape the path writes
        std::string signature = "";  // the key and signature checks' lines, in this kernel's wording
        std::vector<std::string> lines = {};         // whole lines, in this order
        std::vector<const char*> neverWritten = {};  // texts no line of the path holds
        std::vector<const char*> once = {};          // texts one line of the path holds
    } rows[] = {
        {"approved offline after fast DDA", [](VisaHarness& h) { pay(h, "visa_qvsdc.json"); }, 1,
         kStart + kRecords + "S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 msz2 S4-16 S4-17 S4-18 S4-19",
         {"APAN: ", "RPAN: "},
         "SDA  Decrypted, sig, hash",
         joined({{"SFI = 2, REC = 1", "ADD TO SDA 1", "ADD TO SDA AIP"}, kKeyLines, {"SDA  Decrypted"}}),
         {"ca/iss size mismatch", "Retrieve Keys", "Outcome parameter set"},
         {"SFI = "}},
        {"declined by the card", [](VisaHarness& h) { pay(h, "visa_aac.json"); }, 2,
         kStart + kRecords + "S4-14 PR-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-2 S4-16 S4-17 S4-18 S4-19"},
        {"online request, the data record's tags listed",
         [](VisaHarness& h) {
             pay(h, "visa_arqc.json", withChanges(shippedKernelConfig(), {{0xDF40, hex("9F029F26")}}));
         },
         3,
         kStart + kRecords + "S4-13 S4-14 PR-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-2 S4-16 S4-17 "
         "K3:4.3.1.1",
         {},
         "",
         {"ot is present = 1", "OT = 2"}},
        {"fast DDA fails: the other interface",
         [](VisaHarness& h) { pay(h, "visa_fdda_other_interface.json"); }, 6,
         kStart + kRecords + "S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 msz2 OFA-3 OFA-4 OFA-5",
         {}, "", {}, {"Outcome parameter set", "fDDA"}},
        {"cash back the card sends to the contact chip",
         [](VisaHarness& h) {
             pay(h, "visa_qvsdc.json", shippedKernelConfig(), withChanges(purchase(), {{0x9F03, hex("000000000100")}}),
                 [](cardsim::EmvProfile& p) { p.applications.at(0).data[0x9F6C] = hex("0200"); });
         },
         6, kStart + kRecords + "S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-10 PR-11 PR-12",
         {}, "", {"ok = 0", "Outcome parameter set:: "}, {}, {"Outcome parameter set"}},
        {"fast DDA without the card's authentication data: opened, not hashed",
         [](VisaHarness& h) {
             pay(h, "visa_qvsdc.json", shippedKernelConfig(), purchase(),
                 [](cardsim::EmvProfile& p) { p.applications.at(0).data[0x9F69] = hex("02A1B2C3D40000"); });
         },
         2,
         kStart + kRecords + "S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 msz2 OFA-3 OFA-4 S4-16 S4-17 "
         "S4-18 S4-19",
         {},
         "SDA  Decrypted",
         {},
         {"fDDA"}},
        {"issuer certificate not made by the CA key",
         [](VisaHarness& h) { pay(h, "visa_qvsdc.json", shippedKernelConfig(), purchase(), flipInRecord(1, 20)); },
         2,
         kDeclinedAfterFastDda,
         {},
         "",
         {"CA key index 95"},
         {"ca/iss size mismatch", "size = ", "msz = ", "Get Keys failed"}},
        {"ICC certificate not made by the issuer key",
         [](VisaHarness& h) { pay(h, "visa_qvsdc.json", shippedKernelConfig(), purchase(), flipInRecord(2, 20)); },
         2,
         kDeclinedAfterFastDda,
         {},
         "",
         {"msz = 158 esz = 3", "iss = 144, icc = 144", "Invalid ICC cert format", "OFA-3"},
         {"msz2", "Get Keys failed"},
         {"iss = 144, icc = 144"}},
        {"a signed record of SFI 11",
         [](VisaHarness& h) {
             pay(h, "visa_qvsdc.json", shippedKernelConfig(), purchase(), [](cardsim::EmvProfile& p) {
                 auto& app = p.applications.at(0);
                 app.afl.at(0) = 11 << 3;
                 app.records.at(0).sfi = 11;
             });
         },
         2,
         kStart + "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
         "S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-7 S4-5 S4-8 VDEX.1 S4-9 S4-10 "
         "S3.EMV S4-12 S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-2 S4-16 S4-17 S4-18 S4-19",
         {"SFL > 10 (11)", "ADD TO SDA AIP"},
         "",
         {},
         {"ADD TO SDA 1"}},
        {"transit terminal, expired card",
         [](VisaHarness& h) {
             pay(h, "visa_qvsdc.json", withChanges(shippedKernelConfig(), {{0x8B, hex("0001020001")}}),
                 withChanges(purchase(), {{0x9A, hex("280101")}}));
         },
         1,
         kStart + kRecords + "S4-14 PR-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 msz2 S4-16 S4-17 S4-18 S4-19",
         {"Decline Requested by Transit Reader"},
         "SDA  Decrypted, sig, hash",
         {"icc date check is allowed 2", "Decline Requested by Transit Reader", "PR-3"}},
        {"GPO answer repeats an object", [](VisaHarness& h) { answerTo(h, 0xA8, "770882022000820220009000");
                                                              pay(h, "visa_qvsdc.json"); },
         4, kGpo + "S3-1", {}, "", {"Tag already exists"}},
        {"GPO answer without data", [](VisaHarness& h) { answerTo(h, 0xA8, "9000"); pay(h, "visa_qvsdc.json"); },
         4, kGpo + "S3-4"},
        {"GPO answer of another template",
         [](VisaHarness& h) { answerTo(h, 0xA8, "7004820220009000"); pay(h, "visa_qvsdc.json"); }, 4,
         "KS.STARTED 1.0 1.0-1 1.0-2 1.5 1.0-3 k3:state_iap A5 ADF1 k3:state_iap-1 k3:state_iap-2 "
         "k3:state_iap-3 k3:state_iap-4 S3.RA S3.Procssing"},
        {"mag-stripe path",
         [](VisaHarness& h) {
             pay(h, "visa_msd.json",
                 withChanges(shippedKernelConfig(), {{0x9F66, hex("B6004000")}, {0xDF811B, hex("30")}}));
         },
         3,
         kStart + "S3-5 S3-7 VDEX.1 S4-9 S4-10 S3.MAG A-1 A-2 MS-1 MS-1-2 MS-2 MS-3"},
        {"card lost while reading: TRY AGAIN",
         [](VisaHarness& h) {
             h.answer = [](const Bytes& cmd) {
                 CardAnswer a;
                 if (cmd.size() > 2 && cmd[1] == 0xB2 && cmd[2] == 0x02) a.l1Error = 1;
                 return a;
             };
             pay(h, "visa_qvsdc.json");
         },
         7,
         kStart + "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
         "K3:TRY"},
        {"second tap: the issuer update", secondTap, 1,
         std::string("k3:state_iap-2 k3state6 PROCESSING_SCRIPTS ISSUER_SCRIPT_COMMANDS PROCESSING_SCRIPTS "
         "PROCESSING_SCRIPTS ISSUER_SCRIPT_COMMANDS"),
         {"SORTING ISSUER SCRIPTS"},
         "",
         {"SET ISR 1, 1 1", "SET ISR 1, 2 1"}},
        {"second tap: the card refuses a script command",
         [](VisaHarness& h) {
             answerTo(h, 0x24, "6A82");
             secondTap(h);
         },
         1,
         std::string("k3:state_iap-2 k3state6 PROCESSING_SCRIPTS ISSUER_SCRIPT_COMMANDS"),
         {"End of issuer update"},
         "",
         {},
         {"SET ISR"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        VisaHarness h;
        const std::string written = kernel_test::writtenWhile([&] { r.run(h); });
        ASSERT_EQ(status(h.outValue(0xDF8129)), r.status);
        EXPECT_EQ(kernel_test::stepLabels(written), r.labels);
        EXPECT_EQ(kernel_test::signatureLines(written), r.signature);
        for (const char* line : r.alsoWritten) EXPECT_NE(written.find(line), std::string::npos) << line;
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, r.lines), "");
        for (const char* text : r.neverWritten) EXPECT_EQ(written.find(text), std::string::npos) << text;
        for (const char* text : r.once) {
            const std::size_t first = written.find(text);
            EXPECT_TRUE(first != std::string::npos && written.find(text, first + 1) == std::string::npos) << text;
        }
    }
}

}  // namespace

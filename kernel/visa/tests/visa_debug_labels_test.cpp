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

namespace {

// The start up to the GET PROCESSING OPTIONS answer, on every first tap.
const std::string kStart =
    "KS.STARTED 1.0 1.0-1 1.0-2 1.5 1.0-3 k3:state_iap A5 ADF1 k3:state_iap-1 k3:state_iap-2 "
    "k3:state_iap-3 k3:state_iap-4 S3.RA S3.Procssing S3-1 ";

TEST(VisaDebugLabels, EachPathPrintsItsStepsInOrder) {
    struct Row {
        const char* path;
        std::function<void(VisaHarness&)> run;
        int status;
        std::string labels;
        std::vector<const char*> alsoWritten = {};  // lines of another shape the path writes
        std::string signature = "";  // the key and signature checks' lines, in this kernel's wording
    } rows[] = {
        {"approved offline after fast DDA", [](VisaHarness& h) { pay(h, "visa_qvsdc.json"); }, 1,
         kStart + "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
         "S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-7 S4-5 S4-8 VDEX.1 S4-9 S4-10 "
         "S3.EMV S4-12 S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 S4-16 S4-17 S4-18 "
         "S4-19",
         {"APAN: ", "RPAN: "},
         "SDA  Decrypted, sig, hash"},
        {"declined by the card", [](VisaHarness& h) { pay(h, "visa_aac.json"); }, 2,
         kStart + "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
         "S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-7 S4-5 S4-8 VDEX.1 S4-9 S4-10 "
         "S3.EMV S4-12 S4-14 PR-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-2 S4-16 S4-17 S4-18 "
         "S4-19"},
        {"online request", [](VisaHarness& h) { pay(h, "visa_arqc.json"); }, 3,
         kStart + "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
         "S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-7 S4-5 S4-8 VDEX.1 S4-9 S4-10 "
         "S3.EMV S4-12 S4-13 S4-14 PR-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-2 S4-16 S4-17 "
         "K3:4.3.1.1"},
        {"fast DDA fails: the other interface",
         [](VisaHarness& h) { pay(h, "visa_fdda_other_interface.json"); }, 6,
         kStart + "S3-6 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 "
         "S4-1 S4-2 S4-3 S4-4 S4-6 S4-7 k3state4 S4-1 S4-2 S4-3 S4-4 S4-7 S4-5 S4-8 VDEX.1 S4-9 S4-10 "
         "S3.EMV S4-12 S4-14 PR-1 DBG-1 PR-2-1 PR-3 PR-4 PR-8 PR-9 PR-22 S4-15 OFA-1 OFA-3 OFA-4 OFA-5"},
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
        {"second tap: the issuer update",
         [](VisaHarness& h) {
             h.useCard("visa_arqc.json");
             h.installCardCaKey();
             Tag* act = h.makeAct(h.fciOfSelectedCard(), shippedKernelConfig(),
                                  {{0x9F46, {}}, {0x91, hex("11223344556677883030")}});
             act->Find(tagName(0xBF36))
                 ->Add(Tag::Create(tagName(0x71), hex("9F180411223344" "86058424000000" "8605841E000000"), true));
             h.start(act);
             h.run();
         },
         1,
         std::string("k3:state_iap-2 k3state6 PROCESSING_SCRIPTS ISSUER_SCRIPT_COMMANDS PROCESSING_SCRIPTS "
         "PROCESSING_SCRIPTS ISSUER_SCRIPT_COMMANDS"),
         {"SORTING ISSUER SCRIPTS"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        VisaHarness h;
        const std::string written = kernel_test::writtenWhile([&] { r.run(h); });
        ASSERT_EQ(status(h.outValue(0xDF8129)), r.status);
        EXPECT_EQ(kernel_test::stepLabels(written), r.labels);
        EXPECT_EQ(kernel_test::signatureLines(written), r.signature);
        for (const char* line : r.alsoWritten) EXPECT_NE(written.find(line), std::string::npos) << line;
    }
}

}  // namespace

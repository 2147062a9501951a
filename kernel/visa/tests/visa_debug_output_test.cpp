// With debug output on, a whole Visa payment (fast DDA, tracks of the
// mag-stripe path) with a card whose PDOL asks for its PAN and track 2
// never writes the card number or track data in clear.
#include <gtest/gtest.h>

#include <string>

#include "debug_capture.h"
#include "visa_test_data.h"

using namespace visa_test;

namespace {

// Pays with a card whose PDOL asks for its PAN and track 2 as well.
void payAskingForCardData(VisaHarness& h, const std::string& profile, const Objects& config) {
    std::string json = VisaHarness::cardsimFile(profile);
    const std::string pdol = "9F66049F02069F03069F1A0295055F2A029A039C019F3704";
    json.replace(json.find(pdol), pdol.size(), pdol + "5A085711");
    h.useCardJson(json);
    if (!h.card->profile().caKeys.empty()) h.installCardCaKey();
    h.start(h.makeAct(h.fciOfSelectedCard(), config, purchase()));
    h.run();
}

TEST(VisaDebugOutput, NeverShowsCardDataInClear) {
    kernel_test::DebugCapture capture;
    {
        VisaHarness h;
        payAskingForCardData(h, "visa_qvsdc.json", shippedKernelConfig());
        EXPECT_EQ(status(h.outValue(0xDF8129)), 1);
    }
    {
        VisaHarness h;
        payAskingForCardData(h, "visa_msd.json",
                             withChanges(shippedKernelConfig(), {{0x9F66, hex("B6004000")}, {0xDF811B, hex("30")}}));
        EXPECT_EQ(status(h.outValue(0xDF8129)), 3);
    }
    const std::string out = capture.text();
    EXPECT_NE(out.find("S4-9"), std::string::npos) << "debug lines were written";
    for (const char* clear : {"4761739001010010", "D27122011234567890"}) {
        EXPECT_FALSE(kernel_test::showsInClear(out, clear)) << clear << "\n" << kernel_test::linesShowing(out, clear);
    }
    for (const char* clear : {"4761739001010010=", "VISA CARDHOLDER"}) EXPECT_EQ(out.find(clear), std::string::npos) << clear;
}

}  // namespace

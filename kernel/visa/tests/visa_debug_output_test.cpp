// With debug output on, a whole Visa payment (fast DDA, tracks of the
// mag-stripe path) never writes the card number or track data in clear.
#include <gtest/gtest.h>

#include <string>

#include "kernel_core/logging.h"
#include "visa_test_data.h"

using namespace visa_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

TEST(VisaDebugOutput, NeverShowsCardDataInClear) {
    ASSERT_EQ(init_lx2_logger(0), 0);
    set_log_type(1);
    set_log_level(0);
    ASSERT_TRUE(SpdDebugEnabled);
    CaptureStdout();
    {
        VisaHarness h;
        pay(h, "visa_qvsdc.json");
        EXPECT_EQ(status(h.outValue(0xDF8129)), 1);
    }
    {
        VisaHarness h;
        pay(h, "visa_msd.json", withChanges(shippedKernelConfig(), {{0x9F66, hex("B6004000")}, {0xDF811B, hex("30")}}));
        EXPECT_EQ(status(h.outValue(0xDF8129)), 3);
    }
    const std::string out = GetCapturedStdout();
    set_log_level(6);
    EXPECT_NE(out.find("S4-9"), std::string::npos) << "debug lines were written";
    for (const char* clear : {"4761739001010010", "476173 9001010010", "47 61 73 90 01 01 00 10", "27122011234567890",
                              "4761739001010010=", "VISA CARDHOLDER"}) {
        EXPECT_EQ(out.find(clear), std::string::npos) << clear;
    }
}

}  // namespace

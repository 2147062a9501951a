// The reader's fixed answers to the payment stack's host requests.
#include "host_callbacks.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

using Bytes = std::vector<std::uint8_t>;

namespace {

TEST(HostCallbacks, AnswerAsTheBuiltInTerminalDoes) {
    namespace host = reader::host;
    const Bytes approved = {0x8A, 0x02, 0x30, 0x30};
    Bytes out;
    EXPECT_EQ(host::onlineRequest({0x9F, 0x02}), approved);
    EXPECT_EQ(host::advice({}), approved);
    EXPECT_EQ(host::referral({}), approved);
    EXPECT_EQ(host::batch({}), approved);
    EXPECT_EQ(host::reversal({0x01}), Bytes{});
    EXPECT_EQ(host::dek({0x01}), (Bytes{0xFF, 0x31, 0x00}));
    EXPECT_EQ(host::getOnlinePinblock({}, "", out), 1);
    EXPECT_TRUE(out.empty()) << "no PIN block";
    EXPECT_EQ(host::verifyOfflinePinPlain(3, "1234", out), 1);
    EXPECT_EQ(host::verifyOfflinePinEncrypted(3, "1234", {}, {}, {}, out), 1);
    EXPECT_EQ(host::ioctl(1, {}, out), -1);
    EXPECT_EQ(host::selectAid({"A", "B"}, 0), 0);
    EXPECT_EQ(host::getLanguage("en"), "ru");
}

// The built-in terminal shows its own screens: a user interface request of
// any length is taken and nothing comes of it, no output and no throw.
TEST(HostCallbacks, TakeAMessageAndDoNothingWithIt) {
    Bytes uird(22, 0x00);
    uird[0] = 0x17;  // "present card"
    // Made at its full size: gcc 12 takes growing a vector of four bytes for
    // a read past its end.
    const std::uint8_t head[] = {0xDF, 0x81, 0x16, 0x16};
    Bytes wrapped(sizeof head + uird.size());
    std::copy(uird.begin(), uird.end(), std::copy(std::begin(head), std::end(head), wrapped.begin()));
    for (const Bytes& request : {Bytes{}, Bytes{0x01}, uird, wrapped, Bytes(300, 0xFF)}) {
        SCOPED_TRACE(request.size());
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(reader::host::message(request));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

}  // namespace

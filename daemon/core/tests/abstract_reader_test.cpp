/*
 * Tests the reader base's probe of a special application and its pause and step-log helpers,
 * through a subclass whose APDU exchange is scripted. Each probe case sets whether the session
 * opens, whether the exchange succeeds and what comes back, then checks the parsed info and the
 * exact SELECT that was sent.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autotests_reader.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Answers the SELECT of the special application with a scripted answer.
class ScriptedReader : public reader::AutotestsReader {
public:
    // What the session intro reports; false makes the probe count as failed.
    bool intro = true;
    std::int32_t ok = 1;
    Bytes answer;
    Bytes lastCommand;
    bool exchangeApduSessionIntro() override { return intro; }
    std::pair<std::int32_t, Bytes> exchangeApdu(const Bytes& command) override {
        // Kept so the test can compare the exact SELECT bytes.
        lastCommand = command;
        return {ok, answer};
    }
};

TEST(AbstractReader, ProbesTheSpecialApplication) {
    struct Case {
        const char* what;
        bool intro;
        std::int32_t ok;
        Bytes answer;
        bool failed, present;
        std::uint8_t first, second;
        Bytes data;
    };
    // Answers end in a two-byte status word; only 90 00 with A5 0B 'Q' 'D' 'L' in front marks the
    // application present, up to two following bytes fill first and second (zero when absent), and
    // any bytes after those become data. The same prefix under 6A 82 is not present.
    const std::vector<Case> cases = {
        {"no session", false, 1, {}, true, false, 0, 0, {}},
        {"exchange failed", true, 0, {}, true, false, 0, 0, {}},
        {"status only", true, 1, {0x90, 0x00}, false, false, 0, 0, {}},
        {"not found", true, 1, {0x6A, 0x82}, false, false, 0, 0, {}},
        {"the application's bytes under an error status", true, 1, {0xA5, 0x0B, 'Q', 'D', 'L', 1, 2, 0x6A, 0x82},
         false, false, 0, 0, {}},
        {"other application", true, 1, {0xA5, 0x0B, 'X', 'D', 'L', 0x90, 0x00}, false, false, 0, 0, {}},
        {"no data", true, 1, {0xA5, 0x0B, 'Q', 'D', 'L', 1, 2, 0x90, 0x00}, false, true, 1, 2, {}},
        {"with data", true, 1, {0xA5, 0x0B, 'Q', 'D', 'L', 1, 2, 7, 8, 0x90, 0x00}, false, true, 1, 2, {7, 8}},
        {"short", true, 1, {0xA5, 0x0B, 'Q', 'D', 'L', 0x90, 0x00}, false, true, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedReader r;
        r.intro = c.intro;
        r.ok = c.ok;
        r.answer = c.answer;
        const auto info = r.getQdlInfo();
        EXPECT_EQ(info.failed, c.failed);
        EXPECT_EQ(info.present, c.present);
        EXPECT_EQ(info.first, c.first);
        EXPECT_EQ(info.second, c.second);
        EXPECT_EQ(info.data, c.data);
        // Only when a session opened is a command expected to have gone out.
        if (c.intro) {
            EXPECT_EQ(r.lastCommand, (Bytes{0x00, 0xA4, 0x04, 0x00, 0x06, 0xF7, 0x52, 0x46, 0x54, 0x41, 0x03}));
        }
    }
}

TEST(AbstractReader, PauseAndStepLog) {
    ScriptedReader r;
    r.logSteps = true;
    r.pause();  // 0 ms: returns at once, no step
    EXPECT_TRUE(r.stepLog.empty());
    r.pauseMs = 1;
    // A non-zero pause writes a start and a stop step.
    r.pause();
    ASSERT_EQ(r.stepLog.size(), 2u);
    EXPECT_EQ(r.stepLog[0].text, "Pause Start");
    EXPECT_EQ(r.stepLog[1].text, "Pause stop");
    EXPECT_LE(r.stepLog[0].time, r.stepLog[1].time);

    // Each helper writes two steps, its start and its stop, and the log keeps the newest 300: the
    // 2 pause steps plus 600 make 602, so the newest 300 begin at entry 302, the start of helper
    // 150.
    for (int i = 0; i < 300; ++i) {
        reader::AbstractReader::LoggerMessageHelper step("start " + std::to_string(i), "stop", r.stepLog);
    }
    ASSERT_EQ(r.stepLog.size(), 300u);
    EXPECT_EQ(r.stepLog.front().text, "start 150");
}

}  // namespace

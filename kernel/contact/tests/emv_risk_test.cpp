// Terminal risk management as tables: the exception file, the floor limit
// with the transaction log, random selection and velocity checking; and the
// log the host keeps.
#include <gtest/gtest.h>

#include "debug_capture.h"
#include "emv_harness.h"

using namespace emv_test;

namespace {

// A kernel waiting for the language, with the card's PAN and PSN as if read;
// risk management is then called directly.
struct Risk {
    // hold answers true for every command, so the card answers nothing while a test calls risk
    // management by hand; the PAN and PSN set here are what the log and the exception file are
    // matched against.
    Risk() {
        h.mainProcess = nullptr;
        h.hold = [](const Bytes&) { return true; };
        h.startWithCard(contactProfile());
        h.run();
        set(0x5A, "5413330089600010");
        set(0x5F34, "01");
    }
    void set(std::uint32_t name, const char* value) { h.database.SetTag(Tag::Create(tagName(name), hex(value), true)); }
    KernelHarness h;
};

// One log record as the kernel writes it.
std::string logRecord(const char* pan, const char* psn, const char* amount) {
    // The value's length is one byte: with a PSN it is 10 + 4 + 5 + 9 = 28 bytes, giving the
    // BF4D1C head seen in the expected log.
    std::string v = std::string("5A08") + pan + (psn != nullptr ? std::string("5F3401") + psn : "") + "9A03251201" +
                    "9F0206" + amount;
    const Bytes value = hex(v);
    return hexOf(Bytes{0xBF, 0x4D, std::uint8_t(value.size())}) + v;
}

// The lines of the log's reading and writing, in order: each whole, the
// dump of the log by its label.
std::string logLines(const std::string& text) {
    // Line prefixes to keep. Order matters: "Read log entries" is tried before "Read log", which
    // would also match it because a space follows.
    static const char* const names[] = {"Read log entries", "Read log", "Read ok", "Read tags", "BUF",
                                        "Failed to read tags", "Same PANs", "Same PSNs", "tag.size() =", "WRITE LOG"};
    std::string out;
    for (const std::string& line : kernel_test::writtenLines(text)) {
        for (const char* name : names) {
            const std::string n(name);
            if (line.compare(0, n.size(), n) != 0) continue;
            // A prefix counts only when it ends the line or is followed by a space or colon, so
            // longer words that start the same are not taken.
            if (line.size() > n.size() && line[n.size()] != ' ' && line[n.size()] != ':') continue;
            // A BUF line is kept as its label alone, since the dump after it changes with the log.
            out += (out.empty() ? "" : ", ") + (n == "BUF" ? n : line);
            break;
        }
    }
    return out;
}

// The limit is 10000. An amount of 8000 plus the same card's logged 3000 gives 11000 and is
// exceeded; an amount equal to the limit is exceeded too.
TEST(EmvRisk, FloorLimitCountsTheNewestLoggedTransactionOfTheSameCard) {
    const char* pan = "5413330089600010";
    // Lines written when a log is parsed and its record holds the card's PAN.
    const std::string parsed = "Read log, Read ok, Read tags, BUF, Read log entries, Same PANs";
    struct Case {
        const char* what;
        std::string log;  // "fails": the host cannot read it
        const char* amount;
        const char* options;  // DF43, or null
        bool exceeded;
        std::string lines;          // of reading the log
        const char* sum = nullptr;  // the amount weighed against the limit, when exceeded
    } cases[] = {
        {"under the limit, nothing logged", "", "000000008000", nullptr, false, "Read log, Read ok"},
        {"equal to the limit", "", "000000010000", nullptr, true, "Read log, Read ok", "10000"},
        {"with the same card's last transaction", logRecord(pan, "01", "000000003000"), "000000008000", nullptr, true,
         parsed + ", Same PSNs", "11000"},
        {"another PAN sequence number", logRecord(pan, "02", "000000003000"), "000000008000", nullptr, false, parsed},
        {"a record of the card without its sequence number", logRecord(pan, nullptr, "000000003000"), "000000008000",
         nullptr, false, parsed},
        {"only the newest record counts",
         logRecord(pan, "01", "000000001000") + logRecord(pan, "01", "000000003000"), "000000008000", nullptr, false,
         parsed + ", Same PSNs"},
        {"the log is not read", logRecord(pan, "01", "000000003000"), "000000008000", "0800", false, "Read log"},
        {"the host cannot read the log", "fails", "000000008000", nullptr, false, "Read log"},
        // A readable record of the card, then one cut short: nothing of the log counts.
        {"an unreadable log", logRecord(pan, "01", "000000003000") + "BF4D05FFFF", "000000008000", nullptr, false,
         "Read log, Read ok, Read tags, BUF, Failed to read tags"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Risk r;
        if (c.log == "fails") {
            // Requests of type 2 fail with -1, and all others go to the harness's host; the
            // expected lines then stop after "Read log".
            auto host = r.h.ioctl;
            r.h.ioctl = [host](int type, const ByteVector& in, ByteVector& out) {
                return type == 2 ? -1 : host(type, in, out);
            };
        } else {
            r.h.log = hex(c.log);
        }
        r.set(0x9F1B, "00002710");  // 100.00
        r.set(0x9F02, c.amount);
        // With these options the log is not read at all, so the logged 3000 is never added.
        if (c.options != nullptr) r.set(0xDF43, c.options);
        std::string text;
        {
            // The capture collects debug output only inside this block, so nothing written by the
            // constructor's run is counted.
            kernel_test::DebugCapture capture;
            r.h.emv.ct_terminal_risk_management();
            text = capture.text();
        }
        // Floor limit exceeded is bit 0x80 of TVR byte 4.
        EXPECT_EQ((r.h.tvr().at(3) & 0x80) != 0, c.exceeded);
        // The limit and the amount, each on its line, only when exceeded.
        if (c.exceeded) {
            // Expects the three labels in this order, with an empty result meaning none is out of
            // order.
            EXPECT_EQ(kernel_test::labelsOutOfOrder(
                          text, {"tfl = 10000", std::string("av = ") + c.sum, "FLOOR LIMIT EXCEEDED"}),
                      "");
        } else {
            EXPECT_EQ(text.find("tfl"), std::string::npos);
        }
        EXPECT_EQ(logLines(text), c.lines);
    }
}

// An entry matches by PAN whether it sits in an E1 or BF44 template or stands bare; a PSN is
// compared only when it is one byte long, and an entry without a PAN matches nothing.
TEST(EmvRisk, ACardOnTheExceptionFile) {
    // The card: 5A 5413330089600010, 5F34 01.
    struct Case {
        const char* what;
        const char* file;  // the children of BF43
        bool listed;
    } cases[] = {
        {"an entry of the PAN", "E10A 5A085413330089600010", true},
        {"an entry of the PAN and PSN", "BF440E 5A085413330089600010 5F340101", true},
        {"an entry of another PSN", "BF440E 5A085413330089600010 5F340102", false},
        {"an entry of another PAN", "BF440E 5A085413330089600011 5F340101", false},
        {"a PSN of two bytes matches any", "E10F 5A085413330089600010 5F34020101", true},
        {"a bare PAN", "5A085413330089600011 5A085413330089600010", true},
        {"a bare PAN of another card", "5A085413330089600011", false},
        {"an entry without a PAN", "BF4404 5F340101", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Risk r;
        const Bytes children = hex(c.file);
        std::list<Tag*> entries;
        // The hex is parsed into tags and hung under a fresh BF43 in the configuration, so the
        // file holds only this case's entries.
        ASSERT_TRUE(Tag::ReadTags(children.data(), std::uint32_t(children.size()), entries));
        Tag* file = r.h.config->Add(Tag::Create(tagName(0xBF43), false));
        for (Tag* entry : entries) file->Add(entry);
        r.h.emv.ct_terminal_risk_management();
        // Card on the exception file is bit 0x10 of TVR byte 1.
        EXPECT_EQ((r.h.tvr().at(0) & 0x10) != 0, c.listed);
    }
}

// Between the threshold of 5000 and the limit of 10000, the target rises toward the maximum: for
// 7500 it is 20 + (99 - 20) × 2500 / 5000 = 59.5, or 20 + (80 - 20) × 0.5 = 50.
TEST(EmvRisk, RandomSelectionBelowTheFloorLimit) {
    struct Case {
        const char* what;
        std::uint8_t random;
        const char* amount;
        const char* terminalType;
        const char* maximum;  // DF6F, or null
        bool selected;
    } cases[] = {
        {"R FF is 99: selected at 99 percent", 0xFF, "000000001000", "22", nullptr, true},
        {"above the target percentage", 0x80, "000000001000", "22", nullptr, false},  // 50 above 20
        {"one above the target percentage", 0x36, "000000001000", "22", nullptr, false},  // 21 above 20
        {"at the threshold: the biased rule, without a maximum", 0x00, "000000005000", "22", nullptr, false},
        {"offline-only terminal never selects", 0x00, "000000001000", "23", nullptr, false},
        {"unattended offline-only terminal never selects", 0x00, "000000001000", "26", nullptr, false},
        {"between threshold and limit without a maximum", 0x00, "000000006000", "22", nullptr, false},
        {"between threshold and limit, biased", 0x40, "000000007500", "22", "99", true},  // 25 <= 59.5
        {"between threshold and limit, over the bias", 0xF0, "000000007500", "22", "99", false},
        {"between threshold and limit, at the bias", 0x80, "000000007500", "22", "80", true},   // 50 <= 50
        {"between threshold and limit, one over the bias", 0x83, "000000007500", "22", "80", false},  // 51
        {"at the floor limit", 0x00, "000000010000", "22", "99", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Risk r;
        // The seed sets the random byte that the row comments turn into a percentage, such as 0x80
        // for 50.
        r.h.randomSeed = c.random;
        r.set(0x9F1B, "00002710");  // 100.00
        r.set(0xDF6E, "00001388");  // threshold 50.00
        // The target percentage is 99 only for the first row and 20 for every other.
        r.set(0xDF70, std::string(c.what).find("99 percent") != std::string::npos ? "99" : "20");
        if (c.maximum != nullptr) r.set(0xDF6F, c.maximum);
        r.set(0x9F02, c.amount);
        r.set(0x9F35, c.terminalType);
        r.h.emv.ct_terminal_risk_management();
        // Selected for online at random is bit 0x10 of TVR byte 4.
        EXPECT_EQ((r.h.tvr().at(3) & 0x10) != 0, c.selected);
    }
}

// The lower limit is 3 and the upper is 5. Counter 5 over last online 4 is 1; counter 7 gives 3,
// which is not over the lower limit; counter 0x10 gives 12, which is over both limits.
TEST(EmvRisk, VelocityChecking) {
    struct Case {
        const char* what;
        const char* atc;   // answer to GET DATA 9F36
        const char* last;  // answer to GET DATA 9F13
        const char* tvr;
        const char* heldAtc = nullptr;   // 9F36 the card gave before
        const char* heldLast = nullptr;  // 9F13 the card gave before
    } cases[] = {
        {"within the limits", "9F360200059000", "9F130200049000", "0000000000"},
        {"at the lower limit", "9F360200079000", "9F130200049000", "0000000000"},
        {"new card over the lower limit", "9F360200059000", "9F130200009000", "0008004000"},
        {"over both limits", "9F360200109000", "9F130200049000", "0000006000"},
        {"counter not above the last online one", "9F360200049000", "9F130200049000", "0000006000"},
        {"counter unreadable", "6A88", "9F130200049000", "2000006000"},
        {"counter unreadable, one held from the records", "6A88", "9F130200049000", "2000006000", "0005"},
        {"last online counter unreadable", "9F360200059000", "6A88", "2000006000"},
        {"last online counter unreadable, a zero one held", "9F360200059000", "6A88", "2008006000", nullptr, "0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Risk r;
        r.set(0x9F14, "03");
        r.set(0x9F23, "05");
        if (c.heldAtc != nullptr) r.set(0x9F36, c.heldAtc);
        if (c.heldLast != nullptr) r.set(0x9F13, c.heldLast);
        // Dropping the hold lets the GET DATA commands reach the scripted answers.
        r.h.hold = nullptr;
        r.h.answer = [&c](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] == 0xCA) a.rapdu = hex(cmd[3] == 0x36 ? c.atc : c.last);
            // A level-1 error on the next command ends the run once the checks have set the TVR.
            if (cmd[1] == 0xAE) a.l1Error = 1;  // ends the run after the checks
            return a;
        };
        r.h.emv.ct_terminal_risk_management();
        // Risk management stops here to fetch the counters from the card.
        EXPECT_EQ(r.h.state, Emv::WAIT_ATC);
        r.h.run();
        EXPECT_EQ(hexOf(r.h.tvr()), c.tvr);
        // The first TSI byte must be exactly 08 in every row, whether the counters were read or
        // not.
        EXPECT_EQ(hexOf(r.h.tsi()).substr(0, 2), "08");
    }
}

// write_log puts the new record first and keeps three of the old ones, so a log of 4 or 6 is cut
// back to 4.
TEST(EmvRisk, TheLogKeepsTheFourNewestTransactions) {
    // Logs of 2, 4 and 6 records, newest first: the new one and the 3 after it stay.
    for (int held : {2, 4, 6}) {
        SCOPED_TRACE(held);
        Risk r;
        r.set(0x9A, "251214");
        r.set(0x9F02, "000000001000");
        std::string log;
        // Old amounts are 1 to held in order, so the last record kept shows which old records
        // remained.
        for (int i = 1; i <= held; ++i) log += logRecord("5413330089600011", nullptr, ("00000000000" + std::to_string(i)).c_str());
        r.h.log = hex(log);
        const std::string text = kernel_test::writtenWhile([&] { r.h.emv.write_log(); });
        EXPECT_EQ(logLines(text),
                  held > 3 ? "Read tags, tag.size() = " + std::to_string(held) + ", WRITE LOG" : "Read tags, WRITE LOG");
        if (held < 4) continue;
        std::list<Tag*> records;
        ASSERT_TRUE(Tag::ReadTags(r.h.log.data(), std::uint32_t(r.h.log.size()), records));
        ASSERT_EQ(records.size(), 4u);
        // The first record is this transaction: the card's PAN and PSN, the date 251214 and the
        // amount 1000.
        EXPECT_EQ(hexOf(records.front()->GetTLV()), "BF4D1C5A0854133300896000105F3401019A032512149F0206000000001000");
        // The last record kept holds amount 3, the third old record, so records 4 onward are
        // dropped.
        EXPECT_EQ(hexOf(records.back()->Find(tagName(0x9F02))->value), "000000000003");
    }
    // An unreadable log starts again with this transaction.
    Risk r;
    r.set(0x9A, "251214");
    r.set(0x9F02, "000000001000");
    // A bare tag with no length cannot be read, so the whole log is replaced by this transaction's
    // record.
    r.h.log = hex("BF4D");
    EXPECT_EQ(logLines(kernel_test::writtenWhile([&] { r.h.emv.write_log(); })), "WRITE LOG");
    EXPECT_EQ(hexOf(r.h.log), "BF4D1C5A0854133300896000105F3401019A032512149F0206000000001000");
}

}  // namespace

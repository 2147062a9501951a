// The step labels a lab follows through the debug output, path by path:
// approved offline after fast DDA, declined by the card's cryptogram on the
// quick path, online from the quick path and after the records, declined by
// a failed signature, and TRY AGAIN for a card lost while reading. A label
// that disappears or moves fails its row.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "debug_capture.h"
#include "upay_harness.h"

using namespace upay_test;

namespace {

// The start up to the GET PROCESSING OPTIONS answer, on every path.
const std::string kStart =
    "state_started_upay 4.1.4.1-1 PFCI-2-1 PFCI-5 PFCI-8 4.1.4.1-2 4.1.4.1-3 4.1.4.1-4 4.1.4.2 "
    "4.1.4.3-1 4.1.4.3-2 4.1.4.3-8 UIAP.RA-1 4.1.4.4 ";

// The card's four records after the AFL check, the next SFI told with each
// READ RECORD that follows, up to the keys.
const std::string kRecords =
    "4.1.4.7 4.1.4.7-3 4.2.4.2 RAD.1 RAD.2 RAD.7 RAD.8 RAD.9 RAD.13 S4-6 RAD.14 RAD.16 "
    "4.2.4.5 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30 4.2.4.2 RAD.1 RAD.3 RAD.5 RAD.13 S4-6 RAD.14 RAD.16 "
    "4.2.4.5 RAD.18 RAD.28 RAD.30 4.2.4.2 RAD.1 RAD.3 RAD.7 RAD.8 RAD.9 RAD.13 S4-6 RAD.14 RAD.16 "
    "4.2.4.5 RAD.18 RAD.28 RAD.30 4.2.4.2 RAD.1 RAD.3 RAD.7 RAD.8 RAD.12 RAD.14 RAD.16 4.2.4.5 "
    "RAD.18 RAD.25 RAD.26 RAD.27 RAD.28 RAD.29 4.2.4.6 4.3.2.2 4.3.2.3 4.3.2.3-1 4.3.2.3-2 4.3.2.3-3 ";

// Declined after a failed fast DDA of a transaction certificate.
const std::string kDeclined = "4.3.2.3-4 4.3.2.3-5 4.3.2.5 4.3.2.5-1 4.3.2.5-4";

// The card's FCI with its PDOL and the objects given before A5.
Tag* fciWith(const char* before) {
    return Tag::Create(tagName(0xBF35),
                       hex((std::string("8408A000000333010101") + before +
                            "A51B9F38189F66049F02069F03069F1A0295055F2A029A039C019F3704")
                               .c_str()));
}

TEST(UnionPayDebugLabels, EachPathPrintsItsStepsInOrder) {
    struct Row {
        const char* path;
        std::function<void(Harness&)> run;
        int status;
        std::string labels;
        std::string signature = "";  // the key and signature checks' lines, in this kernel's wording
        std::vector<std::string> lines = {};  // whole lines, in this order
    } rows[] = {
        {"approved offline after fast DDA", [](Harness& h) { h.useUnionPay(); h.pay(); }, 1,
         kStart + "4.1.4.6 " + kRecords + "msz2 4.3.2.3-4 4.3.2.3-5 4.3.2.3-6 4.4.2.1",
         "SDA  Decrypted, sig, hash",
         {"getRandomBytes ret 4", "returns : ", "CA key index 08", "msz = 158 esz = 3", "iss = 144, icc = 144",
          "msz2 = 148 esz2 = 1", "SDA  Decrypted"}},
        {"declined on the quick path", [](Harness& h) { h.useUnionPay("unionpay_aac.json"); h.pay(); }, 2,
         kStart + "4.1.4.5 4.1.4.5-4 4.1.4.5-6"},
        {"online on the quick path", [](Harness& h) { h.useUnionPay("unionpay_arqc.json"); h.pay(); }, 3,
         kStart + "4.1.4.5 4.1.4.5-1 4.1.4.5-2 3.2.5.1 4.4.2.1 3.2.5.1-2"},
        {"online after the records",
         [](Harness& h) {
             h.useUnionPay();
             h.pay(defaultConfig(), purchase(), hex("0036804000"));
         },
         3,
         kStart + "4.1.4.5 4.1.4.5-1 " + kRecords + "msz2 4.3.2.3-4 4.3.2.5 4.3.2.5-5 3.2.5.1 4.4.2.1 3.2.5.1-2",
         "SDA  Decrypted, sig, hash"},
        {"declined: the signature fails",
         [](Harness& h) {
             h.useCardEdited("unionpay_fdda.json", {},
                             [](cardsim::EmvProfile& p) { p.applications.at(0).records.at(0).encoded.back() ^= 0x01; });
             h.pay();
         },
         2,
         kStart + "4.1.4.6 " + kRecords + kDeclined,
         "Hash verification failed"},
        {"declined: the signed data differ",
         [](Harness& h) {
             h.useUnionPay();
             h.answer = kernel_test::flippedValue(h, 0xA8, 0x9F69);
             h.pay();
         },
         2,
         kStart + "4.1.4.6 " + kRecords + "msz2 " + kDeclined,
         "SDA  Decrypted, sig, hash, Hash verification failed"},
        {"card lost while reading: TRY AGAIN",
         [](Harness& h) {
             h.useUnionPay();
             h.answer = [](const Bytes& cmd) {
                 CardAnswer a;
                 if (cmd[1] == 0xB2 && cmd[2] == 0x02) a.l1Error = 1;
                 return a;
             };
             h.pay();
         },
         7,
         kStart + "4.1.4.6 4.1.4.7 4.1.4.7-3 4.2.4.2 RAD.1 RAD.2 RAD.7 RAD.8 RAD.9 RAD.13 S4-6 RAD.14 RAD.16 "
         "4.2.4.5 RAD.18 RAD.19 RAD.20 RAD.28 RAD.30 4.2.4.2 RAD.1 RAD.3 RAD.5 RAD.13 S4-6 RAD.14 RAD.16 "
         "4.2.4.5 RAD.18 RAD.28 RAD.30 4.2.4.1",
         "",
         {"S4-6 sfi = 3", "S4-6 sfi = 3"}},
        {"FCI with two objects of its own",
         [](Harness& h) {
             h.useUnionPay();
             h.start(h.act(defaultConfig(), purchase(), Bytes(), fciWith("5F2D027A68")));
             h.run();
         },
         1,
         "state_started_upay 4.1.4.1-1 PFCI-2-1 PFCI-2-1 PFCI-5 PFCI-8 4.1.4.1-2 4.1.4.1-3 4.1.4.1-4 4.1.4.2 "
         "4.1.4.3-1 4.1.4.3-2 4.1.4.3-8 UIAP.RA-1 4.1.4.4 4.1.4.6 " + kRecords +
             "msz2 4.3.2.3-4 4.3.2.3-5 4.3.2.3-6 4.4.2.1",
         "SDA  Decrypted, sig, hash"},
        {"FCI without a DF name",
         [](Harness& h) {
             h.start(h.act(defaultConfig(), purchase(), Bytes(),
                           Tag::Create(tagName(0xBF35), hex("A5069F38039F6604"))));
             h.run();
         },
         5, "state_started_upay 4.1.4.1-1 PFCI-3 upay_select_next"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        Harness h;
        const std::string written = kernel_test::writtenWhile([&] { r.run(h); });
        ASSERT_EQ(h.status(), r.status);
        EXPECT_EQ(kernel_test::stepLabels(written), r.labels);
        EXPECT_EQ(kernel_test::signatureLines(written), r.signature);
        EXPECT_EQ(kernel_test::labelsOutOfOrder(written, r.lines), "");
        // A failed key retrieval is told by its steps' lines only.
        EXPECT_EQ(written.find("Get Keys failed"), std::string::npos);
        EXPECT_EQ(written.find("fDDA"), std::string::npos) << "fast DDA writes no line of its own";
    }
}

}  // namespace

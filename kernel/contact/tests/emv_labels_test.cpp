// The step labels of the debug output, as a lab follows a payment through
// the kernel: one row per main path, listing the labels the steps print on
// it in order. A label that disappears or moves fails its row.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>

#include "cardsim/test_pki.h"
#include "debug_capture.h"
#include "emv_harness.h"

using namespace emv_test;

namespace {

// Pairs of tag and value, as passed to startWithCard for the configuration and the transaction
// data.
typedef std::vector<std::pair<std::uint32_t, Bytes>> Objects;

// A terminal without PIN or signature, and one with online PIN, offline PIN
// and signature; both under the floor limit for the usual amount.
const Objects kOfflineTerminal = {{0x9F33, hex("E008C8")}, {0x9F1B, hex("00004E20")}};
const Objects kOnlineTerminal = {{0x9F33, hex("E0F8C8")}, {0x9F1B, hex("00004E20")}};
// Used by the two offline PIN paths; it keeps the same floor limit as the other two terminals.
const Objects kPinPadTerminal = {{0x9F33, hex("E098C8")}, {0x9F1B, hex("00004E20")}};

// The step labels among the written lines, ", " between them: a coded
// label is the first word of its line, a worded one the whole line, a dump
// its label before the colon.
std::string stepLabels(const std::string& text) {
    // Matched against the first word of the line only, so anything after the first space does not
    // affect a coded label.
    static const std::regex coded(
        R"((S3[.-][\w.-]*|K3:SW\w+|S4-[\d-]+|VDEX\.\d+|CTDEX\.\d+|S11\.\d+|S9\.[\d-]+|SR4\.8|DBG-[\d.]+|)"
        R"(TAA\.[\d.]+|GAC\.29|DbG-[\d.]+|OR2-\d|FORMAT-\d|10\.4\.[\d-]+|PRE\.[\d>.-]+))");
    // Each entry must equal the whole line exactly, spaces included. This is why "SDA  Decrypted"
    // keeps its two spaces.
    static const std::set<std::string> worded = {
        "Read complete", "TRY CDA", "TRY DDA", "TRY SDA", "No data for ODA", "Retrieve keys for CDA",
        "Retrieve keys for DDA", "BEGIN SDA", "SDA OK", "DDOL ok", "DDA", "SSAD Decrypted", "SDA  Decrypted",
        "icc cert expiration check allowed", "icc cert expiration check is disabled", "TRM", "TRM TEF", "FLOOR LIMIT", "Read log", "Read ok", "Read tags",
        "Read log entries", "Same PANs", "Same PSNs", "Onlne PIN entered", "Online PIN bypassed",
        "Online PIN malfunction", "Pinpad malfunction", "Pin entry bypassed", "PIN try count exceeded", "FLOOR LIMIT EXCEEDED", "RANDOM TRANSACTION SELECTION",
        "TRANSACTION SELECTED FOR ONLINE PROCESSING", "VELOCITY CHECKING", "GOTO TAA", "RA", "sw = 9000",
        "CVM RESULT", "PIN key retrieved", "Approved offline", "Make Advice 1", "Calling ProcessGenAC1",
        "WRITE LOG", "CT:TRY AGAIN", "k3:state_iap-2", "TRANSACTION DECLINED", "NO ADVICE", "REVERSAL",
        "Make Advice 3", "PROCESSING_SCRIPTS", "PROCESSING_SCRIPTS 72", "ISSUER_SCRIPT_COMMANDS EMPTY"};
    // A line is a dump when it starts with the label and only spaces lie between the label and a
    // colon. For example, "tvr : 0000008000" gives "tvr", and "km:" gives "km".
    static const char* const dumps[] = {"CARD VERSION", "TERMINAL VERSION", "AAFL", "km", "ke", "Remainder:", "SDA", "APAN", "RPAN", "tacden",
                                        "iacden", "tvr", "taco", "iaco", "BUF", "LREC", "TDHC", "hash2", "resp =", "ACT"};
    // Prefix labels that carry a value. The label added is the prefix with trailing spaces and '='
    // trimmed. For example, "SDA Size = 5" gives "SDA Size", "S91 x" gives "S91", and "code is 3"
    // stays "code is".
    static const char* const numbered[] = {"S91 ", "SDA Size =", "code =", "code is", "CVM Code =", "CID1 =",
                                           "m_sc ="};
    std::string out;
    auto add = [&out](const std::string& label) { out += (out.empty() ? "" : ", ") + label; };
    for (const std::string& line : kernel_test::writtenLines(text)) {
        // Without a space, find returns npos and the whole line is taken as the word.
        const std::string word = line.substr(0, line.find(' '));
        const auto number = std::find_if(std::begin(numbered), std::end(numbered),
                                         [&line](const char* n) { return line.rfind(n, 0) == 0; });
        // Numbered prefixes are checked first. This way "SDA Size =" is not taken as the "SDA"
        // dump and "CVM Code =" is not taken as a coded word.
        if (number != std::end(numbered)) {
            const std::string n(*number);
            add(n.substr(0, n.find_last_not_of(" =") + 1));
        } else if (std::regex_match(word, coded)) {
            add(word);
        } else if (worded.count(line) != 0) {
            add(line);
        } else {
            // Only the first matching dump label is added for a line; lines matching nothing are
            // dropped.
            for (const char* d : dumps) {
                const std::string label(d);
                const std::size_t colon = line.find(':', label.size());
                if (line.compare(0, label.size(), label) == 0 && colon != std::string::npos &&
                    line.find_first_not_of(' ', label.size()) == colon) {
                    add(label);
                    break;
                }
            }
        }
    }
    // The result is empty when no line carries a label.
    return out;
}

// The same labels n times.
std::string times(int n, const std::string& labels) {
    // For example, times(2, "a, b") gives "a, b, a, b"; n of 0 or less gives an empty string.
    std::string out;
    for (int i = 0; i < n; ++i) out += (i == 0 ? "" : ", ") + labels;
    return out;
}

// One row of the path table: its trace name, the setup run before h.run(), the expected label
// list, and the expected status.
struct Path {
    const char* what;
    std::function<void(KernelHarness&)> run;
    std::string labels;
    int status;  // of the last outcome
};

// Prefers finalOut, the last outcome not sent to the host, over the harness's last OUT. It returns
// the high nibble of DF8129's first byte, or -1 when there is no outcome or DF8129 is missing or
// empty.
int lastStatus(KernelHarness& h) {
    Tag* out = h.finalOut != nullptr ? h.finalOut : h.lastOut();
    Tag* ops = out != nullptr ? out->Find(tagName(0xDF8129)) : nullptr;
    return ops != nullptr && !ops->value.empty() ? ops->value[0] >> 4 : -1;
}

TEST(EmvDebugLabels, EachMainPathPrintsItsStepsInOrder) {
    // Swaps the AIP in the profile text; the row using it expects the DDA labels instead of CDA
    // ones.
    const std::pair<std::string, std::string> ddaCard{"\"aip\": \"3D00\"", "\"aip\": \"7C00\""};
    // Swaps the CVM list (8E) for the plaintext offline PIN row; encipheredPin below does the same
    // for the enciphered row. contactProfile throws if the original text is gone.
    const std::pair<std::string, std::string> plaintextPin{"\"8E\": \"000000000000000042031E031F03\"",
                                                           "\"8E\": \"000000000000000041001F03\""};
    const std::pair<std::string, std::string> encipheredPin{"\"8E\": \"000000000000000042031E031F03\"",
                                                            "\"8E\": \"000000000000000044001F03\""};
    // A copy of the usual purchase data with only 9C changed to 20; its row expects TAA.0 where
    // the purchase rows run the full action analysis.
    Objects refund = purchase();
    for (auto& kv : refund)
        if (kv.first == 0x9C) kv.second = hex("20");

    // The card's records: SFI 1 (not signed), SFI 2 (two signed), SFI 3
    // (three, not signed), then the signed SFI 11 record, the last one.
    const std::string record = "S4-1, S4-2, S4-3, S4-4, S4-6";
    // The record labels follow the layout in the comment above. The first record is followed by
    // two records that each end with S4-7, then three plain records. The last record then adds
    // S4-7 and the S4-5 and S4-8 steps before VDEX.1.
    const std::string reading = "S3.RA, S3-1, S3-6, AAFL, " + record + ", " + times(2, record + ", S4-7") + ", " +
                                times(3, record) +
                                ", S4-1, S4-2, S4-6, S4-7, S4-5, S4-5-1, S4-5-2, S4-8, VDEX.1, Read complete";
    const std::string keys = "km, ke, Remainder:, SDA, APAN, RPAN, icc cert expiration check allowed";
    const std::string versions = "CARD VERSION, TERMINAL VERSION, 10.4.2, 10.4.2-1, 10.4.2-2, 10.4.2-3";
    const std::string dates = "10.4.3, PRE.5, PRE.7";
    const std::string restrictions = versions + ", PRE.23->24, " + dates;
    const std::string notMet = "DBG-10, DBG-10.1, DBG-11.1, DBG-14";
    // The CVM labels written when no CVM applies: two rules not met, then a third that ends the
    // list.
    const std::string noCvm =
        "DBG-1, DBG-5, " + times(2, notMet) + ", DBG-10, DBG-10.1, DBG-11.1, DBG-12, DBG-17, DBG-20";
    const std::string onlinePin =
        "DBG-1, DBG-5, DBG-10, DBG-10.1, DBG-11.1, DBG-12, DBG-17, DBG-19, code is, Onlne PIN entered";
    const std::string risk = "TRM, FLOOR LIMIT, Read log, Read ok, VELOCITY CHECKING";
    const std::string analysis = "TAA.1, TAA.4, tacden, iacden, tvr, TAA.4.1, TAA.7, TAA.10, taco, iaco, tvr";
    const std::string firstAnswer = "GAC.29, S9.18, FORMAT-2, S9.19, S9.19-3, S9.19-4";
    // Opening the signature writes nothing on this path.
    const std::string combined = "TDHC, hash2, CID1";
    // The second answer writes no format line; after the 71 scripts the command has no line either.
    const std::string secondAfterScripts = "S9.18, S9.19";
    // The second GENERATE AC answer repeats GAC.29 before its two S9 lines.
    const std::string secondAnswer = "GAC.29, " + secondAfterScripts;
    const std::string logged = "WRITE LOG, LREC";
    const std::string scriptsBefore = "PROCESSING_SCRIPTS, ISSUER_SCRIPT_COMMANDS EMPTY";
    const std::string scriptsAfter = "PROCESSING_SCRIPTS 72, ISSUER_SCRIPT_COMMANDS EMPTY";
    const std::string declined = "TRANSACTION DECLINED, NO ADVICE";
    const std::string cda = reading + ", TRY CDA, Retrieve keys for CDA, " + keys;
    // Shared prefix of every online row: CDA, restrictions, online PIN, risk management, analysis
    // and the first answer.
    const std::string online = cda + ", " + restrictions + ", " + onlinePin + ", " + risk + ", " + analysis +
                               ", TAA.11, " + firstAnswer;

    // The card's answer to GET PROCESSING OPTIONS given instead.
    const auto gpoAnswer = [](const char* answer) {
        // Replaces only the answer to GET PROCESSING OPTIONS (INS A8); every other command gets a
        // default CardAnswer.
        return [answer](const Bytes& cmd) {
            CardAnswer a;
            if (cmd[1] == 0xA8) a.rapdu = hex(answer);
            return a;
        };
    };

    // Status column: rows named as approvals expect 1, declines expect 2, and the GPO and
    // read-error rows expect 4, -1 and 7.
    const Path paths[] = {
        {"offline approval, CDA, no CVM",
         [](KernelHarness& h) { h.startWithCard(contactProfile(), kOfflineTerminal); },
         cda + ", " + restrictions + ", " + noCvm + ", " + risk + ", " + analysis + ", TAA.12, " + firstAnswer + ", " +
             combined + ", Calling ProcessGenAC1, Approved offline, " + logged,
         1},
        {"offline approval, DDA, plaintext offline PIN",
         [&](KernelHarness& h) {
             // One entry is enough: the row expects a single VERIFY, answered with 9000.
             h.pinEntries = {"1234"};
             h.startWithCard(contactProfile({ddaCard, plaintextPin}), kPinPadTerminal);
         },
         reading + ", TRY DDA, Retrieve keys for DDA, " + keys +
             ", DDOL ok, S11.8, S11.9, DDA, S91, SDA Size, SDA  Decrypted, " + restrictions +
             ", DBG-1, DBG-5, DBG-10, DBG-10.1, DBG-11, DBG-15, DBG-17, DBG-19, RA, sw = 9000, CVM Code, " +
             risk + ", " +
             analysis + ", TAA.12, " + firstAnswer + ", Calling ProcessGenAC1, Approved offline, " + logged,
         1},
        {"offline approval, CDA, enciphered offline PIN under the ICC key",
         [&](KernelHarness& h) {
             h.pinEntries = {"1234"};
             h.startWithCard(contactProfile({encipheredPin}), kPinPadTerminal);
         },
         cda + ", " + restrictions +
             ", DBG-1, DBG-5, DBG-10, DBG-10.1, DBG-11, DBG-15, DBG-17, DBG-19, RA, sw = 9000, CVM Code, code, "
             "resp =, " +
             risk + ", " + analysis + ", TAA.12, " + firstAnswer + ", " + combined +
             ", Calling ProcessGenAC1, Approved offline, " + logged,
         1},
        // The AAC carries no signature: CDA fails and the decision follows at once.
        {"offline decline",
         [](KernelHarness& h) {
             // Changing the card's decision to AAC ends the labels at the first answer, with no
             // signature lines and no log.
             h.startWithCard(contactProfile({{"\"decision\": \"requested\"", "\"decision\": \"aac\""}}),
                             kOfflineTerminal);
         },
         cda + ", " + restrictions + ", " + noCvm + ", " + risk + ", " + analysis + ", TAA.12, " + firstAnswer,
         2},
        {"offline decline, the AAC signed",
         [](KernelHarness& h) {
             // The second edit keeps the advice setting and adds signs_aac, so the AAC carries a
             // signature and the combined labels appear.
             h.startWithCard(contactProfile({{"\"decision\": \"requested\"", "\"decision\": \"aac\""},
                                             {"\"advice\": false", "\"advice\": false, \"signs_aac\": true"}}),
                             kOfflineTerminal);
         },
         cda + ", " + restrictions + ", " + noCvm + ", " + risk + ", " + analysis + ", TAA.12, " + firstAnswer +
             ", " + combined + ", Calling ProcessGenAC1",
         2},
        {"online approval, issuer authentication, a script",
         [](KernelHarness& h) {
             // The host answer carries 8A, 91 and a 72 script, so the row expects issuer
             // authentication and the scripts after the second GENERATE AC.
             h.hostAnswer = "8A023030 910A11223344556677880000 720D 9F180400000002 8604841E0000";
             h.startWithCard(contactProfile(), kOnlineTerminal);
         },
         online + ", " + combined + ", Calling ProcessGenAC1, DbG-1, k3:state_iap-2, ACT, " + scriptsBefore + ", " +
             secondAfterScripts + ", " + combined + ", " + logged + ", " + scriptsAfter + ", m_sc, PROCESSING_SCRIPTS 72, " +
             "ISSUER_SCRIPT_COMMANDS EMPTY",
         1},
        {"unable to go online, the default codes hit",
         [](KernelHarness& h) {
             // The activation carries no host data, so the kernel falls back to the default action
             // codes (TAA.13 to TAA.17) and declines with a reversal.
             h.hostAnswer = "none";
             h.startWithCard(contactProfile(), kOnlineTerminal);
         },
         online + ", " + combined + ", Calling ProcessGenAC1, DbG-1, TAA.13, TAA.16, TAA.17, " + secondAnswer +
             ", " + declined + ", " + scriptsAfter + ", REVERSAL",
         2},
        {"refund declined by the card, approved online",
         [&](KernelHarness& h) {
             h.hostAnswer = "8A023030";
             // Offline terminal with refund data: the labels skip restriction item PRE.23->24 and
             // go from TAA.0 straight to the first answer.
             h.startWithCard(contactProfile(), kOfflineTerminal, refund);
         },
         cda + ", " + versions + ", " + dates + ", " + noCvm + ", " + risk + ", TAA.0, " + firstAnswer +
             ", Calling ProcessGenAC1, DbG-1.1, OR2-1, OR2-3, " + logged,
         1},
        {"CDA fails on the ARQC: an AAC at once",
         [](KernelHarness& h) {
             int gac = 0;
             // gac is captured by copy into a mutable lambda, so the counter lives in the stored
             // lambda and only the first GENERATE AC (INS AE) is altered.
             h.answer = [&h, gac](const Bytes& cmd) mutable {
                 CardAnswer a;
                 if (cmd[1] == 0xAE && ++gac == 1) {
                     // A bit of the signature flipped.
                     a.rapdu = h.card->apdu(cmd);
                     // One bit, 24 bytes from the end, is flipped only when the answer is longer
                     // than 40 bytes. With this, the combined signature check fails and the row
                     // shows no TDHC/hash2/CID1 before the second answer.
                     if (a.rapdu.size() > 40) a.rapdu[a.rapdu.size() - 24] ^= 0x01;
                 }
                 return a;
             };
             h.startWithCard(contactProfile(), kOnlineTerminal);
         },
         online + ", " + secondAnswer + ", " + declined + ", " + scriptsAfter, 2},
        {"a format 1 answer to GET PROCESSING OPTIONS, its AFL cut",
         [&](KernelHarness& h) {
             // This GPO answer's AFL is cut; the kernel stops right after S3.RA with status 4.
             h.answer = gpoAnswer("8007 1980 0801010000 9000");
             h.startWithCard(contactProfile(), kOfflineTerminal);
         },
         "S3.RA", 4},
        {"a format 1 answer to GET PROCESSING OPTIONS",
         [&](KernelHarness& h) {
             h.answer = gpoAnswer("8006 1980 08010100 9000");
             // Every READ RECORD (INS B2) is held, so the run stops after the AFL is read. No
             // outcome exists yet, hence -1.
             h.hold = [](const Bytes& cmd) { return cmd[1] == 0xB2; };
             h.startWithCard(contactProfile(), kOfflineTerminal);
         },
         "S3.RA, S3-2, S3-6, AAFL", -1},
        {"level-1 error on a READ RECORD: try again",
         [](KernelHarness& h) {
             int reads = 0;
             // reads counts READ RECORDs in the stored lambda; the second one reports a level-1
             // error. Only one record's labels appear, then CT:TRY AGAIN with status 7.
             h.answer = [reads](const Bytes& cmd) mutable {
                 CardAnswer a;
                 if (cmd[1] == 0xB2 && ++reads == 2) a.l1Error = 2;
                 return a;
             };
             h.startWithCard(contactProfile(), kOfflineTerminal);
         },
         "S3.RA, S3-1, S3-6, AAFL, " + record + ", CT:TRY AGAIN", 7},
    };
    // Each path gets a fresh harness, so no database, log or PIN state carries over between rows.
    for (const Path& p : paths) {
        SCOPED_TRACE(p.what);
        std::string text;
        KernelHarness h;
        {
            // The capture is scoped to the setup and the run, so lines from the harness's
            // destructor are not part of the text.
            kernel_test::DebugCapture capture;
            p.run(h);
            h.run();
            text = capture.text();
        }
        // Status is checked before labels, so a row failing both reports the outcome first.
        EXPECT_EQ(lastStatus(h), p.status);
        EXPECT_EQ(stepLabels(text), p.labels);
    }
}

// Terminal action analysis: the labels of each way through it, from the
// action codes the issuer gave or left out and the terminal's type.
TEST(EmvDebugLabels, EachWayThroughActionAnalysis) {
    // set holds tag/value pairs written into the database after the run; a nullptr value removes
    // that object.
    struct Case {
        const char* what;
        std::vector<std::pair<std::uint32_t, const char*>> set;  // nullptr: the object is removed
        const char* labels;
    } cases[] = {
        {"no issuer codes, TVR clear: a TC",
         {{0x9F0E, nullptr}, {0x9F0F, nullptr}, {0x95, "0000000000"}, {0x9F35, "22"}},
         "TAA.1, TAA.2, TAA.4.1, TAA.7, TAA.8, TAA.9"},
        {"no issuer codes, a TVR bit: an ARQC",
         {{0x9F0E, nullptr}, {0x9F0F, nullptr}, {0x95, "0000008000"}, {0x9F35, "22"}},
         "TAA.1, TAA.2, TAA.4.1, TAA.7, TAA.8, TAA.11"},
        {"the terminal's denial code hit",
         {{0x9F0E, nullptr}, {0xDF8121, "0000008000"}, {0x95, "0000008000"}},
         "TAA.1, TAA.2, TAA.3"},
        {"the issuer's denial code hit",
         {{0x9F0E, "0000008000"}, {0x95, "0000008000"}},
         "TAA.1, TAA.4, tacden, iacden, tvr, TAA.5"},
        {"online only", {{0x9F0E, nullptr}, {0x9F35, "14"}}, "TAA.1, TAA.2, TAA.4.1, TAA.4.2"},
        {"offline only, no default code, a TVR bit",
         {{0x9F0E, nullptr}, {0x9F0D, nullptr}, {0x95, "0000008000"}, {0x9F35, "23"}},
         "TAA.1, TAA.2, TAA.4.1, TAA.6, TAA.13, TAA.14, TAA.17"},
        {"offline only, the default codes not hit",
         {{0x9F0E, nullptr}, {0x9F0D, "0000000000"}, {0xDF8120, "0000000000"}, {0x95, "0000008000"},
          {0x9F35, "23"}},
         "TAA.1, TAA.2, TAA.4.1, TAA.6, TAA.13, TAA.16, TAA.18"},
        {"offline only, no default code, TVR clear",
         {{0x9F0E, nullptr}, {0x9F0D, nullptr}, {0x95, "0000000000"}, {0x9F35, "26"}},
         "TAA.1, TAA.2, TAA.4.1, TAA.6, TAA.13, TAA.14, TAA.15"},
        {"a refund", {{0x9C, "20"}}, "TAA.0"},
    };
    // Each case starts a fresh harness, lets the kernel run up to its first held command, edits
    // the database, and only then calls the analysis directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KernelHarness h;
        // Without a main process, signals such as the language request get no answer.
        h.mainProcess = nullptr;
        // Holding every command stops the run at the first one sent, so the analysis below runs on
        // the database as it stands then.
        h.hold = [](const Bytes&) { return true; };
        h.startWithCard(contactProfile());
        h.run();
        for (const auto& kv : c.set) {
            if (kv.second != nullptr) {
                h.database.SetTag(Tag::Create(tagName(kv.first), hex(kv.second), true));
            } else if (Tag* t = h.db(kv.first)) {
                h.database.Remove(t->info->index);
            }
        }
        std::string text;
        {
            kernel_test::DebugCapture capture;
            h.emv.ct_terminal_action_analysis();
            text = capture.text();
        }
        // Every way through the analysis ends with GAC.29, even the denial ones, so it is appended
        // to each expected list.
        EXPECT_EQ(stepLabels(text), std::string(c.labels) + ", GAC.29");
    }
}

// The routines that recover a key once more (the ICC key, the PIN
// encipherment key from its own certificate) each write their own lines.
TEST(EmvDebugLabels, EachKeyRecoveryRoutineWritesItsOwnLines) {
    KernelHarness h;
    // Holding only GENERATE AC lets the run read records and recover keys, then stop in WAIT_GAC1.
    h.hold = [](const Bytes& c) { return c[1] == 0xAE; };
    h.startWithCard(contactProfile(), kOfflineTerminal);
    h.run();
    ASSERT_EQ(h.state, Emv::WAIT_GAC1);  // the keys are recovered
    const cardsim::RsaKey issuer = cardsim::RsaKey::fromPem(KernelHarness::cardsimFile("keys/issuer.pem"));
    // The PIN key used here is the ICC key pair of the simulated card, so its exponent also serves
    // as 9F47.
    const cardsim::RsaKey pinKey = cardsim::RsaKey::fromPem(KernelHarness::cardsimFile("keys/icc.pem"));
    const Bytes pan = hex("5413330089600010");
    // Builds a certificate for the PIN key, signed by the issuer, for the given PAN and expiry.
    // Its signedBlock and remainder go into 9F2D and 9F2F.
    auto pinCertificate = [&](const Bytes& forPan, const char* expiry) {
        return cardsim::makeIccCertificate(issuer, pinKey, forPan, {hex(expiry), hex("000013")}, Bytes());
    };
    const cardsim::Certificate good = pinCertificate(pan, "1249");
    // The same certificate with another hash algorithm indicator.
    Bytes block = issuer.publicOp(good.signedBlock);
    block.at(17) = 0x02;
    const Bytes badIndicator = issuer.privateOp(block);

    // The issuer certificate read at the start; each case puts it back in 90 before applying its
    // own set.
    const Bytes issuerCertificate = h.dbValue(0x90);
    // Signed with the CA key but dated 1124, for the expired issuer case.
    const cardsim::Certificate expiredIssuer = cardsim::makeIssuerCertificate(
        cardsim::RsaKey::fromPem(KernelHarness::cardsimFile("keys/ca_f1.pem")), issuer, pan, {hex("1124"), hex("000012")});
    // The expected line carries the CA modulus size and the certificate size minus one. This
    // matches the case that drops the certificate's first byte.
    const std::string issuerLength =
        "ca/iss size mismatch ca = " +
        std::to_string(cardsim::RsaKey::fromPem(KernelHarness::cardsimFile("keys/ca_f1.pem")).modulus().size()) +
        ", iss = " + std::to_string(issuerCertificate.size() - 1);

    enum Routine { BothKeys, IccKey, PinKey, IssuerKey };
    struct Case {
        const char* what;
        Routine routine;
        std::vector<std::pair<std::uint32_t, Bytes>> set;
        bool vendorExpiry;
        bool ok;
        std::string lines;
    } cases[] = {
        {"both keys, the ICC key's hash failing", BothKeys, {{0x9F47, hex("05")}}, false, false,
         "Remainder:, SDA, Hash verification failed Retrieve Keys Contact"},
        {"the ICC key", IccKey, {}, false, true,
         "Remainder:, SDA, APAN, RPAN, icc date check is allowed 3, ICC key ok"},
        {"the ICC key, another exponent", IccKey, {{0x9F47, hex("05")}}, false, false,
         "Remainder:, SDA, Hash verification failed Retrieve ICC Key"},
        {"the ICC key by the vendor's date", IccKey, {}, true, false,
         "Remainder:, SDA, APAN, RPAN, icc date check is disabled 3, emv icc is expired 5"},
        // The data to be hashed are shown as they are gathered, before the
        // tag list they include is looked at.
        {"the ICC key, a static data tag list naming another object", IccKey, {{0x9F4A, hex("829F36")}}, false,
         false, "Remainder:, SDA"},
        {"a PIN key", PinKey, {{0x9F2D, good.signedBlock}, {0x9F2F, good.remainder}}, false, true,
         "icc date check is allowed 2, PIN key retrieved"},
        {"a PIN key certificate of another length", PinKey,
         {{0x9F2D, Bytes(good.signedBlock.begin() + 1, good.signedBlock.end())}}, false, false, "Size mismatch"},
        {"a PIN key certificate that does not open", PinKey, {{0x9F2D, Bytes(good.signedBlock.size(), 0x11)}}, false,
         false, "Invalid PIN cert format"},
        {"another hash algorithm", PinKey, {{0x9F2D, badIndicator}, {0x9F2F, good.remainder}}, false, false,
         "Message format error"},
        {"another exponent", PinKey, {{0x9F2D, good.signedBlock}, {0x9F2F, good.remainder}, {0x9F2E, hex("05")}},
         false, false, "Hash verification failed Recover PIN Key"},
        {"a PIN key without its remainder", PinKey, {{0x9F2D, good.signedBlock}}, false, false,
         "Hash verification failed Recover PIN Key"},
        {"another card's PIN key", PinKey,
         {{0x9F2D, pinCertificate(hex("5413330089600011"), "1249").signedBlock}, {0x9F2F, good.remainder}}, false,
         false, "PAN mismatch"},
        {"an expired PIN key", PinKey,
         {{0x9F2D, pinCertificate(pan, "1124").signedBlock}, {0x9F2F, good.remainder}}, false, false,
         "icc date check is allowed 2, icc expired"},
        {"a PIN key by the vendor's date", PinKey, {{0x9F2D, good.signedBlock}, {0x9F2F, good.remainder}}, true,
         false, "icc date check is disabled 2, emv icc is expired 4"},
        // Last: a failed one leaves no issuer key.
        {"the issuer key", IssuerKey, {}, false, true, "Get Issuer Key. CA key index F1"},
        {"an issuer certificate of another length", IssuerKey,
         {{0x90, Bytes(issuerCertificate.begin() + 1, issuerCertificate.end())}}, false, false,
         "Get Issuer Key. CA key index F1, " + issuerLength},
        {"an issuer certificate that does not open", IssuerKey, {{0x90, Bytes(issuerCertificate.size(), 0x11)}}, false,
         false, "Get Issuer Key. CA key index F1"},
        {"an expired issuer certificate", IssuerKey, {{0x90, expiredIssuer.signedBlock}, {0x92, expiredIssuer.remainder}},
         false, false, "Get Issuer Key. CA key index F1"},
    };
    // Dump lines are matched as name followed directly by a colon.
    static const char* const dumps[] = {"Remainder:", "SDA", "APAN", "RPAN"};
    // Other kernels' lines of the same steps are no lines of this one.
    static const char* const texts[] = {"Get Issuer Key", "ca/iss size mismatch", "size =", "Issuer Cert Expired",
                                        "Get Keys failed", "Size mismatch", "RSA Failed",
                                        "Invalid PIN cert format",
                                        "Message format error", "Hash verification failed", "PAN mismatch",
                                        "icc date check", "icc expired", "emv icc is expired",
                                        "Invalid certificate size", "PIN key retrieved", "ICC key ok"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case first clears 9F2D, 9F2E, 9F2F and 9F4A, then restores 90 and sets both
        // exponents to the PIN key's. What an earlier case set does not leak into the next.
        for (std::uint32_t name : {0x9F2Du, 0x9F2Eu, 0x9F2Fu, 0x9F4Au})
            if (Tag* t = h.db(name)) h.database.Remove(t->info->index);
        h.database.SetTag(Tag::Create(tagName(0x90), issuerCertificate, true));
        h.database.SetTag(Tag::Create(tagName(0x9F47), pinKey.exponent(), true));
        h.database.SetTag(Tag::Create(tagName(0x9F2E), pinKey.exponent(), true));
        for (const auto& kv : c.set) h.database.SetTag(Tag::Create(tagName(kv.first), kv.second, true));
        // Selects the vendor's expiry check; the expected lines then say "disabled" and report the
        // certificate as expired.
        h.emv.m_expiryCheckDisabled = c.vendorExpiry;
        std::string text;
        bool ok = false;
        {
            kernel_test::DebugCapture capture;
            // Picks the routine for the case; the capture holds only that routine's lines.
            ok = c.routine == BothKeys ? h.emv.retrieveKeys()
                 : c.routine == IccKey ? h.emv.RetrieveICCKey()
                 : c.routine == PinKey ? h.emv.RecoverPinKey()
                                       : h.emv.RetrieveIssuerKey();
            text = capture.text();
        }
        EXPECT_EQ(ok, c.ok);
        std::string out;
        for (const std::string& line : kernel_test::writtenLines(text)) {
            std::string label;
            for (const char* d : dumps)
                if (line.rfind(std::string(d) + ":", 0) == 0) label = d;
            for (const char* t : texts)
                if (label.empty() && line.rfind(t, 0) == 0) label = line.substr(0, line.find_last_not_of(' ') + 1);
            if (!label.empty()) out += (out.empty() ? "" : ", ") + label;
        }
        EXPECT_EQ(out, c.lines);
    }
}

// Application initiation: each level of the FCI prints its own lines, and
// the scripts of the activation are sorted even when there is one.
TEST(EmvDebugLabels, TheFciLevelsAndTheActivationsScripts) {
    // Only the listed prefix is added, not the line; the first matching prefix wins, so the order
    // of the entries matters.
    static const char* const initiation[] = {"FCI", "Enter", "tag accepted", "tag bypassed 1", "tag bypassed 2",
                                             "tag declined", "A5", "BFOC", "TRUE", "SORTING ISSUER SCRIPTS",
                                             "Index ="};
    KernelHarness h;
    h.mainProcess = nullptr;
    h.hold = [](const Bytes&) { return true; };
    // The card is loaded without startWithCard, so the activation below can carry a hand-built
    // BF35 in place of the card's FCI.
    h.useCardJson(contactProfile());
    // A5 holds one object the contact kernel does not know, and BF0C.
    const Bytes v = hex("8407A0000000041010 A510 5003414243 C10100 BF0C05 9F4D020B0A");
    // The whole byte string becomes BF35's value: an 84, an A5 with three children, and no BF0C at
    // the FCI's own level.
    Tag* bf35 = Tag::Create(tagName(0xBF35), v.data(), std::uint32_t(v.size()), true);
    Objects data = purchase();
    // One 71 script is added to the transaction data, so the sorting lines show up even with a
    // single script.
    data.emplace_back(0x71, hex("9F180400000007"));
    std::string text;
    {
        kernel_test::DebugCapture capture;
        h.start(h.makeAct(bf35, {}, data));
        h.run();
        text = capture.text();
    }
    std::string out;
    for (std::string line : kernel_test::writtenLines(text)) {
        // Trailing spaces are cut before the prefixes are compared.
        line.erase(line.find_last_not_of(' ') + 1);
        for (const char* l : initiation) {
            if (line.rfind(l, 0) == 0) {
                out += (out.empty() ? "" : ", ") + std::string(l);
                break;
            }
        }
    }
    // The FCI's own children say why one is passed over, those of A5 only
    // whether they are taken, those of BF0C nothing after "BFOC".
    EXPECT_EQ(out, "FCI, tag accepted, tag bypassed 2, tag accepted, tag declined, tag declined, BFOC, TRUE, "
                   "SORTING ISSUER SCRIPTS, Index =");
    // With no main process, the language request stays unanswered and the kernel waits for it.
    EXPECT_EQ(h.state, Emv::WAIT_LANGUAGE);

    // The chosen language is told by its line alone.
    {
        kernel_test::DebugCapture capture;
        // The language answer is posted by hand, in place of the main process.
        h.post(Tag::Create(tagName(0xDF7E), hex("656E"), true));
        h.run();
        text = capture.text();
    }
    std::vector<std::string> language;
    for (const std::string& line : kernel_test::writtenLines(text))
        if (line.rfind("SELECTED LANGUAGE", 0) == 0) language.push_back(line);
    // The line is expected exactly as "SELECTED LANGUAGE IS ", with nothing after it.
    EXPECT_EQ(language, std::vector<std::string>{"SELECTED LANGUAGE IS "});
}

}  // namespace

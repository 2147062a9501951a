/*
 * Tests ProcessS pre-processing, which compares a request's amount and currency with a
 * combination's limits and writes indicator bytes, tag DF14, into the tags it works on. The first
 * two tests call each combination_preprocessing variant directly on a request tree (FF7C) and a
 * configuration tree (FF0C) and compare the returned DF14 as hex. The later tests run
 * preprocessing over whole FF0E lists of FF0F combinations, through the C entry points and
 * directly. They check the return value, which combinations gained DF14, and the debug texts
 * written on the way. Trees made by tree() are left to Tag::clearPool at each test's end; trees
 * built with the last argument false are deleted by the test itself.
 */
#include <gtest/gtest.h>

#include <kernel_api/tlv_functions.h>
#include <kernel_api/xml_config.h>
#include <kernel_core/tag.h>

#include "debug_texts.h"
#include "kernel_entry/entry_api.h"
#include "process_s.h"
#include "records.h"

using Bytes = std::vector<std::uint8_t>;
namespace tags = entry::tags;

namespace {

// A pooled constructed tag whose children are the data objects of `hex`.
Tag* tree(const std::string& name, const char* hex) {
    // The hex is passed with the last argument true, so the tag's children come from the parsed
    // objects; callers assert that the result is not null before using it.
    return Tag::Create(name, KernelApi::stringToHex(hex), true);
}

// Turns a result tag into the hex text of its value and deletes that tag, so each DF14 returned by
// a pre-processing call is freed here; expected values are written in lower case, as in
// "063e800000".
std::string df14(Tag* t) {
    std::string s = KernelApi::hexToString(t->value);
    delete t;
    return s;
}

// One direct call of combination_preprocessing: request holds FF7C's objects, cfg holds FF0C's,
// and want is the DF14 expected back, one indicator byte followed by the four TTQ bytes as
// pre-processing leaves them. Spaces only split the hex for reading, even inside an object as in
// "DF810301 80".
struct Case {
    const char* what;
    const char* request;
    const char* cfg;
    const char* ttq;  // null: no TTQ argument
    const char* want;
};

}  // namespace

TEST(Preprocessing, GenericIndicatorsFollowAmountsAndLimits) {
    const Case cases[] = {
        {"below every limit", "9F0206000000000500", "DF810301A8 DF812306000000010000 DF812406000000300000 DF812606000000050000",
         "36000000", "0036000000"},
        {"status check: 1.00 in 978", "9F0206000000000100 5F2A020978", "DF810301 80", "36000000", "0136800000"},
        {"status check needs a listed currency", "9F0206000000000100 5F2A020999", "DF81030180", "36000000",
         "0036000000"},
        {"status check: 1.00 in 398", "9F0206000000000100 5F2A020398", "DF81030180", "36000000", "0136800000"},
        {"status check: 1.00 in 643", "9F0206000000000100 5F2A020643", "DF81030180", "36000000", "0136800000"},
        {"status check: 1.00 in 840", "9F0206000000000100 5F2A020840", "DF81030180", "36000000", "0136800000"},
        {"status check: 1.00 in 974", "9F0206000000000100 5F2A020974", "DF81030180", "36000000", "0136800000"},
        {"status check: 1.00 in 980", "9F0206000000000100 5F2A020980", "DF81030180", "36000000", "0136800000"},
        {"status check needs exactly 1.00", "9F0206000000000101 5F2A020978", "DF81030180", "36000000",
         "0036000000"},
        {"amount equal to the transaction limit is not allowed", "9F0206000000300000",
         "DF810301 20 DF812406000000300000", nullptr, "0200000000"},
        {"amount below the transaction limit", "9F0206000000299999", "DF81030120 DF812406000000300000", nullptr,
         "0000000000"},
        {"amount equal to the floor limit does not exceed it", "9F0206000000010000", "DF812306000000010000",
         "36000000", "0036000000"},
        {"amount above the floor limit", "9F0206000000010001", "DF812306000000010000", "36000000", "1036800000"},
        {"terminal floor limit when no reader floor limit", "9F0206000000000101", "9F1B0400000064", "36000000",
         "1036800000"},
        {"terminal floor limit is binary: an equal amount does not exceed it", "9F0206000000000100",
         "9F1B0400000064", "36000000", "0036000000"},
        {"terminal floor limit ignored beside the reader one", "9F0206000000000101",
         "9F1B0400000064 DF812306000000010000", "36000000", "0036000000"},
        {"amount equal to the CVM limit needs a CVM", "9F0206000000050000", "DF81030108 DF812606000000050000",
         "36000000", "0836400000"},
        {"CVM limit without the flag", "9F0206000000050000", "DF81030100 DF812606000000050000", "36000000",
         "0036000000"},
        {"zero amount without option", "9F0206000000000000", "DF81030140", "36000000", "0636000000"},
        {"zero amount with option 02: as without one", "9F0206000000000000", "DF81030140 DF320102", "36000000",
         "0636000000"},
        {"zero amount with option 01, online capable", "9F0206000000000000", "DF81030140 DF320101", "36000000",
         "0436800000"},
        {"zero amount with option 01, offline only", "9F0206000000000000", "DF81030140 DF320101", "3E000000",
         "063e800000"},
        {"reserved TTQ bits cleared", "9F0206000000000001", "", "FFFFFFFF", "00bf20c000"},
    };
    // Each case builds fresh request, configuration and optional TTQ tags; none is deleted inside
    // the loop, because Tag::clearPool after the loop releases them, and df14 deletes only the
    // returned DF14.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tag* request = tree(tags::kFF7C, c.request);
        Tag* cfg = tree(tags::kFF0C, c.cfg);
        // A null ttq runs the call without a TTQ; those rows expect zeros in the TTQ part of DF14,
        // e.g. "0200000000" when the amount equals the transaction limit.
        Tag* ttq = c.ttq ? Tag::Create(tags::k9F66, KernelApi::stringToHex(c.ttq), true) : nullptr;
        // A failed parse ends the whole test here, not just this row, so a malformed hex string in
        // a new case stops the table.
        ASSERT_NE(request, nullptr);
        ASSERT_NE(cfg, nullptr);
        EXPECT_EQ(df14(ProcessS::combination_preprocessing(request, ttq, cfg)), c.want);
    }
    Tag::clearPool();
}

TEST(Preprocessing, KernelVariantsUseTheirOwnRules) {
    struct VariantCase {
        const char* what;
        // The variant under test; its two arguments are the FF7C and FF0C trees, in that order.
        Tag* (*run)(Tag*, Tag*);
        const char* request;
        const char* cfg;
        const char* want;
    };
    // In the _mir rows, DF53 and DF54 set 02 only when the amount exceeds both, and without DF51
    // an amount above DF52 still sets 08. Among the _gmt rows that differ in DF8110 and DF810B,
    // only 04 with 00 clears the transaction-limit indicator. A zero amount sets 04 for a purchase
    // or a missing 9C, but not for type 20.
    const VariantCase cases[] = {
        {"Mir: amount equal to DF52 needs no CVM", ProcessS::combination_preprocessing_mir,
         "9F0206000000001000", "DF510600000000F000 DF5206000000001000", "0000000000"},
        {"Mir: above DF52 and DF51", ProcessS::combination_preprocessing_mir, "9F0206000000001001",
         "DF5106000000001000 DF5206000000001000", "1800000000"},
        {"Mir: without DF51, equal to DF52 needs no CVM", ProcessS::combination_preprocessing_mir,
         "9F0206000000001000", "DF5206000000001000", "0000000000"},
        {"Mir: without DF51 only the CVM limit", ProcessS::combination_preprocessing_mir,
         "9F0206000000001001", "DF5206000000001000", "0800000000"},
        {"Mir: above both DF53 and DF54", ProcessS::combination_preprocessing_mir, "9F0206000000001001",
         "DF5306000000001000 DF5406000000000500", "0200000000"},
        {"Mir: above DF53 only", ProcessS::combination_preprocessing_mir, "9F0206000000001001",
         "DF5306000000001000 DF5406000000002000", "0000000000"},
        {"Gemalto: other type matches the request type", ProcessS::combination_preprocessing_gmt,
         "9F0206000000999999 9C0100 DF811001 04 DF810B0100", "DF81030120 DF812406000000000001", "0000000000"},
        {"Gemalto: other type without the option bit", ProcessS::combination_preprocessing_gmt,
         "9F0206000000999999 9C0100 DF811001 03 DF810B0100", "DF81030120 DF812406000000000001", "0200000000"},
        {"Gemalto: option bit with another type", ProcessS::combination_preprocessing_gmt,
         "9F0206000000999999 9C0100 DF811001 04 DF810B0101", "DF81030120 DF812406000000000001", "0200000000"},
        {"Gemalto: limits", ProcessS::combination_preprocessing_gmt, "9F0206000000050000 9C0100",
         "DF81030128 DF812406000000050000 DF812306000000010000 DF812606000000050000", "1a00000000"},
        {"Gemalto: zero amount of a purchase", ProcessS::combination_preprocessing_gmt,
         "9F0206000000000000 9C0100", "DF81030140", "0400000000"},
        {"Gemalto: zero amount of a refund", ProcessS::combination_preprocessing_gmt, "9F0206000000000000 9C0120",
         "DF81030140", "0000000000"},
        {"Gemalto: zero amount without a transaction type", ProcessS::combination_preprocessing_gmt,
         "9F0206000000000000", "DF81030140", "0400000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both trees come from tree() and the result is freed by df14, so nothing from this call
        // needs deleting here.
        EXPECT_EQ(df14(c.run(tree(tags::kFF7C, c.request), tree(tags::kFF0C, c.cfg))), c.want);
    }
    // UnionPay: transaction limit without a flag, floor limit sets online.
    EXPECT_EQ(df14(ProcessS::combination_preprocessing_cup(
                  tree(tags::kFF7C, "9F0206000000010001"), Tag::Create(tags::k9F66, Bytes{0x36, 0xC0, 0, 0}, true),
                  tree(tags::kFF0C, "DF812406000000010001 DF812306000000010000"))),
              "1236800000");
    // Releases the trees made above, including the TTQ passed to the _cup variant.
    Tag::clearPool();
}

// Stand-alone pre-processing over the shipped configuration: the indicators
// land in the combinations of the request's transaction type.
TEST(Preprocessing, StandAloneRunMarksTheConfiguredCombinations) {
    // Initialisation must succeed before configure_emv_contactless; after that call
    // conf_contactless, inspected below, holds the configured combinations.
    ASSERT_EQ(emv2_init(), 0);
    // Gives one purchase combination for kernel 03, with a transaction limit of 100.00 checked by
    // DF8103 20, and one type-20 combination for kernel 02 with no tags.
    const char* doc = R"(<c><contactless><applications>
      <kernel id="03"><application aid="A0000000031010"><configurations>
        <configuration transaction-type="00"><tag name="9F66">36004000</tag>
          <tag name="DF8103">20</tag><tag name="DF8124">000000010000</tag></configuration>
      </configurations></application></kernel>
      <kernel id="02"><application aid="A0000000041010"><configurations>
        <configuration transaction-type="20"/></configurations></application></kernel>
      </applications></contactless></c>)";
    // Converts the XML into the bytes handed to configure_emv_contactless, with their length
    // passed as int.
    const Bytes cfg = KernelApi::parseEmvContactlessConfig(doc);
    ASSERT_EQ(configure_emv_contactless(cfg.data(), static_cast<int>(cfg.size())), 0);
    struct Run {
        const char* request;
        int want;
    };
    // Each run pairs a request's objects with the expected return: 1 when a combination of the
    // request's type is allowed, 0 otherwise.
    const Run runs[] = {
        {"9C0100 9F0206000000000500", 1},
        {"9C0100 9F0206000000010000", 0},   // the only purchase combination is not allowed
        {"9C0120 9F0206000000999999", 1},   // kernel 2 has no variant: allowed, no DF14
        {"9C0109 9F0206000000000001", 0},   // no combination of this type
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.request);
        const Bytes req = KernelApi::stringToHex(r.request);
        // The runs share one configuration and go in order, so each purchase run rewrites the same
        // DF14, and the checks after the loop see the second run's result.
        EXPECT_EQ(contactless_preprocessing2(req.data(), static_cast<int>(req.size())), r.want);
    }
    // The first FF0F is the purchase combination. Its DF14, 02 36004000, comes from the second
    // run: 100.00 equals the transaction limit, so 02 is set and the TTQ stays as configured.
    Tag* first = conf_contactless->Find(tags::kFF0E)->Find(tags::kFF0F);
    ASSERT_NE(first->Find(tags::kDF14), nullptr);
    EXPECT_EQ(KernelApi::hexToString(first->Find(tags::kDF14)->value), "0236004000");
    int withIndicators = 0;
    // Only the kernel 03 combination holds DF14, since kernel 2's has no variant and the type-09
    // run matches none.
    for (auto& kv : conf_contactless->Find(tags::kFF0E)->children) withIndicators += kv.second->IsPresent(tags::kDF14);
    EXPECT_EQ(withIndicators, 1);
    // Once the configuration is released, a purchase request finds no combination and the vector
    // overload returns 0.
    release_configuration();
    EXPECT_EQ(contactless_preprocessing(Bytes{0x9C, 0x01, 0x00}), 0);

    // A kernel without a variant counts as allowed even without FF0C; a
    // combination without 9C matches no request, not every one.
    struct Tree {
        const char* combinations;
        int want;
    };
    // Each list holds one FF0F with kernel id 02 and no FF0C. Only the first has 9C 00 and is
    // allowed; the second lacks 9C and is refused. The lengths 0A, 07 and 04 must match the bytes
    // that follow when these rows are edited.
    const Tree trees[] = {{"FF0E0A FF0F07 9C0100 9F2A0102", 1}, {"FF0E07 FF0F04 9F2A0102", 0}};
    const Bytes purchase = KernelApi::stringToHex("FF7C03 9C0100");
    for (const auto& t : trees) {
        SCOPED_TRACE(t.combinations);
        const Bytes tlv = KernelApi::stringToHex(t.combinations);
        // Built with the last argument false and freed by the deletes below rather than by
        // Tag::clearPool.
        Tag* combinations = Tag::CreateFromTLV(tlv.data(), static_cast<std::uint32_t>(tlv.size()), false);
        Tag* request = Tag::CreateFromTLV(purchase.data(), static_cast<std::uint32_t>(purchase.size()), false);
        ASSERT_NE(combinations, nullptr);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(ProcessS::preprocessing(request, combinations), t.want);
        delete request;
        delete combinations;
    }
}

// A Visa combination with dynamic reader limits enabled (DF811B byte 1 bit
// 80) gets indicators for each limit set too, which leave the result alone;
// without the bit the sets get none. A terminal of category 1 is allowed
// without pre-processing.
TEST(Preprocessing, DynamicReaderLimitSetsAndTerminalCategory) {
    // Each case puts one purchase combination for kernel 03 under FF0E, with FF0C from cfg and an
    // FF37 holding two FF36 limit sets with transaction limits 1000.00 and 1.00; the request
    // amount is 500.00.
    struct Case {
        const char* what;
        const char* cfg;  // FF0C's objects
        // With limit sets enabled this stays 0: it follows the combination's own 100.00 limit,
        // even though the first set alone would allow 500.00.
        int result;
        const char* combination;       // its DF14; "" none
        // Trace for "limit sets enabled": 500.00 is below the first set's 1000.00 (00) and not
        // below the second's 1.00 (02), each followed by the unchanged TTQ 36004000.
        std::vector<std::string> sets;  // DF14 of each FF36; "" none
    } cases[] = {
        {"limit sets enabled", "9F660436004000 DF811B020080 DF810301 20 DF812406000000010000", 0, "0236004000",
         {"0036004000", "0236004000"}},
        {"limit sets not enabled", "9F660436004000 DF811B020000 DF81030120 DF812406000000010000", 0, "0236004000",
         {"", ""}},
        {"terminal category 1", "8B050001020001 DF81030120 DF812406000000010000", 1, "", {"", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 9C and 9F2A come first in the FF0F value; FF37 is then appended beside FF0C, not inside
        // it.
        Bytes combination = KernelApi::stringToHex("9C0100 9F2A0103");
        for (const Bytes& part : {KernelApi::makeTag("FF0C", KernelApi::stringToHex(c.cfg)),
                                  KernelApi::makeTag("FF37", KernelApi::stringToHex(
                                                                 "FF360F DF81030120 DF812406000000100000"
                                                                 "FF360F DF81030120 DF812406000000000100"))})
            combination.insert(combination.end(), part.begin(), part.end());
        // Deleted at the end of each iteration, while the request made by tree() waits for
        // Tag::clearPool.
        Tag* combinations = Tag::Create(tags::kFF0E, KernelApi::makeTag("FF0F", combination), false);
        ASSERT_NE(combinations, nullptr);
        EXPECT_EQ(ProcessS::preprocessing(tree(tags::kFF7C, "9C0100 9F0206000000050000"), combinations), c.result);
        Tag* comb = combinations->Find(tags::kFF0F);
        // Returns "" when a tag has no DF14, which is how the expectations mark an untouched
        // combination or set.
        auto indicators = [](Tag* t) {
            Tag* d = t->Find(tags::kDF14);
            return d != nullptr ? KernelApi::hexToString(d->value) : std::string();
        };
        EXPECT_EQ(indicators(comb), c.combination);
        std::vector<std::string> got;
        for (auto& kv : comb->Find(tags::kFF37)->children) got.push_back(indicators(kv.second));
        EXPECT_EQ(got, c.sets);
        delete combinations;
    }
    Tag::clearPool();
}

// Pre-processing's debug texts, one row per way through it: each step
// writes its own text, in order, and no other step writes it.
TEST(PreprocessingDebugTexts, EachStepWritesItsText) {
    // One FF0F of FF0E: its transaction type and kernel id, then the rest.
    auto combination = [](const char* kernel, const std::string& rest) {
        // Every combination built here is a purchase (9C 00) for the given kernel id, so only the
        // last row's hand-built FF0F, typed 20, tests a type mismatch.
        Bytes v = KernelApi::stringToHex(std::string("9C0100 9F2A01") + kernel);
        const Bytes more = KernelApi::stringToHex(rest);
        v.insert(v.end(), more.begin(), more.end());
        return KernelApi::hexToString(KernelApi::makeTag("FF0F", v));
    };
    // more is appended after the FF0C, not inside it, which is how the limit set is placed beside
    // the configuration.
    auto fields = [](const char* ff0c, const char* more = "") {
        return KernelApi::hexToString(KernelApi::makeTag("FF0C", KernelApi::stringToHex(ff0c))) + more;
    };
    // A Visa configuration with a TTQ: floor limit 100.00, CVM limit 500.00,
    // transaction limit 1000.00, each checked.
    const std::string visa = "9F660436004000 DF810301A8 DF812306000000010000 DF812606000000050000 "
                             "DF812406000000100000";
    // One FF36 with a transaction limit of 1000.00, checked by DF8103 20.
    const std::string limitSet = KernelApi::hexToString(
        KernelApi::makeTag("FF37", KernelApi::stringToHex("FF360F DF81030120 DF812406000000100000")));
    // lines are the expected debug texts, in order, after linesOf filters the written text against
    // preprocessingTexts().
    struct Row {
        const char* what;
        const char* request;
        std::vector<std::string> combinations;
        std::vector<std::string> lines;
    };
    // Each row's first text carries d equal to its number of FF0F combinations. A "kid =" line
    // follows for each combination whose type matches the purchase, so the last row's fourth
    // combination, typed 20, adds none. Texts such as "App  allowed-2", with two spaces, must be
    // copied exactly.
    const Row rows[] = {
        {"Visa: floor and CVM limits exceeded, limit sets enabled", "9C0100 9F0206000000050000",
         {combination("03", fields((visa + " DF811B020080").c_str()) + limitSet)},
         {"preprocessing ... d = 1", "kid = 03", "Terminal category (ep2) 00", "App  allowed-2",
          "Contactless Floor Limit exceeded", "CVM Limit Exceeded", "Online Cryptogram Required", "ENABLE DRL = 1",
          "DRL EXISTS", "App  allowed-2"}},
        {"Visa: transaction limit reached, limit sets not enabled", "9C0100 9F0206000000100000",
         {combination("03", fields(visa.c_str()) + limitSet)},
         {"preprocessing ... d = 1", "kid = 03", "Terminal category (ep2) 00", "App not allowed-2",
          "Contactless Floor Limit exceeded", "CVM Limit Exceeded", "Online Cryptogram Required",
          "ENABLE DRL = 0"}},
        {"Visa: zero amount with option 01", "9C0100 9F0206000000000000",
         {combination("03", fields("9F660436004000 DF810301 40 DF320101"))},
         {"preprocessing ... d = 1", "kid = 03", "Terminal category (ep2) 00", "App  allowed-2",
          "Zero Check enabled for option 01", "ENABLE DRL = 0"}},
        {"Visa: zero amount without the option", "9C0100 9F0206000000000000",
         {combination("03", fields("9F660436004000 DF81030140"))},
         {"preprocessing ... d = 1", "kid = 03", "Terminal category (ep2) 00", "App  allowed-2",
          "Application not Allowed-3", "ENABLE DRL = 0"}},
        {"Visa: terminal category 1 is allowed as it stands", "9C0100 9F0206000000050000",
         {combination("03", fields("8B050001020001 DF81030120 DF812406000000010000"))},
         {"preprocessing ... d = 1", "kid = 03", "Terminal category (ep2) 01"}},
        {"UnionPay: transaction limit and reader floor limit; terminal floor limit", "9C0100 9F0206000000010001",
         {combination("07", fields("9F660436C00000 DF812406000000010001 DF812306000000010000")),
          combination("07", fields("9F1B0400000064"))},
         {"preprocessing ... d = 2", "kid = 07", "CUP KERNEL PREPROCESSING cf = 1", "Cup app is not allowed-1",
          "Cup contactless floor limit exceeded", "kid = 07", "CUP KERNEL PREPROCESSING cf = 1",
          "Cup app is allowed-2", "Cup floor limit exceeded"}},
        {"Gemalto: status check and every limit", "9C0100 9F0206000000000100 5F2A020978",
         {combination("FC", fields("DF810301A8 DF812406000000000100 DF812306000000000050 DF812606000000000100"))},
         {"preprocessing ... d = 1", "kid = FC", "GEMALTO KERNEL PREPROCESSING cf = 1", "R3.2", "R3.3-1",
          "R3.5-1. app not allowed", "R3.6-1. cfl exceeded", "R3.7-1. cvm limit exceeded", "R3.8"}},
        {"Gemalto: other type equal to the transaction type", "9C0100 9F0206000000000100 DF811001 04 DF810B0100",
         {combination("FC", fields("DF810301A8 DF812406000000000100"))},
         {"preprocessing ... d = 1", "kid = FC", "GEMALTO KERNEL PREPROCESSING cf = 1", "R3.2", "R3.2-1"}},
        {"Gemalto: zero amount; terminal floor limit", "9C0100 9F0206000000000000",
         {combination("FC", fields("DF81030140"))},
         {"preprocessing ... d = 1", "kid = FC", "GEMALTO KERNEL PREPROCESSING cf = 1", "R3.2", "R3.4-1",
          "R3.8"}},
        {"Gemalto: terminal floor limit", "9C0100 9F0206000000000200",
         {combination("FC", fields("9F1B0400000064"))},
         {"preprocessing ... d = 1", "kid = FC", "GEMALTO KERNEL PREPROCESSING cf = 1", "R3.2",
          "R3.6-2. cfl exceeded", "R3.8"}},
        {"Mir: every limit", "9C0100 9F0206000000002000",
         {combination("FD", fields("DF5106000000001000 DF5206000000001000 DF5306000000001000 DF5406000000000500"))},
         {"preprocessing ... d = 1", "kid = FD", "MIR KERNEL PREPROCESSING cf = 1", "Combination preprocssing MIR",
          "App not allowed-2", "Contactless Floor Limit exceeded", "CVM Limit Exceeded", "FLAGS = 1A"}},
        {"Mir without DF51: the CVM limit writes no text", "9C0100 9F0206000000002000",
         {combination("FD", fields("DF5206000000001000"))},
         {"preprocessing ... d = 1", "kid = FD", "MIR KERNEL PREPROCESSING cf = 1", "Combination preprocssing MIR",
          "FLAGS = 08"}},
        {"no variant, no FF0C, another transaction type", "9C0100 9F0206000000002000",
         {combination("02", ""), combination("03", ""), combination("FD", ""),
          KernelApi::hexToString(KernelApi::makeTag("FF0F", KernelApi::stringToHex("9C0120 9F2A0103")))},
         {"preprocessing ... d = 4", "kid = 02", "kid = 03", "kid = FD"}},
    };
    // The first row writes "App  allowed-2" twice: once for the combination and once for its limit
    // set, whose 1000.00 limit allows 500.00. In the second row DF811B is absent, so the texts end
    // at "ENABLE DRL = 0" and the set is skipped.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string all;
        for (const std::string& c : r.combinations) all += c;
        // Deleted after each row; the request made by tree() is left to Tag::clearPool.
        Tag* combinations = Tag::Create(tags::kFF0E, KernelApi::stringToHex(all), false);
        ASSERT_NE(combinations, nullptr);
        Tag* request = tree(tags::kFF7C, r.request);
        // Only the written text is compared; the return of preprocessing is ignored here because
        // the earlier tests check it.
        const std::string written = kernel_test::writtenWhile([&] { ProcessS::preprocessing(request, combinations); });
        EXPECT_EQ(entry_test::linesOf(written, entry_test::preprocessingTexts()), r.lines);
        delete combinations;
    }
    Tag::clearPool();
}

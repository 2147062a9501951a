// A host program configures the CA keys and the exception file through the
// facade and pays with simulated cards: every contactless kernel that reads
// the exception file finds a card listed in the file the XML reader builds,
// and a refused reload of either file leaves the one in use.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bkr_contactless_l1.h>
#include <bkr_contactless_l1_control.h>

#include "kernel_api/kernel_api.h"
#include "kernel_api/tlv_functions.h"
#include "kernel_api/xml_config.h"

#include "facade_test_host.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

using namespace facade_test;

// A PAN of no simulated card.
constexpr const char* kOtherPan = "5413330089000012";

// The exception file of these PANs, read from its XML text.
Bytes exceptionFile(const std::vector<std::string>& pans) {
    std::string xml = "<exception-file>";
    for (const std::string& pan : pans) xml += "<pan sn=\"01\">" + pan + "</pan>";
    return KernelApi::parseTef(xml + "</exception-file>");
}

// The shipped configuration of a terminal that acts on its exception file:
// the Visa kernel checks it (DF38 01) and Mir's denial action code holds
// the TVR's exception-file bit.
std::string listingConfig() {
    std::string xml = readFile("share/mps/emv_config.xml");
    xml = replaced(xml, "<tag name=\"8B\">0001020022</tag>",
                   "<tag name=\"8B\">0001020022</tag><tag name=\"DF38\">01</tag>");
    xml = replaced(xml,
                   "<tag name=\"DF56\">02</tag>\n"
                   "              <tag name=\"DF8120\">0000000000</tag>\n"
                   "              <tag name=\"DF8121\">0000000000</tag>",
                   "<tag name=\"DF56\">02</tag><tag name=\"DF8120\">0000000000</tag>"
                   "<tag name=\"DF8121\">1000000000</tag>");
    return xml;
}

// Each test starts from the shipped configuration and the test PKI's keys,
// and ends with an empty exception file.
class FacadeConfiguration : public HostTest {
protected:
    void TearDown() override {
        HostTest::TearDown();
        EXPECT_EQ(KernelApi::configureTef(exceptionFile({})), 0);
        EXPECT_EQ(KernelApi::configurePublicKeys(KernelApi::parsePublicKeys(readFile("share/cardsim/public_keys.xml"))),
                  0);
        configureContactless(readFile("share/mps/emv_config.xml"));
    }
};

}  // namespace

// A card on the exception file: the Visa kernel declines it, Mir marks it in
// the TVR (and its denial action code declines it), UnionPay declines it
// once its records are read; the same card not listed is approved offline.
// The Mastercard and Gemalto kernels do not read the file; the JCB kernel
// does, but no kernel id starts it.
TEST_F(FacadeConfiguration, EveryKernelThatReadsTheExceptionFileFindsAListedCard) {
    configureContactless(listingConfig());
    struct Case {
        const char* scenario;
        const char* pan;
        const char* amount;
        bool tvr;  // the card's TVR reaches the host
    } cases[] = {
        {"scenario_visa_qvsdc.json", "4761739001010010", "000000000200", false},
        {"scenario_mir.json", "2200123456789012", kOneRuble, true},
#if defined(ZU_WITH_UNIONPAY)
        {"scenario_unionpay.json", "6230000000000000016F", kOneRuble, false},
#endif
    };
    for (const Case& c : cases) {
        for (const bool listed : {false, true}) {
            SCOPED_TRACE(std::string(c.scenario) + (listed ? ", listed" : ", not listed"));
            ASSERT_EQ(KernelApi::configureTef(listed ? exceptionFile({kOtherPan, c.pan}) : exceptionFile({kOtherPan})),
                      0);
            presentScenario(c.scenario);
            const Outcome o = pay(c.amount);
            ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
            EXPECT_EQ(o.status(), listed ? 2 : 1) << KernelApi::hexToString(o.all);
            if (c.tvr) {
                const Bytes tvr = o.inRecord("95");
                ASSERT_EQ(tvr.size(), 5u);
                EXPECT_EQ(tvr[0] & 0x10, listed ? 0x10 : 0x00);
            }
            KernelApi::contactlessClose();
        }
    }
}

// A key file that parses but fails its checks, or does not parse, is
// refused and the keys in use stay: a CDA card is still approved offline
// with its signature verified.
TEST_F(FacadeConfiguration, RefusedKeyFileLeavesTheKeysInUse) {
    const std::string keys = readFile("share/cardsim/public_keys.xml");
    const Bytes refused[] = {
        KernelApi::parsePublicKeys(replaced(keys, "A962C09271962BE48CD79960AA93138A84FCC77C",
                                            "A962C09271962BE48CD79960AA93138A84FCC77D")),
        KernelApi::parsePublicKeys("<public-keys><rid"),
    };
    for (const Bytes& file : refused) {
        SCOPED_TRACE(KernelApi::hexToString(file).substr(0, 16));
        EXPECT_EQ(KernelApi::configurePublicKeys(file), -4);
        presentScenario("scenario_mir.json");
        const Outcome o = pay();
        ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.status(), 1) << KernelApi::hexToString(o.all);
        EXPECT_EQ(o.inRecord("9F27"), hex("40"));
        EXPECT_EQ(o.inRecord("9F70"), hex("0000")) << "the card's signature verified";
        KernelApi::contactlessClose();
    }
}

// An exception file that does not parse is refused and the one in use
// stays: a listed card is still found.
TEST_F(FacadeConfiguration, RefusedExceptionFileLeavesTheFileInUse) {
    configureContactless(listingConfig());
    ASSERT_EQ(KernelApi::configureTef(exceptionFile({kOtherPan, "2200123456789012"})), 0);
    EXPECT_EQ(KernelApi::configureTef(KernelApi::parseTef("<exception-file><pan")), -4);
    presentScenario("scenario_mir.json");
    const Outcome o = pay();
    ASSERT_EQ(o.ops.size(), 8u) << KernelApi::hexToString(o.all);
    EXPECT_EQ(o.status(), 2) << KernelApi::hexToString(o.all);
    const Bytes tvr = o.inRecord("95");
    ASSERT_EQ(tvr.size(), 5u);
    EXPECT_EQ(tvr[0] & 0x10, 0x10) << "the card is on the exception file";
}

/*
 * Tests the XML readers that turn contactless and contact EMV settings, exception files and CA key
 * databases into nested TLV trees. Each result is compared byte for byte with a tree built from
 * stringToHex and makeTag. Other tests check the attribute and child-text helpers with their
 * defaults, refusal of malformed or oversized documents, and the dropping of applications whose
 * AID is too short. A last test parses the shipped files, which it locates through ZU_SOURCE_DIR.
 */
#include "kernel_api/xml_config.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kernel_api/tlv_functions.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Lets expected trees be written element by element with spaces between them.
Bytes hex(const char* text) { return KernelApi::stringToHex(text); }

// Resolves the path against ZU_SOURCE_DIR, or against the working directory when it is unset. A
// file that cannot be opened yields an empty string, which the caller's ASSERT_FALSE catches.
std::string readFile(const std::string& relative) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// getArgE falls back to the default when the attribute is empty, absent or on a null node. getArg
// reads a child's text, CDATA included; an existing child without text gives "" rather than the
// default.
TEST(XmlConfig, ValueFunctionsFallBackToDefaults) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string("<r a='1' e=''><c>text</c><d/><x><![CDATA[cd]]></x></r>"));
    pugi::xml_node r = doc.document_element();
    EXPECT_EQ(KernelApi::getArgE(r, "a", "z"), "1");
    EXPECT_EQ(KernelApi::getArgE(r, "e", "z"), "z");
    EXPECT_EQ(KernelApi::getArgE(r, "missing", "z"), "z");
    EXPECT_EQ(KernelApi::getArgE(pugi::xml_node(), "a", "z"), "z");
    EXPECT_EQ(KernelApi::getArg(r, "c", "z"), "text");
    EXPECT_EQ(KernelApi::getArg(r, "d", "z"), "");
    EXPECT_EQ(KernelApi::getArg(r, "x"), "cd");
    EXPECT_EQ(KernelApi::getArg(r, "missing", "z"), "z");
    EXPECT_EQ(KernelApi::getArg(pugi::xml_node()), "");
}

// One application with two configurations becomes two FF0F records inside FF0E, followed by the
// document-wide drls as FF37. The kernel's name attribute leaves no trace in the tree.
TEST(XmlConfig, ContactlessRecordsFollowTheDocument) {
    const char* doc = R"(<config>
      <contactless>
        <applications>
          <kernel id="02" name="ignored">
            <application aid="A0000000041010" asi="01" acqid="000000123456">
              <configurations>
                <configuration transaction-type="00">
                  <tag name="9F1A">0643</tag>
                  <tag name="5F2A">0643</tag>
                  <tag>0102</tag>
                  <tag name="DF8124">000000010000</tag>
                </configuration>
                <configuration>
                  <drls><drl><tag name="DF8124">000000000500</tag></drl></drls>
                </configuration>
              </configurations>
            </application>
          </kernel>
        </applications>
        <drls><drl>9F 0A 01 01</drl></drls>
      </contactless>
    </config>)";
    // The part both records share comes from the attributes: 9F06 holds the AID, DF7E the asi,
    // 9F01 the acqid, 9F36 the AID's first five bytes and 9F2A the kernel id, plus a fixed 5F2A
    // 0978 that the document does not give.
    const Bytes common = hex("9F0607A0000000041010 DF7E0101 9F0106000000123456 9F3605A000000004 9F2A0102 5F2A020978");
    // transaction-type "00" gives 9C 01 00; the second configuration has none and gets the empty
    // 9C00.
    Bytes rec1 = hex("9C0100");
    rec1.insert(rec1.end(), common.begin(), common.end());
    // FF0C keeps the named tags in document order and leaves out the unnamed <tag>0102</tag>; its
    // length 0x14 = 20 = 5 + 5 + 10.
    const Bytes ff0c1 = hex("FF0C 14 9F1A020643 5F2A020643 DF8124 06 000000010000");
    rec1.insert(rec1.end(), ff0c1.begin(), ff0c1.end());
    Bytes rec2 = hex("9C00");
    rec2.insert(rec2.end(), common.begin(), common.end());
    // The second record carries an empty FF0C, then its drls: FF36 holds DF8124 (3 + 1 + 6 = 10 =
    // 0x0A), and FF37 wraps it (3 + 10 = 0x0D). The first record has no drls element and so no
    // FF37.
    const Bytes tail2 = hex("FF0C00 FF370D FF360A DF812406000000000500");
    rec2.insert(rec2.end(), tail2.begin(), tail2.end());
    Bytes ff0e = KernelApi::makeTag("FF0F", rec1);
    const Bytes r2 = KernelApi::makeTag("FF0F", rec2);
    ff0e.insert(ff0e.end(), r2.begin(), r2.end());
    Bytes body = KernelApi::makeTag("FF0E", ff0e);
    // The global drl's element text "9F 0A 01 01" becomes the 4-byte value of FF36, wrapped in
    // FF37 (3 + 4 = 7).
    const Bytes global = hex("FF3707 FF3604 9F0A0101");
    body.insert(body.end(), global.begin(), global.end());
    // Comparing as hex text makes a mismatch print as readable strings.
    EXPECT_EQ(KernelApi::hexToString(KernelApi::parseEmvContactlessConfig(doc)),
              KernelApi::hexToString(KernelApi::makeTag("FF0D", body)));
}

TEST(XmlConfig, SmallDocumentsGiveTheirFixedTrees) {
    struct Case {
        const char* what;
        Bytes (*reader)(std::string);
        const char* doc;
        Bytes want;
    };
    // A missing top-level element gives an empty vector, while an empty one gives a fixed
    // skeleton. In the exception file, BF43's length 0x1A = 26 = (3 + 14) + (3 + 6). sn '01' gives
    // 5F34 01 01, an absent sn gives 5F3400, and odd-length pan or sn text gives an empty value.
    // The contact reader keeps only the first configuration and drops an application that has
    // none.
    const Case cases[] = {
        {"contactless without applications", KernelApi::parseEmvContactlessConfig, "<c><contactless/></c>",
         hex("FF0D06 FF0E00 FF3700")},
        {"no contactless element", KernelApi::parseEmvContactlessConfig, "<c><contact/></c>", {}},
        {"missing asi and acqid, empty drls", KernelApi::parseEmvContactlessConfig,
         "<c><contactless><applications><kernel id='03'><application aid='A0000000031010'><configurations>"
         "<configuration transaction-type='00'><drls/></configuration></configurations></application></kernel>"
         "</applications></contactless></c>",
         hex("FF0D33 FF0E2D FF0F2A 9C0100 9F0607A0000000031010 DF7E00 9F0100 9F3605A000000003 9F2A0103 5F2A020978"
             " FF0C00 FF3700 FF3700")},
        {"contact keeps the first configuration", KernelApi::parseEmvContactConfig,
         "<c><contact><applications><application aid='A0000000031010'>"
         "<configuration><tag name='9F09'>008C</tag></configuration>"
         "<configuration><tag name='9F09'>0001</tag></configuration></application>"
         "<application aid='A0000000041010'/></applications></contact></c>",
         hex("FF0D 20 FF0E 1D FF0F 1A 9F0607A0000000031010 9F3605A000000003 FF0C05 9F0902008C")},
        {"no contact element", KernelApi::parseEmvContactConfig, "<c/>", {}},
        {"exception file", KernelApi::parseTef, "<tef><pan sn='01'>5413330089000012</pan><pan>12</pan></tef>",
         hex("BF43 1A BF44 0E 5A085413330089000012 5F340101 BF44 06 5A0112 5F3400")},
        {"empty exception file", KernelApi::parseTef, "<tef/>", hex("BF4300")},
        {"key database without keys", KernelApi::parsePublicKeys, "<k><rid code='A000000004'/></k>",
         hex("BF3311 BF360E 9F3605A000000004 BF4100 BF3800")},
        {"key database with revocation", KernelApi::parsePublicKeys,
         "<k><rid code='A000000004'><ca-keys><key><public-key-index>F1</public-key-index></key></ca-keys>"
         "<crl><issuer-cert ca-public-key-index='F1' serial-number='001122'/></crl></rid></k>",
         hex("BF33 34 BF36 31 9F3605A000000004 BF41 16 BF34 13 9F3B01F1 9F3C00 9F3D00 9F3E00 9F3F00 9F4000"
             " BF38 0D BF39 0A 9F3B01F1 9F3A03001122")},
        {"no rid", KernelApi::parsePublicKeys, "<k/>", hex("BF3300")},
        {"odd hex gives an empty value", KernelApi::parseTef, "<t><pan sn='1'>123</pan></t>",
         hex("BF43 08 BF44 05 5A00 5F3400")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.reader(c.doc), c.want);
    }
}

TEST(XmlConfig, MalformedOrOversizedDocumentsGiveNothing) {
    // Empty, blank, unbalanced, non-XML, declaration-only and unquoted-attribute documents each
    // give an empty vector from all four readers.
    const std::string bad[] = {"", "   ", "<a><b></a>", "not xml", "<?xml version='1.0'?>", "<a attr=x/>"};
    for (const auto& doc : bad) {
        SCOPED_TRACE(doc);
        EXPECT_TRUE(KernelApi::parseEmvContactlessConfig(doc).empty());
        EXPECT_TRUE(KernelApi::parseEmvContactConfig(doc).empty());
        EXPECT_TRUE(KernelApi::parseTef(doc).empty());
        EXPECT_TRUE(KernelApi::parsePublicKeys(doc).empty());
    }
    // A value the length forms cannot carry refuses the whole document.
    const std::string longPan = "<t><pan>" + std::string(2 * 65536, '1') + "</pan></t>";
    EXPECT_TRUE(KernelApi::parseTef(longPan).empty());
    const std::string fits = "<t><pan>" + std::string(2 * 300, '1') + "</pan></t>";
    EXPECT_FALSE(KernelApi::parseTef(fits).empty());
    // A large document is read like any other: its size alone refuses nothing.
    std::string huge = "<t>";
    huge.append(5u * 1024u * 1024u, ' ');
    huge += "<pan sn='01'>4761739001010010</pan></t>";
    EXPECT_EQ(KernelApi::parseTef(huge), KernelApi::stringToHex("BF4311 BF440E 5A084761739001010010 5F340101"));
}

// An AID too short to hold its provider identifier leaves its application
// out, configured or not; the other applications of the document stand.
TEST(XmlConfig, ShortAidLeavesOutOnlyItsApplication) {
    const std::string good =
        "<application aid='A0000000041010'><configurations><configuration transaction-type='00'/>"
        "</configurations></application>";
    const std::string configured = "><configurations><configuration/></configurations></application>";
    // In order: no aid, a two-byte aid, an empty one, a four-byte one, and nine hex digits (an odd
    // count).
    const std::string bare[] = {"<application/>", "<application aid='A000'/>",
                                "<application aid=''" + configured, "<application aid='A0000000'" + configured,
                                "<application aid='A00000000'" + configured};
    const auto contactless = [](const std::string& apps) {
        return KernelApi::parseEmvContactlessConfig(
            "<c><contactless><applications><kernel id='02'>" + apps + "</kernel></applications></contactless></c>");
    };
    const auto contact = [](const std::string& apps) {
        return KernelApi::parseEmvContactConfig("<c><contact><applications>" + apps +
                                                "</applications></contact></c>");
    };
    const std::string goodContact = "<application aid='A0000000031010'><configuration/></application>";
    for (const std::string& app : bare) {
        SCOPED_TRACE(app);
        // Alone, a dropped application leaves the empty skeleton; placed before or after a good
        // one, the tree equals the good one's alone.
        EXPECT_EQ(contactless(app), KernelApi::stringToHex("FF0D06 FF0E00 FF3700"));
        EXPECT_EQ(contactless(app + good), contactless(good));
        EXPECT_EQ(contactless(good + app), contactless(good));
    }
    for (const std::string& app : {std::string("<application aid='A0000000'><configuration/></application>"),
                                   std::string("<application><configuration/></application>")}) {
        SCOPED_TRACE(app);
        // The contact skeleton has no FF37, unlike the contactless one.
        EXPECT_EQ(contact(app), KernelApi::stringToHex("FF0D03 FF0E00"));
        EXPECT_EQ(contact(app + goodContact), contact(goodContact));
    }
    // Five bytes are enough.
    EXPECT_EQ(contactless("<application aid='A000000004'" + configured).size(), 48u);
    EXPECT_EQ(contact("<application aid='A000000004'><configuration/></application>").size(), 28u);
}

// Each shipped file must give a tree longer than 4 bytes; the reader is chosen by the file's name.
TEST(XmlConfig, ShippedDocumentsParse) {
    for (const char* file : {"share/mps/emv_config.xml", "share/mps/public_keys.xml", "share/mps/tef.xml"}) {
        SCOPED_TRACE(file);
        const std::string text = readFile(file);
        ASSERT_FALSE(text.empty());
        Bytes tree;
        if (std::string(file).find("emv_config") != std::string::npos) tree = KernelApi::parseEmvContactlessConfig(text);
        else if (std::string(file).find("public_keys") != std::string::npos) tree = KernelApi::parsePublicKeys(text);
        else tree = KernelApi::parseTef(text);
        EXPECT_GT(tree.size(), 4u);
    }
}

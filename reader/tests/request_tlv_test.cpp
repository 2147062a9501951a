// The transaction request functions and the SHA-1 digests.
#include "zu/reader/request_tlv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>
#include <zu/tlv/tlv.h>

using Bytes = std::vector<std::uint8_t>;

namespace {

TEST(RequestTlv, BuildsTheSixObjectsInOrder) {
    // Arguments 100, 0, 0, 643 and time 0 give these six objects in order. The amount is six BCD
    // bytes, so 100 becomes ...01 00. The currency code 643 is the binary 0x0283. The date and
    // time are three BCD bytes each, and time 0 gives 70 01 01 and 00 00 00.
    const Bytes expected = {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00, 0x9F, 0x03, 0x06, 0, 0, 0, 0, 0, 0,
                            0x9C, 0x01, 0x00, 0x5F, 0x2A, 0x02, 0x02, 0x83, 0x9A, 0x03, 0x70, 0x01, 0x01,
                            0x9F, 0x21, 0x03, 0x00, 0x00, 0x00};
    EXPECT_EQ(reader::createRequestTLV(100, 0, 0, 643, 0), expected);

    // 2026-12-14 06:59:58 UTC, the largest amount.
    const auto tags = zu::tlv::parse(reader::createRequestTLV(4294967295u, 12, 0x20, 978, 1797231598u));
    // 4294967295 fills twelve BCD digits as 00 42 94 96 72 95, while currency 978 stays binary as
    // 0x03D2.
    EXPECT_EQ(reader::getAmountTag(tags).getValue(), (Bytes{0x00, 0x42, 0x94, 0x96, 0x72, 0x95}));
    EXPECT_EQ(reader::getAmountOtherTag(tags).getValue(), (Bytes{0, 0, 0, 0, 0, 0x12}));
    EXPECT_EQ(reader::getTransactionTypeTag(tags).getValue(), Bytes{0x20});
    EXPECT_EQ(reader::getCurrencyCodeTag(tags).getValue(), (Bytes{0x03, 0xD2}));
    // The seconds are read as UTC, as the two BCD objects that follow show.
    EXPECT_EQ(reader::getTransactionDateTag(tags).getValue(), (Bytes{0x26, 0x12, 0x14}));
    EXPECT_EQ(reader::getTransactionTimeTag(tags).getValue(), (Bytes{0x06, 0x59, 0x58}));
    EXPECT_TRUE(reader::allMandatoryTagsIsOk(tags));
}

TEST(RequestTlv, MandatoryTagsAndTime) {
    zu::tlv::Tags ok;
    ok.push_back(zu::tlv::Tag(0x9F02, Bytes(6, 0)));
    ok.push_back(zu::tlv::Tag(0x9C, std::uint8_t{0}));
    ok.push_back(zu::tlv::Tag(0x5F2A, std::uint16_t{643}));
    ok.push_back(zu::tlv::Tag(0x9A, Bytes{0x26, 0x12, 0x14}));
    ok.push_back(zu::tlv::Tag(0x9F21, Bytes{0x07, 0x08, 0x09}));
    // The check needs only 9F02, 9C, 5F2A, 9A and 9F21. A missing 9F03 gives a tag whose name is
    // 0.
    EXPECT_TRUE(reader::allMandatoryTagsIsOk(ok)) << "9F03 is not required";
    EXPECT_FALSE(reader::getAmountOtherTag(ok).getName());

    // The BCD bytes 26 12 14 and 07 08 09 are read as local time. tm_year counts from 1900 and
    // tm_mon from 0. tm_isdst -1 lets mktime pick daylight saving, so both sides agree.
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = 14;
    local.tm_hour = 7;
    local.tm_min = 8;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    EXPECT_EQ(reader::getTransactionOperTime(ok), std::mktime(&local));

    // Each mandatory object missing, or of another length, fails the check.
    const struct {
        std::uint32_t name;
        std::size_t size;  // 0: left out
    } bad[] = {{0x9F02, 0}, {0x9F02, 5}, {0x9F02, 7}, {0x9C, 0},   {0x9C, 2},   {0x5F2A, 0}, {0x5F2A, 1},
               {0x9A, 0},   {0x9A, 4},   {0x9F21, 0}, {0x9F21, 2}};
    // Each case copies the good set with one object left out, or replaced by b.size bytes of 0x01.
    // The sizes the check wants are 6, 1, 2, 3 and 3.
    for (const auto& b : bad) {
        SCOPED_TRACE(std::to_string(b.name) + " of " + std::to_string(b.size));
        zu::tlv::Tags tags;
        for (unsigned i = 0; i < ok.size(); ++i) {
            const zu::tlv::Tag tag = ok[i];
            if (tag.getName() != b.name) tags.push_back(tag);
            else if (b.size != 0) tags.push_back(zu::tlv::Tag(b.name, Bytes(b.size, 0x01)));
        }
        EXPECT_FALSE(reader::allMandatoryTagsIsOk(tags));
    }

    zu::tlv::Tags shortAmount;
    shortAmount.push_back(zu::tlv::Tag(0x9F02, Bytes(5, 0)));
    shortAmount.push_back(zu::tlv::Tag(0x9C, std::uint8_t{0}));
    shortAmount.push_back(zu::tlv::Tag(0x5F2A, std::uint16_t{643}));
    shortAmount.push_back(zu::tlv::Tag(0x9A, Bytes{0x26, 0x12, 0x14}));
    // A two-byte 9F21 makes the check fail and makes the time -1.
    shortAmount.push_back(zu::tlv::Tag(0x9F21, Bytes{0x07, 0x08}));
    EXPECT_FALSE(reader::allMandatoryTagsIsOk(shortAmount));
    EXPECT_EQ(reader::getTransactionOperTime(shortAmount), -1) << "short time";
    EXPECT_EQ(reader::getTransactionOperTime(zu::tlv::Tags()), -1);
}

TEST(RequestTlv, Sha1OfBuffersAndFiles) {
    const std::string abc = "abc";
    const auto* data = reinterpret_cast<const std::uint8_t*>(abc.data());
    const Bytes expected = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                            0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
    // Twenty-one bytes of 0xEE show whether anything was written, and whether any byte past the
    // twentieth was touched.
    Bytes digest(21, 0xEE);
    // An output shorter than 20 bytes, a null pointer or a negative length each give 0.
    EXPECT_EQ(reader::getSHA1(digest.data(), 19, data, 3), 0);
    EXPECT_EQ(digest, Bytes(21, 0xEE)) << "nothing written";
    EXPECT_EQ(reader::getSHA1(nullptr, 20, data, 3), 0);
    EXPECT_EQ(reader::getSHA1(digest.data(), 20, nullptr, 3), 0);
    EXPECT_EQ(reader::getSHA1(digest.data(), 20, data, -1), 0);
    ASSERT_EQ(reader::getSHA1(digest.data(), 20, data, 3), 1);
    EXPECT_EQ(Bytes(digest.begin(), digest.begin() + 20), expected);
    EXPECT_EQ(digest[20], 0xEE);

    // A file of several chunks: one million 'a' (the standard long vector).
    const boost::filesystem::path dir =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("reader-sha1-%%%%-%%%%");
    boost::filesystem::create_directories(dir);
    const std::string path = (dir / "million.bin").string();
    {
        std::ofstream out(path, std::ios::binary);
        out << std::string(1000000, 'a');
    }
    const Bytes million = {0x34, 0xAA, 0x97, 0x3C, 0xD4, 0xC4, 0xDA, 0xA4, 0xF6, 0x1E,
                           0xEB, 0x2B, 0xDB, 0xAD, 0x27, 0x31, 0x65, 0x34, 0x01, 0x6F};
    Bytes fileDigest(20, 0);
    ASSERT_EQ(reader::getFileSHA1(path.c_str(), fileDigest.data(), 20), 1);
    EXPECT_EQ(fileDigest, million);
    std::remove(path.c_str());
    // A path that cannot be read as a file, or a null path, gives 0. So does an output shorter
    // than 20 bytes.
    EXPECT_EQ(reader::getFileSHA1(path.c_str(), fileDigest.data(), 20), 0) << "missing file";
    EXPECT_EQ(reader::getFileSHA1(dir.c_str(), fileDigest.data(), 20), 0) << "a directory";
    boost::filesystem::remove_all(dir);
    EXPECT_EQ(reader::getFileSHA1(nullptr, fileDigest.data(), 20), 0);
    EXPECT_EQ(reader::getFileSHA1("x", fileDigest.data(), 19), 0);
}

}  // namespace

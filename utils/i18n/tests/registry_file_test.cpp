/*
 * Tests RegistryFile::process byte for byte. It covers a table of JSON inputs with their result
 * codes and the texts left in the map, UTF-16 input with and without its mark, missing paths,
 * folders, FIFOs and devices, a map that already held entries, and a file larger than a read
 * buffer. load writes the bytes to a file in a fresh temporary folder and copies the result into
 * an ordered map for comparison.
 */
#include "zu/i18n/registry_file.h"

#include "save_cases.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

using zu_locale::RegistryFile;
using zu_locale::TextMap;
using Texts = std::map<std::string, std::string>;

class LocaleFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "zu_i18n_XXXXXX").string();
        // mkdtemp fills in the XXXXXX of templ in place, so templ then holds the folder's name.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = dir_ + "/texts.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    int load(const std::string& bytes, Texts& out) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
        TextMap texts;
        const int result = RegistryFile(path_).process(texts);
        // An ordered std::map compares equal whatever order the unordered map held its entries in.
        out = Texts(texts.begin(), texts.end());
        return result;
    }

    std::string dir_;
    std::string path_;
};

struct Case { const char* what; std::string json; int want; Texts texts; };

// Strings with a NUL are built with their length: 26 bytes of JSON plus the NUL make 27, and the x
// makes 28, since a char pointer alone would end at the NUL. The deep case opens a million arrays
// that never close, and it gives 3 without recursion using up the call stack.
const Case kCases[] = {
    {"three keys", R"({"messages": [{"K1": "a", "K2": "b"}, {"K3": "c"}]})", 1, {{"K1", "a"}, {"K2", "b"}, {"K3", "c"}}},
    {"empty file", "", 3, {}},
    {"white space only", " \n\t ", 3, {}},
    {"text after the root", R"({"messages": [{"A": "x"}]} x)", 3, {}},
    {"two roots", R"({"messages": []} {})", 3, {}},
    {"text after a NUL byte after the root", std::string("{\"messages\": [{\"A\": \"x\"}]}\0x", 28), 3, {}},
    {"a NUL byte after the root", std::string("{\"messages\": [{\"A\": \"x\"}]}\0", 27), 3, {}},
    {"nested too deep for a call stack", "{\"messages\": [" + std::string(1000000, '['), 3, {}},
    {"root array", R"([{"messages": []}])", 3, {}},
    {"root number", "5", 3, {}},
    {"no messages", R"({"texts": [{"A": "x"}]})", 3, {}},
    {"messages object", R"({"messages": {"A": "x"}})", 3, {}},
    {"element number", R"({"messages": [5]})", 3, {}},
    {"text number", R"({"messages": [{"A": 5}]})", 3, {}},
    {"comment", "{\"messages\": [] /* c */}", 3, {}},
    {"trailing comma", R"({"messages": [{"A": "x"},]})", 3, {}},
    {"empty array", R"({"messages": []})", 0, {}},
    {"empty element", R"({"messages": [{}]})", 0, {}},
    {"later element wins", R"({"messages": [{"A": "x"}, {"A": "y"}]})", 1, {{"A", "y"}}},
    {"later member wins", R"({"messages": [{"A": "x", "A": "z"}]})", 1, {{"A", "z"}}},
    {"fails after a text", R"({"messages": [{"A": "x"}, 5]})", 3, {{"A", "x"}}},
    {"first messages counts", R"({"messages": [{"A": "1"}], "messages": [{"B": "2"}]})", 1, {{"A", "1"}}},
    {"other members ignored", R"({"version": 2, "messages": [{"A": "x"}]})", 1, {{"A", "x"}}},
    {"NUL ends the text", R"({"messages": [{"A\u0000B": "x\u0000y"}]})", 1, {{"A", "x"}}},
    {"byte-order mark", "\xEF\xBB\xBF{\"messages\": [{\"A\": \"x\"}]}", 1, {{"A", "x"}}},
    {"UTF-8 kept", "{\"messages\": [{\"PAY\": \"\xD0\x9E\xD0\xBF\xD0\xBB\xD0\xB0\xD1\x82\xD0\xB0\"}]}", 1,
     {{"PAY", "\xD0\x9E\xD0\xBF\xD0\xBB\xD0\xB0\xD1\x82\xD0\xB0"}}},
    {"escaped UTF-8", R"({"messages": [{"E": "\u00e9"}]})", 1, {{"E", "\xC3\xA9"}}},
};

TEST_F(LocaleFile, GivesTheResultCodeAndTexts) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        Texts texts;
        EXPECT_EQ(load(c.json, texts), c.want);
        EXPECT_EQ(texts, c.texts);
    }
}

// Each unit goes low byte first, e.g. u'{' as 7B 00, after FF FE when mark is set; without the
// mark the parser detects the encoding from the zero bytes.
std::string utf16le(const std::u16string& text, bool mark) {
    std::string out = mark ? "\xFF\xFE" : "";
    for (char16_t ch : text) {
        out.push_back(static_cast<char>(ch & 0xFF));
        out.push_back(static_cast<char>(ch >> 8));
    }
    return out;
}

TEST_F(LocaleFile, ConvertsUtf16ToUtf8) {
    const std::u16string json = u"{\"messages\": [{\"PAY\": \"\u041E\u043A\"}]}";
    for (bool mark : {true, false}) {
        SCOPED_TRACE(mark);
        Texts texts;
        EXPECT_EQ(load(utf16le(json, mark), texts), 1);
        EXPECT_EQ(texts, Texts({{"PAY", "\xD0\x9E\xD0\xBA"}}));
        std::u16string after = json;
        after.push_back(u'\0');
        after.push_back(u'x');
        // The added NUL unit follows the root, so holdsANul refuses the file.
        EXPECT_EQ(load(utf16le(after, mark), texts), 3) << "text after a NUL after the root";
        // One byte more leaves an odd length, a cut two-byte unit.
        EXPECT_EQ(load(utf16le(json, mark) + "}", texts), 3) << "a cut code unit";
    }
}

TEST_F(LocaleFile, ReportsAMissingFileAndTakesAFolderForAnEmptyOne) {
    TextMap texts;
    EXPECT_EQ(RegistryFile(path_).process(texts), 2);
    // process checks for a folder before opening it and answers 3.
    EXPECT_EQ(RegistryFile(dir_).process(texts), 3);  // opens, and reads as nothing
    EXPECT_TRUE(texts.empty());
}

// A FIFO or a device is a file that cannot be opened: 2 at once, never a
// wait for a writer nor a read of a device without end.
TEST(LocaleFileNotRegular, IsAFileThatCannotBeOpened) {
    zu::durable_test::expectALoadLeavesWhatIsNotARegularFile([](const std::string& path) {
        TextMap texts{{"OLD", "kept"}};
        // The map seeded with OLD must come back unchanged, along with code 2.
        return RegistryFile(path).process(texts) == 2 && texts == TextMap{{"OLD", "kept"}};
    });
}

TEST_F(LocaleFile, CountsEntriesTheMapHeldBefore) {
    std::ofstream(path_) << R"({"messages": []})";
    TextMap texts{{"OLD", "kept"}};
    // The file adds nothing, but the map is not empty afterwards, so the result is 1, LOAD_OK,
    // rather than 0.
    EXPECT_EQ(RegistryFile(path_).process(texts), 1);
    EXPECT_EQ(texts.at("OLD"), "kept");
}

TEST_F(LocaleFile, ReadsAFileLargerThanTheReadBuffer) {
    std::string json = R"({"messages": [{)";
    for (int i = 0; i < 5000; ++i) json += "\"KEY_" + std::to_string(i) + "\": \"" + std::string(20, 'v') + "\",";
    json += R"("LAST": "end"}]})";
    // 5000 entries of at least 32 bytes each give over 160,000 bytes, past twice 65535.
    ASSERT_GT(json.size(), 65535u * 2);
    Texts texts;
    EXPECT_EQ(load(json, texts), 1);
    // 5000 generated keys plus LAST.
    EXPECT_EQ(texts.size(), 5001u);
    EXPECT_EQ(texts["LAST"], "end");
}

}  // namespace

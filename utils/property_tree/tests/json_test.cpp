#include "zu/property_tree/json.h"
#include "zu/property_tree/json_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "save_cases.h"
#include "zu/durable_file.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

using namespace zu::property_tree;

namespace {

// The text of the error a load into a fresh tree throws; empty when none.
template <typename Load>
std::string errorOfLoad(Load load) {
    Tree t;
    try {
        load(t);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

std::string errorOf(const std::string& text) {
    return errorOfLoad([&](Tree& t) { loadFromJsonString(t, text); });
}

std::string compact(const Tree& t) {
    std::string s;
    saveToCompactJsonString(t, s);
    return s;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zu_json_XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The names in the folder, sorted, one a line.
    std::string entries() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) names.insert(entry.path().filename());
        std::string out;
        for (const auto& name : names) out += name + "\n";
        return out;
    }

private:
    std::string path_;
};

// A tree holding only a SOUND array, so member order cannot vary.
void fillSound(Tree& t) {
    auto a = Array::create();
    a->push_back(boost::make_shared<Value>(2900));
    a->push_back(boost::make_shared<Value>(-1));
    a->push_back(boost::make_shared<Value>(2.5));
    a->push_back(boost::make_shared<Value>(true));
    a->push_back(boost::make_shared<Value>(VALUE_NULL));
    a->push_back(Array::create());
    a->push_back(Object::create());
    t.insertChildNode("SOUND", a);
}

}  // namespace

TEST(Json, LoadsObjectsAndRefusesEverythingElse) {
    Tree t;
    loadFromJsonString(t, "{}");
    EXPECT_TRUE(t.empty());
    loadFromJsonString(t, "{\"SOUND\":1,\"SOUND\":2}");
    EXPECT_EQ(t.size(), 1u);
    EXPECT_EQ(t.asInt("SOUND"), 2);
    // So does a later member inside an object, and inside an array's object.
    loadFromJsonString(t, "{\"o\":{\"SOUND\":1,\"SOUND\":2}}");
    EXPECT_EQ(compact(t), "{\"o\":{\"SOUND\":2}}");
    loadFromJsonString(t, "{\"a\":[{\"SOUND\":1,\"SOUND\":2}]}");
    EXPECT_EQ(compact(t), "{\"a\":[{\"SOUND\":2}]}");

    const char* bad[] = {"", "   ", "{", "{}{}", "{} 1", "[1]", "\"s\"", "3", "null", "{\"a\":1,}",
                         "{\"a\":NaN}", "{\"a\":1e400}", "{\"a\":922323e307}", "{'a':1}", "{\"a\":01}", "{/*c*/}"};
    TempDir dir;
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        // Every tree loader refuses it: with its length, NUL-terminated, and from a file.
        EXPECT_EQ(errorOf(text), "Json parse error");
        EXPECT_EQ(errorOfLoad([&](Tree& fresh) { loadFromJsonString(fresh, text); }), "Json parse error");
        dir.write("bad.json", text);
        EXPECT_EQ(errorOfLoad([&](Tree& fresh) { loadFromJsonFile(fresh, dir.file("bad.json")); }), "Json parse error");
    }

    // The failed load leaves the tree as it was.
    loadFromJsonString(t, "{\"keep\":true}");
    EXPECT_THROW(loadFromJsonString(t, "{\"x\":[1,2"), Exception);
    EXPECT_TRUE(t.asBool("keep"));
    EXPECT_EQ(t.size(), 1u);

    EXPECT_EQ(errorOf(std::string("{}\0garbage", 10)), "");
    dir.write("nul.json", std::string("{}\0garbage", 10));  // a file too
    EXPECT_EQ(errorOfLoad([&](Tree& fresh) { loadFromJsonFile(fresh, dir.file("nul.json")); }), "");
}

TEST(Json, ClassifiesNumbers) {
    struct Case { const char* text; ValueType type; };
    const Case cases[] = {
        {"2147483647", VALUE_INT},          {"-2147483648", VALUE_INT},
        {"2147483648", VALUE_INT64},        {"-2147483649", VALUE_INT64},
        {"4294967295", VALUE_INT64},        {"9223372036854775807", VALUE_INT64},
        {"9223372036854775808", VALUE_UINT64}, {"18446744073709551615", VALUE_UINT64},
        {"18446744073709551616", VALUE_DOUBLE}, {"2.0", VALUE_DOUBLE},
        {"1e2", VALUE_DOUBLE},              {"-0", VALUE_INT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Tree t;
        loadFromJsonString(t, std::string("{\"n\":") + c.text + "}");
        EXPECT_EQ(t.getChildValueNode("n")->valueType(), c.type);
    }
}

TEST(Json, ByteOrderMarkPerLoader) {
    const std::string bom = "\xEF\xBB\xBF{\"a\":1}";
    Tree t;
    EXPECT_NO_THROW(loadFromJsonString(t, bom));
    EXPECT_NO_THROW(loadFromJsonString(t, bom.data(), static_cast<unsigned>(bom.size())));
    EXPECT_THROW(loadFromJsonString(t, bom.c_str()), Exception);
    TempDir dir;
    dir.write("bom.json", bom);
    EXPECT_THROW(loadFromJsonFile(t, dir.file("bom.json")), Exception);
    basic_document doc;
    EXPECT_THROW(loadFromJsonFile(doc, dir.file("bom.json")), parse_error);
}

TEST(Json, WritesTheCompactAndIndentedForms) {
    Tree t;
    fillSound(t);
    EXPECT_EQ(compact(t), "{\"SOUND\":[2900,-1,2.5,true,null,[],{}]}");
    std::string pretty;
    saveToJsonString(t, pretty, PRETTY);
    EXPECT_EQ(pretty,
              "{\n    \"SOUND\": [\n        2900,\n        -1,\n        2.5,\n        true,\n        null,\n"
              "        [],\n        {}\n    ]\n}");
    std::string other;
    saveToJsonString(t, other, static_cast<JsonStyle>(7));
    EXPECT_EQ(other, compact(t));

    // The file savers pick their form by the same rule.
    TempDir dir;
    for (const int style : {0, 1, 7}) {
        SCOPED_TRACE(style);
        saveToJsonFile(t, dir.file("f.json"), static_cast<JsonStyle>(style));
        EXPECT_EQ(dir.read("f.json"), style == 1 ? pretty : compact(t));
    }
}

TEST(Json, EscapesAndNumbersRoundTrip) {
    Tree t;
    loadFromJsonString(t, "{\"s\":\"a\\u0000b\\\"\\\\\\/\\u0001\\t\\u007f\xD0\xB6\"}");
    EXPECT_EQ(t.asString("s"), std::string("a\0b\"\\/\x01\t\x7f\xD0\xB6", 11));
    EXPECT_EQ(compact(t), "{\"s\":\"a\\u0000b\\\"\\\\/\\u0001\\t\x7f\xD0\xB6\"}");

    Tree n;
    n.setDouble("d", 100.0);
    EXPECT_EQ(compact(n), "{\"d\":100.0}");
    n.setDouble("d", 1e21);
    EXPECT_EQ(compact(n), "{\"d\":1e21}");
    n.setDouble("d", -0.0);
    EXPECT_EQ(compact(n), "{\"d\":-0.0}");
    n.setDouble("d", 0.000001);
    EXPECT_EQ(compact(n), "{\"d\":0.000001}");
    n.setDouble("d", 1.5e-7);
    EXPECT_EQ(compact(n), "{\"d\":1.5e-7}");
    n.clear();
    n.setString("", "empty key");
    EXPECT_EQ(compact(n), "{\"\":\"empty key\"}");
}

TEST(Json, SaversRefuseWhatJsonCannotHold) {
    std::string out = "old";
    Tree nullChild;
    nullChild.insertChildNode("x", boost::shared_ptr<Node>());
    try {
        saveToCompactJsonString(nullChild, out);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Узел пустой");
    }
    EXPECT_EQ(out, "old");

    for (double bad : {NAN, INFINITY, -INFINITY}) {
        Tree t;
        t.setDouble("d", bad);
        EXPECT_THROW(saveToPrettyJsonString(t, out), Exception);
        EXPECT_EQ(out, "old");
    }
}

TEST(Json, FileSaversReplaceWholeOrNothing) {
    TempDir dir;
    const std::string path = dir.file("conf.json");
    Tree t;
    fillSound(t);
    saveToCompactJsonFile(t, path);
    EXPECT_EQ(dir.read("conf.json"), compact(t));
    Tree back;
    loadFromJsonFile(back, path);
    EXPECT_EQ(back, t);

    // A tree that cannot be written leaves the old file whole.
    Tree broken;
    fillSound(broken);
    broken.setDouble("bad", NAN);
    EXPECT_THROW(saveToJsonFile(broken, path, PRETTY), Exception);
    EXPECT_EQ(dir.read("conf.json"), compact(t));
    EXPECT_EQ(dir.entries(), "conf.json\n");  // no temporary left behind

    EXPECT_THROW(saveToPrettyJsonFile(t, dir.file("no/such/dir.json")), Exception);
    EXPECT_THROW(loadFromJsonFile(back, dir.file("missing.json")), Exception);
}

// Saved as the storage files are: a FIFO or a device stays what it is, a
// second hard link sees the text, another user's file keeps its owner.
// The sound tree's compact text, or some 100,000 bytes, saved and loaded as
// the save cases take them.
zu::durable_test::Saver jsonSaver() {
    auto t = boost::make_shared<Tree>();
    fillSound(*t);
    const std::string text = compact(*t);
    auto large = boost::make_shared<Tree>();
    large->setString("text", std::string(100000, 'x'));
    return {[t](const std::string& path) { saveToCompactJsonFile(*t, path); },
            zu::durable_test::Bytes(text.begin(), text.end()),
            [large](const std::string& path) { saveToPrettyJsonFile(*large, path); },
            [t](const std::string& path) {
                Tree back;
                loadFromJsonFile(back, path);
                return back == *t;
            },
            [](const std::string& path) { return "Json write error: cannot write file " + path; }};
}

TEST(Json, FileSaversKeepWhatTheFileIs) { zu::durable_test::expectSaveKeepsWhatTheFileIs(jsonSaver()); }

TEST(Json, FileSaversMakeANewFileAsAStreamDoes) { zu::durable_test::expectNewFileHasTheStreamsMode(jsonSaver()); }

TEST(Json, FileSaversTakeAnyNameTheSystemTakes) { zu::durable_test::expectSaveTakesWhatTheSystemTakes(jsonSaver()); }

TEST(Json, AFileLoaderNeverReadsASaveInPlaceMidway) { zu::durable_test::expectSavesAndLoadsNeverOverlap(jsonSaver()); }

// The tree's loader and the document's.
TEST(Json, ALockHeldForEverFailsASaveOrALoadInTime) {
    zu::durable_test::Saver saver = jsonSaver();
    zu::durable_test::expectALockHeldForEverFailsInTime(saver);
    saver.load = [](const std::string& path) {
        basic_document doc;
        loadFromJsonFile(doc, path);
        return doc.root().at("SOUND").elements().size() == 7;
    };
    zu::durable_test::expectALockHeldForEverFailsInTime(saver);
}

// Each file loader fails at once on what is not a regular file, as on a
// file that cannot be opened.
TEST(Json, AFileLoaderLeavesWhatIsNotARegularFileAndNeverWaitsOnIt) {
    {
        SCOPED_TRACE("tree");
        zu::durable_test::expectALoadLeavesWhatIsNotARegularFile([](const std::string& path) {
            Tree tree;
            tree.setInt("kept", 1);
            try {
                loadFromJsonFile(tree, path);
            } catch (const Exception& e) {
                return std::string(e.what()) == "Json parse error" && tree.getChildNode("kept") != nullptr;
            }
            return false;
        });
    }
    {
        SCOPED_TRACE("document");
        zu::durable_test::expectALoadLeavesWhatIsNotARegularFile([](const std::string& path) {
            basic_document document;
            try {
                loadFromJsonFile(document, path);
            } catch (const parse_error&) {
                return false;
            } catch (const std::runtime_error& e) {
                return std::string(e.what()) == "failed to open file for reading: " + path;
            }
            return false;
        });
    }
}

TEST(Json, TheNextSaveRemovesWhatKilledSavesLeft) {
    zu::durable_test::expectTheNextSaveRemovesWhatKilledSavesLeft(jsonSaver());
}

// A file either loader would have to hold more than 64 MiB of is not read:
// each fails at once as on a file it cannot read, and the tree keeps what
// it held. Up to that the text is read (an empty object, then NUL bytes,
// which end it). The files are sparse: nothing is written.
TEST(Json, AFileLoaderHoldsNoMoreThanItsBound) {
    TempDir dir;
    const std::string path = dir.file("big.json");
    for (const std::uint64_t size : {zu::FileToLoad::kMostHeld, zu::FileToLoad::kMostHeld + 1}) {
        SCOPED_TRACE(size);
        const bool read = size <= zu::FileToLoad::kMostHeld;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "{}";
        ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
        Tree tree;
        tree.setInt("kept", 1);
        std::string error;
        try {
            loadFromJsonFile(tree, path);
        } catch (const Exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, read ? "" : "Json parse error");
        EXPECT_EQ(tree.getChildNode("kept") != nullptr, !read);
        if (read) continue;  // 64 MiB read once is enough to show where the bound lies
        basic_document document;
        error.clear();
        try {
            loadFromJsonFile(document, path);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "failed to open file for reading: " + path);
    }
}

// Each file saver holds the bound the file loaders hold: a text one byte
// longer than they read is not saved ("Json write error"), and the file
// keeps its old text; a text of the bound itself is saved and loads back.
TEST(Json, AFileSaverHoldsNoMoreThanTheLoadersHold) {
    TempDir dir;
    const std::string path = dir.file("big.json");
    const struct {
        const char* what;
        void (*save)(const Tree&, const std::string&);
        void (*render)(const Tree&, std::string&);
    } savers[] = {{"compact", saveToCompactJsonFile, saveToCompactJsonString},
                  {"pretty", saveToPrettyJsonFile, saveToPrettyJsonString}};
    for (const auto& saver : savers) {
        SCOPED_TRACE(saver.what);
        dir.write("big.json", "{\"old\":1}");
        // The text's length less that of its one string value.
        Tree tree;
        tree.setString("text", "");
        std::string text;
        saver.render(tree, text);
        const std::size_t frame = text.size();
        const std::size_t most = static_cast<std::size_t>(zu::FileToLoad::kMostHeld);
        tree.setString("text", std::string(most - frame + 1, 'x'));
        std::string error;
        try {
            saver.save(tree, path);
        } catch (const Exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, "Json write error: cannot write file " + path);
        EXPECT_EQ(dir.read("big.json"), "{\"old\":1}") << "the old text stays";
        EXPECT_EQ(dir.entries(), "big.json\n") << "no temporary left";
        if (&saver != &savers[0]) continue;  // 64 MiB written and read once shows where the bound lies
        tree.setString("text", std::string(most - frame, 'x'));
        EXPECT_NO_THROW(saver.save(tree, path));
        EXPECT_EQ(std::filesystem::file_size(path), most);
        Tree back;
        EXPECT_NO_THROW(loadFromJsonFile(back, path));
        ASSERT_NE(back.getChildNode("text"), nullptr);
    }
}

TEST(Json, AFullDiskLeavesTheOldText) { zu::durable_test::expectFullDiskLeavesTheOldContent(jsonSaver()); }

TEST(Json, SavingTwiceGivesTheSameText) {
    Tree t;
    loadFromJsonString(t, "{\"b\":1,\"a\":{\"y\":[1,{\"z\":null}],\"x\":\"s\"},\"c\":-5000000000}");
    const std::string first = compact(t);
    EXPECT_EQ(compact(t), first);
    // The members come out in the order the tree iterates them.
    std::size_t at = 0;
    for (const auto& entry : t) {
        at = first.find("\"" + entry.first + "\":", at);
        ASSERT_NE(at, std::string::npos) << entry.first << " out of order in " << first;
    }
    Tree again;
    loadFromJsonString(again, first);
    EXPECT_EQ(again, t);
    EXPECT_EQ(t, again);
}

// A loaded tree is the cleared tree given the members in the text's order,
// so it iterates them, and a saver writes them, as such a tree does.
TEST(Json, ALoadedTreeTakesTheMembersInTheTextsOrder) {
    struct Case { int before; std::vector<std::string> names; };
    const Case cases[] = {
        {0, {"a", "b"}},
        {0, {"k3", "k1", "k4", "k1", "k0", "k2"}},
        {3, {"SOUND", "VOLUME", "LANG", "SOUND"}},
        {40, {"x", "y", "z", "w", "v", "u", "t", "s", "r"}},
    };
    for (const auto& c : cases) {
        std::string text = "{";
        for (std::size_t i = 0; i < c.names.size(); ++i)
            text += (i ? ",\"" : "\"") + c.names[i] + "\":" + std::to_string(i);
        text += "}";
        SCOPED_TRACE(text + " over " + std::to_string(c.before) + " members");
        Tree loaded, expected;
        for (int i = 0; i < c.before; ++i) {
            loaded.setInt("old" + std::to_string(i), i);
            expected.setInt("old" + std::to_string(i), i);
        }
        loadFromJsonString(loaded, text);
        expected.clear();
        for (std::size_t i = 0; i < c.names.size(); ++i) expected.setInt(c.names[i], static_cast<int>(i));
        EXPECT_EQ(compact(loaded), compact(expected));
    }
}

TEST(Json, DeepNestingIsRefusedNotACrash) {
    const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(errorOf(deep), "Json parse error");
    const std::string ok = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(errorOf(ok), "");
}

TEST(JsonDocument, ReadsMembersAndTypes) {
    TempDir dir;
    dir.write("s.json", "{\"SOUND\":[{\"FREQUENCY\":2900,\"FREQUENCY\":1,\"KEEPMS\":200}],\"N\":null,\"F\":2.0}");
    basic_document doc;
    loadFromJsonFile(doc, dir.file("s.json"));
    auto tones = doc.root().at("SOUND").elements();
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].at("FREQUENCY").as_int(), 2900);
    EXPECT_TRUE(doc.root().at("N").elements().empty());
    EXPECT_TRUE(doc.root().at("absent").elements().empty());
    try {
        doc.root().at("F").as_int();
        FAIL();
    } catch (const type_mismatch& e) {
        EXPECT_STREQ(e.what(), "value is not int (which is 6)");
    }
    EXPECT_THROW(doc.root().at("F").at("x"), type_mismatch);
    try {
        loadFromJsonFile(doc, dir.file("none.json"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to open file for reading: " + dir.file("none.json"));
    }
}

/*
 * Tests RegistryDistributor against real locale folders written beside the test program: loading
 * and lookup, merging a second file, failed loads that leave the registries untouched, the empty
 * language that picks the default, and lookups that throw. Each test writes its files through put,
 * which records what it creates so that TearDown can remove it.
 */
#include "zu/i18n/registry_distributor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/optional/bad_optional_access.hpp>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using zu_locale::RegistryDistributor;

// Locale files live beside the running program; each test writes under a
// language or file name of its own, so parallel runs do not meet.
class Distributor : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name plus the process id gives each test and each run a language folder of its
        // own.
        tag_ = std::string("t_") + info->name() + "_" + std::to_string(getpid());
        // The running program's folder is the one addRegistry reads from, so files put here are
        // the ones it finds.
        root_ = fs::read_symlink("/proc/self/exe").parent_path() / "locale";
    }
    void TearDown() override {
        for (const auto& p : created_) fs::remove_all(p);
    }

    // Writes locale/<language>/<file>; returns the file name.
    void put(const std::string& language, const std::string& file, const std::string& json) {
        const fs::path dir = root_ / language;
        // A folder that already existed, such as a shared ru, is not recorded, so TearDown removes
        // only this test's file from it.
        if (!fs::exists(dir)) {
            fs::create_directories(dir);
            created_.push_back(dir);
        }
        std::ofstream(dir / file) << json;
        created_.push_back(dir / file);
    }

    std::string tag_;
    fs::path root_;
    std::vector<fs::path> created_;
};

TEST_F(Distributor, LoadsALanguageAndLooksTextsUp) {
    const std::string lang = tag_;
    put(lang, "tqd.json", R"({"messages": [{"PAYMENT_SUCCESS_MSG": "Paid"}]})");
    RegistryDistributor d;
    // The default may name a language before it has a registry; reg() looks it up only when
    // called.
    d.setDefaultLanguage(lang);
    // 1 is LOAD_OK.
    EXPECT_EQ(d.addRegistry(lang, "tqd.json"), 1);
    EXPECT_EQ(d.reg().msg("PAYMENT_SUCCESS_MSG"), "Paid");
    EXPECT_EQ(d.reg(lang).msg("PAYMENT_SUCCESS_MSG"), "Paid");
    EXPECT_EQ(d.reg().msg("NO_SUCH_KEY"), "NO_SUCH_KEY");
}

TEST_F(Distributor, MissingKeyTextOutlivesTheKeyArgument) {
    const std::string lang = tag_;
    put(lang, "tqd.json", R"({"messages": [{"A": "x"}]})");
    RegistryDistributor d;
    ASSERT_EQ(d.addRegistry(lang, "tqd.json"), 1);
    // msg returns a string by value, so binding it to a const reference extends its lifetime past
    // the temporary key.
    const std::string& text = d.reg(lang).msg(std::string("NO_SUCH_") + "KEY");  // temporary key
    EXPECT_EQ(text, "NO_SUCH_KEY");
}

TEST_F(Distributor, MergesASecondFileOfTheSameLanguage) {
    const std::string lang = tag_;
    put(lang, "a.json", R"({"messages": [{"A": "1", "B": "2"}]})");
    put(lang, "b.json", R"({"messages": [{"B": "20", "C": "30"}]})");
    RegistryDistributor d;
    EXPECT_EQ(d.addRegistry(lang, "a.json"), 1);
    // b.json replaces B and adds C, while A from a.json stays.
    EXPECT_EQ(d.addRegistry(lang, "b.json"), 1);
    EXPECT_EQ(d.reg(lang).msg("A"), "1");
    EXPECT_EQ(d.reg(lang).msg("B"), "20");
    EXPECT_EQ(d.reg(lang).msg("C"), "30");
}

TEST_F(Distributor, FailedLoadsLeaveTheRegistriesAsTheyWere) {
    const std::string lang = tag_;
    put(lang, "good.json", R"({"messages": [{"A": "x"}]})");
    put(lang, "half.json", R"({"messages": [{"A": "changed", "NEW": "y"}, 5]})");
    put(lang, "empty.json", R"({"messages": [{}]})");
    RegistryDistributor d;
    // 0 is LOAD_EMPTY, and no registry is made for the language.
    EXPECT_EQ(d.addRegistry(lang, "empty.json"), 0);
    EXPECT_FALSE(d.registryImpl(lang));
    EXPECT_EQ(d.addRegistry(lang, "missing.json"), 2);
    EXPECT_FALSE(d.registryImpl(lang));
    EXPECT_EQ(d.addRegistry(lang, "good.json"), 1);
    // half.json fails at the element 5 after reading its texts into a local map, which is then
    // dropped; so A stays x and NEW falls back to its key.
    EXPECT_EQ(d.addRegistry(lang, "half.json"), 3);
    EXPECT_EQ(d.reg(lang).msg("A"), "x");
    EXPECT_EQ(d.reg(lang).msg("NEW"), "NEW");
}

TEST_F(Distributor, EmptyLanguageReadsTheDefaultOneAndSelectsIt) {
    const std::string file = tag_ + ".json";
    put("ru", file, R"({"messages": [{"A": "ru-x"}]})");
    put(tag_, file, R"({"messages": [{"A": "en-x"}]})");
    RegistryDistributor d;
    EXPECT_FALSE(d.registryImpl());
    EXPECT_EQ(d.addRegistry(tag_, file), 1);
    EXPECT_FALSE(d.registryImpl());  // a named language does not become the default
    EXPECT_EQ(d.addRegistry("", file), 1);
    EXPECT_EQ(d.reg().msg("A"), "ru-x");
    EXPECT_EQ(d.reg(RegistryDistributor::DEFAULT_LANGUAGE).msg("A"), "ru-x");
    EXPECT_EQ(d.reg(tag_).msg("A"), "en-x");
    EXPECT_EQ(RegistryDistributor::LOCALE_DIR, "locale");
}

TEST_F(Distributor, AskingForALanguageWithoutRegistryThrows) {
    RegistryDistributor d;
    EXPECT_THROW(d.reg("xx"), boost::bad_optional_access);
    EXPECT_THROW(d.reg(), boost::bad_optional_access);
    d.setDefaultLanguage("xx");
    // A default with no registry throws just as having no default does.
    EXPECT_THROW(d.reg(), boost::bad_optional_access);
    // A language that never loaded throws even while the default one has texts.
    const std::string file = tag_ + ".json";
    put("ru", file, R"({"messages": [{"A": "ru-x"}]})");
    ASSERT_EQ(d.addRegistry("", file), 1);
    EXPECT_EQ(d.reg().msg("A"), "ru-x");
    EXPECT_THROW(d.reg("xx"), boost::bad_optional_access);
}

}  // namespace

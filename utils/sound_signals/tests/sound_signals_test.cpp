#include "zu/sound_signals/sound_signals.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>

#include "save_cases.h"

using sound::BeepingSequence;

namespace {

const BeepingSequence kPay = {{2900, 200}};
const BeepingSequence kError = {{2794, 200}, {3136, 200}, {2093, 200}};

// Runs each test in a fresh working directory (sound names are relative
// to it), with or without a sounds/ folder.
class SoundFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zu_sounds_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
        ASSERT_EQ(::chdir(dir_.c_str()), 0);
    }
    void TearDown() override {
        (void)::chdir(oldCwd_.c_str());
        std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str());
    }
    void makeSoundsDir() { ASSERT_EQ(::mkdir("sounds", 0755), 0); }
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

private:
    std::string dir_;
    std::string oldCwd_;
};

}  // namespace

TEST_F(SoundFiles, BuiltInTonesWithoutASoundsFolder) {
    // Usable files under the names asked for, but no ./sounds folder.
    ASSERT_EQ(::mkdir("tones", 0755), 0);
    write("tones/paySound_.json", "{\"SOUND\":[]}");
    write("tones/errorSound_0007.json", "{\"SOUND\":[]}");
    EXPECT_EQ(sound::getBeepingSequence("tones/paySound", ""), kPay);
    EXPECT_EQ(sound::getBeepingSequence("tones/errorSound", "0007"), kError);
    // The same files, once the folder is there.
    makeSoundsDir();
    EXPECT_EQ(sound::getBeepingSequence("tones/paySound", ""), BeepingSequence{});
    EXPECT_EQ(sound::getBeepingSequence("tones/errorSound", "0007"), BeepingSequence{});
    EXPECT_EQ(sound::getDefaultSequence("xpaySoundy"), kPay);
    EXPECT_EQ(sound::getDefaultSequence("PaySound"), kError);
}

TEST_F(SoundFiles, VariantFileFirstThenPlainFile) {
    makeSoundsDir();
    write("sounds/paySound.json", "{\"SOUND\":[{\"FREQUENCY\":1000,\"KEEPMS\":50}]}");
    EXPECT_EQ(sound::getBeepingSequence("sounds/paySound", "0042"), (BeepingSequence{{1000, 50}}));
    // An empty variant still looks for the name with an underscore.
    write("sounds/paySound_.json", "{\"SOUND\":[{\"FREQUENCY\":1,\"KEEPMS\":2},{\"FREQUENCY\":-3,\"KEEPMS\":0}]}");
    EXPECT_EQ(sound::getBeepingSequence("sounds/paySound", ""), (BeepingSequence{{1, 2}, {-3, 0}}));
    // A broken variant file falls back to the built-in tones, not to the plain file.
    write("sounds/paySound_0042.json", "{\"SOUND\":[{\"FREQUENCY\":1}]}");
    EXPECT_EQ(sound::getBeepingSequence("sounds/paySound", "0042"), kPay);
}

TEST_F(SoundFiles, FileShapes) {
    makeSoundsDir();
    struct Case { const char* text; BeepingSequence want; };
    const Case cases[] = {
        {"{\"SOUND\":[]}", {}},
        {"{\"SOUND\":null}", {}},
        {"{}", {}},
        {"{\"SOUND\":{}}", kError},
        {"{\"SOUND\":[{\"FREQUENCY\":2900.0,\"KEEPMS\":200}]}", kError},
        {"{\"SOUND\":[{\"FREQUENCY\":\"2900\",\"KEEPMS\":200}]}", kError},
        {"{\"SOUND\":[{\"FREQUENCY\":2900}]}", kError},
        {"{\"SOUND\":[{\"FREQUENCY\":2147483648,\"KEEPMS\":1}]}", kError},
        {"{\"SOUND\":[5]}", kError},
        {"[1,2]", kError},
        {"not json", kError},
        {"", kError},
        {"\xEF\xBB\xBF{\"SOUND\":[]}", kError},
        {"{\"SOUND\":[{\"FREQUENCY\":7,\"FREQUENCY\":8,\"KEEPMS\":9}],\"SOUND\":[]}", {{7, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write("sounds/errorSound.json", c.text);
        EXPECT_EQ(sound::getBeepingSequence("sounds/errorSound", ""), c.want);
    }
}

TEST_F(SoundFiles, UncheckablePathsGiveTheBuiltInTones) {
    makeSoundsDir();
    // A path the system refuses to look at (name too long) must not throw.
    EXPECT_EQ(sound::getBeepingSequence("sounds/" + std::string(5000, 'x'), ""), kError);
    // A file that exists but cannot be read.
    ASSERT_EQ(::mkdir("sounds/paySound_1.json", 0755), 0);  // a folder, not a file
    EXPECT_EQ(sound::getBeepingSequence("sounds/paySound", "1"), kPay);
}

// Root searches every folder, so as root the look-up runs as nobody, in a
// child; it must neither throw nor end the process.
TEST_F(SoundFiles, AFolderThatMayNotBeSearchedGivesTheBuiltInTones) {
    using zu::durable_test::Outcome;
    makeSoundsDir();
    ASSERT_EQ(::mkdir("sounds/locked", 0755), 0);
    write("sounds/locked/errorSound.json", "{\"SOUND\":[]}");
    ASSERT_EQ(::chmod("sounds/locked", 0), 0);
    ASSERT_EQ(::chmod(".", 0755), 0);  // the working folder: sounds/ itself may be searched
    const bool root = ::geteuid() == 0;
    zu::durable_test::SaveInChild lookUp(
        [] {
            errno = 0;
            if (::access("sounds/locked/errorSound.json", F_OK) == 0 || errno != EACCES) ::_exit(5);
            if (sound::getBeepingSequence("sounds/locked/errorSound", "") != kError) ::_exit(4);
        },
        root ? zu::durable_test::otherUid() : ::geteuid(), root ? zu::durable_test::otherGid() : ::getegid());
    EXPECT_EQ(lookUp.wait(std::chrono::seconds(20)), Outcome::Saved) << "Failed: it threw; Died: another answer";
}

TEST(SoundCodes, CodeAsText) {
    EXPECT_EQ(sound::getCodeAsText(0, false), "");
    EXPECT_EQ(sound::getCodeAsText(0, true), "");
    EXPECT_EQ(sound::getCodeAsText(7, false), "0007");
    EXPECT_EQ(sound::getCodeAsText(255, true), "00ff");
    EXPECT_EQ(sound::getCodeAsText(4660, true), "1234");
    EXPECT_EQ(sound::getCodeAsText(65535, false), "65535");
    EXPECT_EQ(sound::getCodeAsText(65535, true), "ffff");
}

/*
 * Tests zu::FileJournal and zu::FileJournalPtr through the files they leave in a scratch folder.
 * They check the line layout (bracketed ticks, date, time, message), that the file is created only
 * at the first line, and that the size limit comes from ZU_JOURNAL_MAX_SIZE when that is a whole
 * number, with limits below 512 never rotating. Further tests cover file names cut to 4095
 * characters, a journal with no name that loses lines until it gets one, and a handle that writes
 * nothing while null. One test forks a child that uses up its descriptors and still expects every
 * line written.
 */
#include "zu/journal/file_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>

#include "journal_test_util.h"

using zu::test::EnvVar;
using zu::test::exists;
using zu::test::readFile;
using zu::test::readLines;
using zu::test::ScratchDir;

namespace {

// Matches ten bracketed tick digits, a dd/mm/yyyy date and an hh:mm:ss time, each followed by one
// space.
const std::regex kLinePrefix(R"(^\[\d{10}\] \d\d/\d\d/\d{4} \d\d:\d\d:\d\d )");

TEST(FileJournal, WritesTicksDateAndTheMessageOnly) {
    ScratchDir dir;
    // Unsetting the variable lets the limit given to the constructor apply.
    EnvVar limit("ZU_JOURNAL_MAX_SIZE", nullptr);
    zu::FileJournal journal(dir.path("tqd.journal"), 102400);
    journal.write("%d items", 3);
    const auto lines = readLines(dir.path("tqd.journal"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], kLinePrefix)) << lines[0];
    EXPECT_THAT(lines[0], testing::EndsWith(" 3 items"));
    // The fields have fixed widths, so any ticks and time give the same length as this sample
    // line.
    EXPECT_EQ(lines[0].size(), std::string("[0000012345] 31/12/2023 23:59:59 3 items").size());
    EXPECT_EQ(readFile(dir.path("tqd.journal")).back(), '\n');
}

// A process that has used up its descriptors still journals that it has:
// in a child whose descriptor limit is just what it holds, the line after
// the first one reaches the file, and so does the next.
TEST(FileJournal, WritesALineWhenTheProcessHasNoDescriptorLeft) {
    ScratchDir dir;
    const std::string path = dir.path("tqd.journal");
    // The descriptor limit set below applies only to the child, so the test process keeps its own
    // limit.
    const pid_t child = fork();
    if (child == 0) {
        zu::FileJournal journal(path, 102400);
        journal.writeLine("started");
        // open returns the lowest free descriptor, so a limit equal to that number leaves no
        // descriptor to open.
        const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
        close(lowestFree);
        const rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        // Exit code 2 marks a setup that did not exhaust the descriptors, which fails the parent's
        // status check and not the line check.
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0 || open("/dev/null", O_RDONLY) >= 0 || errno != EMFILE) _exit(2);
        journal.writeLine("error \"Too many open files\"");
        journal.writeLine("still out of descriptors");
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[1], testing::EndsWith(" error \"Too many open files\""));
    EXPECT_THAT(lines[2], testing::EndsWith(" still out of descriptors"));
}

TEST(FileJournal, DoesNotCreateTheFileBeforeTheFirstLine) {
    ScratchDir dir;
    zu::FileJournal journal(dir.path("j"), 102400);
    EXPECT_FALSE(exists(dir.path("j")));
}

TEST(FileJournal, WritesFinishedTextUnchanged) {
    ScratchDir dir;
    zu::FileJournal journal(dir.path("j"), 102400);
    // The text holds printf directives; writeLine must write it as given and not treat it as a
    // format.
    const std::string outside = "remote 10.0.0.1:%s%n%d 100% done";
    journal.writeLine(outside);
    // A temporary handle over the same journal must write the text unchanged too.
    zu::FileJournalPtr(&journal).writeLine(outside);
    const auto lines = readLines(dir.path("j"));
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) EXPECT_THAT(line, testing::EndsWith(" " + outside));
}

TEST(FileJournal, TakesTheLimitFromTheEnvironmentWhenItIsAWholeNumber) {
    // wantOwn: a journal built with a limit of 700 instead of the default one.
    struct Case { const char* value; unsigned want; unsigned wantOwn; };
    // "2k" is not a whole number, so the constructor's limit stays. "0x1000" is read in base 16
    // and gives 4096. A valid value overrides even the 700 given to a journal, and a journal built
    // without a name defaults to 102400.
    const Case cases[] = {
        {"2048", 2048, 2048}, {"2k", 102400, 700}, {nullptr, 102400, 700}, {"0x1000", 4096, 4096}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        EnvVar limit("ZU_JOURNAL_MAX_SIZE", c.value);
        zu::FileJournal named("x", 102400);
        EXPECT_EQ(named.maxJournalSize(), c.want);
        zu::FileJournal own("x", 700);
        EXPECT_EQ(own.maxJournalSize(), c.wantOwn);
        zu::FileJournal unnamed;
        EXPECT_EQ(unnamed.maxJournalSize(), c.want);
    }
}

TEST(FileJournal, RotatesAtTheEnvironmentLimit) {
    ScratchDir dir;
    EnvVar limit("ZU_JOURNAL_MAX_SIZE", "2048");
    zu::FileJournal journal(dir.path("j"), 102400);
    const std::string text(100, 'x');
    // 30 lines of 100 characters plus their prefixes come to about 4 KB, so the 2048-byte limit
    // forces at least one rotation.
    for (int i = 0; i < 30; ++i) journal.write("%s", text.c_str());
    EXPECT_TRUE(exists(dir.path("j.1")));
    EXPECT_LE(readFile(dir.path("j")).size(), 2048u);
    EXPECT_LE(readFile(dir.path("j.1")).size(), 2048u);
}

TEST(FileJournal, NeverRotatesWithALimitBelow512) {
    ScratchDir dir;
    EnvVar limit("ZU_JOURNAL_MAX_SIZE", nullptr);
    zu::FileJournal journal(dir.path("j"), 100);
    // Past 512 bytes too: a limit below 512 is no limit, not the least one.
    for (int i = 0; i < 30; ++i) journal.write("line %d", i);
    EXPECT_FALSE(exists(dir.path("j.1")));
    // All 30 lines end up in the one file.
    EXPECT_EQ(readLines(dir.path("j")).size(), 30u);
}

// A journal built without a name has an empty file name and drops lines until setFileName gives it
// one.
TEST(FileJournal, DefaultJournalWritesNothingUntilItHasAFile) {
    ScratchDir dir;
    zu::FileJournal journal;
    EXPECT_EQ(journal.fileName(), "");
    journal.write("lost");
    journal.setFileName(dir.path("later"));
    EXPECT_EQ(journal.fileName(), dir.path("later"));
    journal.write("kept");
    const auto lines = readLines(dir.path("later"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(" kept"));
    journal.setMaxJournalSize(4096);
    EXPECT_EQ(journal.maxJournalSize(), 4096u);
}

// Names longer than 4095 characters keep only their first 4095, both at construction and through
// setFileName.
TEST(FileJournal, CutsAFileNameTo4095Characters) {
    const std::string longName(5000, 'n');
    zu::FileJournal journal(longName, 102400);
    EXPECT_EQ(journal.fileName(), longName.substr(0, 4095));
    journal.setFileName(longName + "x");
    EXPECT_EQ(journal.fileName().size(), 4095u);
}

TEST(FileJournalPtr, NullHandleWritesNothingUntilReset) {
    ScratchDir dir;
    zu::FileJournal journal(dir.path("j"), 102400);
    zu::FileJournalPtr handle(nullptr);
    handle.write("nothing %d", 1);
    handle.writeLine("nothing");
    EXPECT_EQ(handle.get(), nullptr);
    EXPECT_FALSE(exists(dir.path("j")));
    handle.reset(&journal);
    // A copy of the handle shares its target, and write can be called on a const handle.
    const zu::FileJournalPtr copy = handle;
    copy.write("through %s", "copy");
    EXPECT_EQ(copy.get(), &journal);
    const auto lines = readLines(dir.path("j"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], testing::EndsWith(" through copy"));
    // And back to no journal: the handle writes nothing again.
    handle.reset(nullptr);
    EXPECT_EQ(handle.get(), nullptr);
    handle.write("gone %d", 2);
    EXPECT_EQ(readLines(dir.path("j")).size(), 1u);
}

}  // namespace

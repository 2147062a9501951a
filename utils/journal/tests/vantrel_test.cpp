/*
 * Tests the C journal core through a private context whose clock, date and thread callbacks are
 * fixed and whose writers record each line and each lock step. Cases cover field composition by
 * mask, context text, level names and filtering, writer slots, byte dumps, and ioctl under the
 * lock. Further tests cover file rotation on size and on long names, console colouring,
 * configuration from ZU_JOURNAL_* variables, and the process-wide entry points in forked children.
 * clock_gettime and readlink are interposed so that a thread can fake the monotonic clock and the
 * program's path, while every other call reaches the real function.
 */
#include "zu/journal/vantrel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "journal_test_util.h"

using zu::test::EnvVar;
using zu::test::exists;
using zu::test::readFile;
using zu::test::ScratchDir;
using zu::test::writeFile;

namespace {

// Collects written lines and their levels, plus an ordered trace of lock and writer events.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<int> levels;
    std::vector<std::string> events;  // lock taken and given back, lines written, calls run
};

// The line is taken with its explicit length and is not read up to a terminator.
void recordWriter(void* userData, const vantrel_output*, int level, const char* line, unsigned length) {
    auto* r = static_cast<Recorder*>(userData);
    r->lines.emplace_back(line, length);
    r->levels.push_back(level);
    r->events.emplace_back("write");
}

// Logs after taking the real lock, and recordLeave logs before giving it back, so every event
// recorded between "enter" and "leave" happened under the lock.
void recordEnter(void* userData, void* mutexField) {
    vantrel_enter(userData, mutexField);
    static_cast<Recorder*>(userData)->events.emplace_back("enter");
}

void recordLeave(void* userData, void* mutexField) {
    static_cast<Recorder*>(userData)->events.emplace_back("leave");
    vantrel_leave(userData, mutexField);
}

// A fixed date and time so that expected lines can be compared exactly.
void fixedTime(void*, int* d, int* mo, int* y, int* h, int* mi, int* s) {
    *d = 31, *mo = 12, *y = 2023, *h = 23, *mi = 59, *s = 59;
}
uint32_t fixedTicks(void*) { return 12345; }

// Set on a thread, the monotonic clock reads this there.
thread_local const timespec* fakeMonotonic = nullptr;
// Set on a thread, the program's own path reads this there.
thread_local const char* fakeProgram = nullptr;
// For example, 0x104D2 appears as [T04D2].
int fixedThread(void*) { return 0x104D2; }  // only the low 16 bits show

}  // namespace

// Every clock reading of the program comes here first.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock, timespec* now) {
    using Read = int (*)(clockid_t, timespec*);
    // RTLD_NEXT finds the next definition, normally the C library's, and it is looked up once.
    static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "clock_gettime"));
    // Only monotonic readings on a thread that set fakeMonotonic are faked.
    if (fakeMonotonic && clock == CLOCK_MONOTONIC) {
        *now = *fakeMonotonic;
        return 0;
    }
    return real(clock, now);
}

// Every link reading of the program comes here first.
extern "C" __attribute__((visibility("default"))) ssize_t readlink(const char* path, char* buf, size_t size) {
    using Read = ssize_t (*)(const char*, char*, size_t);
    static const auto real = reinterpret_cast<Read>(::dlsym(RTLD_NEXT, "readlink"));
    // Like readlink, this copies at most size bytes and writes no terminator.
    if (fakeProgram && std::strcmp(path, "/proc/self/exe") == 0) {
        const size_t n = std::min(size, std::strlen(fakeProgram));
        std::memcpy(buf, fakeProgram, n);
        return static_cast<ssize_t>(n);
    }
    return real(path, buf, size);
}

namespace {

// A private context with fixed clock and thread callbacks and a recording writer.
class Context : public ::testing::Test {
protected:
    // Mask 31 turns on all five fields and level mask 0xFF passes levels 1 to 128. One recording
    // writer is installed, and the mutex is owned by the fixture.
    void SetUp() override {
        std::memset(&ctx, 0, sizeof ctx);
        ctx.user_data = &rec;
        ctx.line_field_mask = 31;
        ctx.context_type = 0;
        ctx.enter = recordEnter;
        ctx.leave = recordLeave;
        ctx.get_time = fixedTime;
        ctx.ticks = fixedTicks;
        ctx.thread_id = fixedThread;
        ctx.level_mask = 0xFF;
        ctx.mutex = vantrel_helper_create_mutex();
        vantrel_add_writer(&ctx, recordWriter);
    }
    void TearDown() override { vantrel_helper_destroy_mutex(ctx.mutex); }

    // Expects exactly one line and returns an empty string instead of reading past an empty
    // vector.
    std::string only() {
        EXPECT_EQ(rec.lines.size(), 1u);
        return rec.lines.empty() ? std::string() : rec.lines.back();
    }

    vantrel_context ctx;
    Recorder rec;
};

// The order is ticks, date and time, thread, level padded to eight characters, "module: " and then
// the message. With context type 0 the function is not used.
TEST_F(Context, ComposesEveryFieldInOrder) {
    vantrel_printf(&ctx, VANTREL_LEVEL_INFO, "module", "function", "message %d", 7);
    EXPECT_EQ(only(), "[0000012345] 31/12/2023 23:59:59 [T04D2] INFO    module: message 7\n");
}

TEST_F(Context, LeavesOutFieldsByMaskAndMissingCallbacks) {
    struct Case { int mask; bool nullClock; const char* want; };
    // The bits are 1 ticks, 2 date and time, 4 thread, 8 level and 16 context. The last case shows
    // that missing tick, time and thread callbacks drop their fields even with all bits set.
    const Case cases[] = {
        {0, false, "m\n"},
        {1, false, "[0000012345] m\n"},
        {2 | 8, false, "31/12/2023 23:59:59 INFO    m\n"},
        {4 | 16, false, "[T04D2] mod: m\n"},
        {31, true, "INFO    mod: m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        rec.lines.clear();
        ctx.line_field_mask = c.mask;
        if (c.nullClock) ctx.ticks = nullptr, ctx.get_time = nullptr, ctx.thread_id = nullptr;
        vantrel_printf(&ctx, VANTREL_LEVEL_INFO, "mod", "fn", "%s", "m");
        EXPECT_EQ(only(), c.want);
    }
}

TEST_F(Context, ChoosesTheContextText) {
    struct Case { int type; const char* module; const char* function; const char* want; };
    // Type 0 uses the module, 1 the function and 2 neither. A null or empty name drops the "name:
    // " part altogether.
    const Case cases[] = {
        {0, "mod", "fn", "mod: m\n"},  {1, "mod", "fn", "fn: m\n"}, {1, "mod", nullptr, "m\n"},
        {1, "mod", "", "m\n"},         {0, nullptr, "fn", "m\n"},   {2, "mod", "fn", "m\n"},
    };
    ctx.line_field_mask = VANTREL_FIELD_CONTEXT;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        rec.lines.clear();
        ctx.context_type = c.type;
        vantrel_printf(&ctx, VANTREL_LEVEL_INFO, c.module, c.function, "m");
        EXPECT_EQ(only(), c.want);
    }
}

TEST_F(Context, NamesLevelsAndFiltersByMask) {
    struct Case { int level; int mask; bool passes; const char* name; };
    // Mask 0 passes every level. Otherwise a level passes when it shares a bit with the mask, so 3
    // with mask 0x02 passes and 0 with 0xFF is dropped. A level that is not one of the named bits,
    // such as 3, is written as NOTSET.
    const Case cases[] = {
        {1, 0xFF, true, "FATAL   "},   {2, 0xFF, true, "ALERT   "}, {4, 0xFF, true, "CRIT    "},
        {8, 0xFF, true, "ERROR   "},   {16, 0xFF, true, "WARN    "}, {32, 0xFF, true, "NOTICE  "},
        {64, 0xFF, true, "INFO    "},  {128, 0xFF, true, "DEBUG   "}, {256, 0xFF, false, "TRACE   "},
        {256, 0, true, "TRACE   "},    {0, 0, true, "NOTSET  "},    {3, 0xFF, true, "NOTSET  "},
        {0, 0xFF, false, "NOTSET  "},  {3, 0x02, true, "NOTSET  "}, {64, 0x40, true, "INFO    "},
        {32, 0x40, false, "NOTICE  "},
    };
    ctx.line_field_mask = VANTREL_FIELD_LEVEL;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "level " << c.level << " mask " << c.mask);
        rec.lines.clear();
        ctx.level_mask = c.mask;
        vantrel_printf(&ctx, c.level, nullptr, nullptr, "x");
        if (c.passes)
            EXPECT_EQ(only(), std::string(c.name) + "x\n");
        else
            EXPECT_TRUE(rec.lines.empty());
    }
}

TEST_F(Context, IgnoresASeventhWriterAndSkipsEmptySlots) {
    // SetUp's writer plus six more means seven attempts. Only six slots are taken, and the null
    // third slot counts but writes nothing, so five lines are written.
    for (int i = 1; i < 7; ++i) vantrel_add_writer(&ctx, i == 3 ? nullptr : recordWriter);
    EXPECT_EQ(ctx.writer_count, 6);
    vantrel_printf(&ctx, VANTREL_LEVEL_INFO, nullptr, nullptr, "x");
    EXPECT_EQ(rec.lines.size(), 5u);
}

TEST_F(Context, DumpsBytesInGroupsOfEight) {
    std::vector<unsigned char> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i);
    const std::string g1 = "0001020304050607", g2 = "08090A0B0C0D0E0F", g3 = "1011121314151617",
                      g4 = "18191A1B1C1D1E1F";
    struct Case { int length; std::string want; };
    // Bytes are written as hex pairs. Up to eight stay on the label's line between "[ " and " ]",
    // with exactly eight adding a second space. Nine or more start a new line after "[" and close
    // with "]" on its own line, and 32 bytes put a further line break after the four full groups.
    const Case cases[] = {
        {0, "T: [  ]\n"},
        {3, "T: [ 000102 ]\n"},
        {8, "T: [ " + g1 + "  ]\n"},
        {9, "T: [\n" + g1 + " 08\n]\n"},
        {32, "T: [\n" + g1 + " " + g2 + " " + g3 + " " + g4 + "\n\n]\n"},
    };
    ctx.line_field_mask = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        rec.lines.clear();
        vantrel_dump(&ctx, VANTREL_LEVEL_INFO, nullptr, nullptr, "T", bytes.data(), c.length);
        EXPECT_EQ(only(), c.want);
    }
    rec.lines.clear();
    const unsigned char abc[] = {0xAA, 0xBB, 0xCC};
    vantrel_dump(&ctx, VANTREL_LEVEL_INFO, nullptr, nullptr, "T", abc, 3);
    // Hex digits are upper case.
    EXPECT_EQ(only(), "T: [ AABBCC ]\n");
}

// The ticks are the milliseconds of the monotonic clock's current day.
TEST_F(Context, TicksRestartEveryDay) {
    const struct {
        timespec monotonic;
        const char* want;
    } cases[] = {
        {{86399, 999000000}, "[0086399999] x\n"},
        {{86400, 0}, "[0000000000] x\n"},
        {{2 * 86400 + 1, 234999999}, "[0000001234] x\n"},
    };
    // vantrel_ticks reads the monotonic clock, so the fake below drives it. For example, 86399 s
    // and 999000000 ns give 86399999, and exactly 86400 s gives 0.
    ctx.ticks = vantrel_ticks;
    ctx.line_field_mask = VANTREL_FIELD_TICKS;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        rec.lines.clear();
        // The fake is set only around the call, so other clock readings on this thread stay real.
        fakeMonotonic = &c.monotonic;
        vantrel_printf(&ctx, VANTREL_LEVEL_INFO, nullptr, nullptr, "x");
        fakeMonotonic = nullptr;
        EXPECT_EQ(only(), c.want);
    }
}

TEST_F(Context, RunsIoctlUnderTheLockWithTheUserData) {
    auto fn = [](void* userData, void* param) -> void* {
        *static_cast<void**>(param) = userData;
        static_cast<Recorder*>(userData)->events.emplace_back("ioctl");
        return param;
    };
    void* seen = nullptr;
    // vantrel_ioctl hands fn the context's user data and returns whatever fn returns.
    EXPECT_EQ(vantrel_ioctl(&ctx, fn, &seen), &seen);
    EXPECT_EQ(seen, &rec);
    EXPECT_THAT(rec.events, testing::ElementsAre("enter", "ioctl", "leave"));
}

// A line is composed and handed to every writer under the context's lock,
// and a line the mask drops gives the lock back too.
TEST_F(Context, WritesUnderTheLock) {
    // A second writer, so that both writes can be seen inside one enter and leave.
    vantrel_add_writer(&ctx, recordWriter);
    vantrel_printf(&ctx, VANTREL_LEVEL_INFO, nullptr, nullptr, "x");
    EXPECT_THAT(rec.events, testing::ElementsAre("enter", "write", "write", "leave"));
    rec.events.clear();
    // TRACE (256) is outside mask 0xFF, yet the lock is still taken and given back.
    vantrel_printf(&ctx, VANTREL_LEVEL_TRACE, nullptr, nullptr, "dropped");
    EXPECT_THAT(rec.events, testing::ElementsAre("enter", "leave"));
}

// File writer and rotation.

vantrel_output outputFor(const std::string& path, uint32_t maxSize) {
    vantrel_output out{};
    // The output starts zeroed and at most size - 1 bytes are copied, so the name stays
    // terminated.
    std::strncpy(out.file_name, path.c_str(), sizeof out.file_name - 1);
    out.max_size = maxSize;
    return out;
}

void writeLine(const vantrel_output& out, const std::string& line) {
    // The file writer is called with no user data, as a plain writer.
    vantrel_file_writer(nullptr, &out, VANTREL_LEVEL_INFO, line.c_str(), static_cast<unsigned>(line.size()));
}

TEST(FileWriter, RotatesOnlyWhenTheLineWouldPassTheLimit) {
    ScratchDir dir;
    const std::string path = dir.path("j.log");
    const auto out = outputFor(path, 1000);
    writeFile(path, std::string(900, 'a'));
    // 900 + 100 equals the limit and does not pass it; 900 + 101 = 1001 below does, so the old
    // contents move to .1 and the line starts a new file.
    writeLine(out, std::string(100, 'b'));  // exactly 1000: stays
    EXPECT_FALSE(exists(path + ".1"));
    EXPECT_EQ(readFile(path).size(), 1000u);
    writeFile(path, std::string(900, 'a'));
    writeLine(out, std::string(101, 'c'));
    EXPECT_EQ(readFile(path + ".1"), std::string(900, 'a'));
    EXPECT_EQ(readFile(path), std::string(101, 'c'));
}

// A sparse file just below 4 GiB: a 32-bit size + length would wrap to a
// small number and the journal would never rotate again.
TEST(FileWriter, RotatesAJournalNearFourGibibytes) {
    ScratchDir dir;
    const std::string path = dir.path("j.log");
    writeFile(path, "");
    // truncate makes a sparse file, so the test needs almost no disk space. Adding 20 bytes would
    // give 4294967310, which is past the limit of 4294967295.
    ASSERT_EQ(::truncate(path.c_str(), 4294967290LL), 0);
    writeLine(outputFor(path, 4294967295u), std::string(20, 'x'));
    ASSERT_TRUE(exists(path + ".1"));
    EXPECT_EQ(std::filesystem::file_size(path + ".1"), 4294967290u);
    EXPECT_EQ(readFile(path), std::string(20, 'x'));
}

TEST(FileWriter, KeepsTwoOlderGenerations) {
    ScratchDir dir;
    const std::string path = dir.path("j.log");
    const auto out = outputFor(path, 512);
    // With limit 512, each 400-byte line after the first would pass it (800 > 512), so every write
    // rotates. "a" falls off when "d" arrives, and there is never a .3.
    for (char c : std::string("abcd")) writeLine(out, std::string(400, c));
    EXPECT_EQ(readFile(path), std::string(400, 'd'));
    EXPECT_EQ(readFile(path + ".1"), std::string(400, 'c'));
    EXPECT_EQ(readFile(path + ".2"), std::string(400, 'b'));
    EXPECT_FALSE(exists(path + ".3"));
}

TEST(FileWriter, NeverRotatesBelow512OrWithoutAName) {
    ScratchDir dir;
    const std::string path = dir.path("j.log");
    const auto out = outputFor(path, 511);
    // A limit of 511 is below 512, so all 4 × 400 = 1600 bytes stay in one file.
    for (int i = 0; i < 4; ++i) writeLine(out, std::string(400, 'x'));
    EXPECT_EQ(readFile(path).size(), 1600u);
    EXPECT_FALSE(exists(path + ".1"));
}

// Moves into a folder for one scope.
class InFolder {
public:
    // Restores the previous working folder at scope end, so later tests resolve relative paths as
    // before.
    explicit InFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(before_); }

private:
    std::filesystem::path before_;
};

TEST(FileWriter, WritesNothingWithoutAName) {
    ScratchDir dir;
    const std::string folder = dir.path("here");
    std::filesystem::create_directory(folder);
    {
        InFolder in(folder);
        // An empty name is not opened as a relative file, whatever the limit.
        for (uint32_t maxSize : {0u, 512u}) writeLine(outputFor("", maxSize), std::string(600, 'x'));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

// A path of exactly n characters below the folder, its folders made.
std::string pathOfLength(const std::string& folder, std::size_t n) {
    // Adds folders of 200 characters while more than 210 characters remain, then fills the rest
    // with a file name. n must exceed the folder's length, because the subtraction is unsigned.
    std::filesystem::create_directory(folder);
    std::string path = folder;
    while (n - path.size() > 210) {
        path += "/" + std::string(200, 'd');
        std::filesystem::create_directory(path);
    }
    return path + "/" + std::string(n - path.size() - 1, 'j');
}

// The generation names are cut to 4094 characters: a journal of 4093 keeps
// one older generation under the cut name, and one whose cut names would be
// its own name is never rotated.
TEST(FileWriter, RotatesLongNamesOntoTheirCutNamesButNeverOntoThemselves) {
    struct Case {
        std::size_t length;
        std::vector<std::string> newest;  // the journal, then its older generations by suffix
        std::vector<const char*> suffixes;
    };
    // 4092 + ".2" fits in 4094. For 4093, ".1" and ".2" both cut to path + ".", so only one older
    // generation is kept. For 4094 and 4095 the cut names equal the journal itself, so every line
    // stays in one file.
    const Case cases[] = {
        {4092, {"c", "b", "a"}, {"", ".1", ".2"}},
        {4093, {"c", "b"}, {"", "."}},
        {4094, {"abc"}, {""}},
        {4095, {"abc"}, {""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ScratchDir dir;
        const std::string path = pathOfLength(dir.path("long"), c.length);
        ASSERT_EQ(path.size(), c.length);
        const auto out = outputFor(path, 512);
        for (char line : std::string("abc")) writeLine(out, std::string(400, line));
        std::set<std::string> want;
        for (std::size_t i = 0; i < c.suffixes.size(); ++i) {
            std::string content;
            for (char line : c.newest[i]) content += std::string(400, line);
            EXPECT_EQ(readFile(path + c.suffixes[i]), content) << "suffix " << c.suffixes[i];
            want.insert(path + c.suffixes[i]);
        }
        std::set<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            found.insert(entry.path().string());
        // The folder must hold exactly the expected files and no others.
        EXPECT_EQ(found, want);
    }
}

TEST(FileWriter, RotatesPastASecondGenerationThatCannotBeDeleted) {
    ScratchDir dir;
    const std::string path = dir.path("j.log");
    // A non-empty directory named .2 cannot be unlinked.
    std::filesystem::create_directory(path + ".2");
    writeFile(path + ".2/keep", "k");
    writeFile(path + ".1", "old1");
    writeFile(path, std::string(600, 'a'));
    // 600 + 500 passes 1000, so the file rotates. The undeletable .2 stays, old .1 is replaced by
    // the former journal, and the new line starts a fresh file.
    writeLine(outputFor(path, 1000), std::string(500, 'b'));
    EXPECT_EQ(readFile(path + ".1"), std::string(600, 'a'));
    EXPECT_EQ(readFile(path), std::string(500, 'b'));
    EXPECT_TRUE(exists(path + ".2/keep"));
}

TEST(FileWriter, LosesTheLineSilentlyWhenTheFileCannotBeOpened) {
    ScratchDir dir;
    // The writer neither creates the missing folder nor reports anything.
    writeLine(outputFor(dir.path("missing/j.log"), 0), "x\n");
    EXPECT_FALSE(exists(dir.path("missing")));
}

TEST(ConsoleWriter, ColoursTheLineByLevelAndResetsAfterIt) {
    const std::string red = "\x1b[1;31m", yellow = "\x1b[1;33m", cyan = "\x1b[1;36m", reset = "\x1b[0m";
    struct Case {
        int style;
        int level;
        std::string before;  // then the line, then the reset
    };
    const Case cases[] = {
        {1, VANTREL_LEVEL_FATAL, red}, {1, 2, red}, {1, 4, red}, {1, 8, red}, {1, 16, yellow}, {1, 32, cyan},
        {1, 64, cyan}, {1, 128, reset}, {1, 256, reset}, {1, 0, reset}, {1, 3, reset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        vantrel_output out{};
        out.console_style = c.style;
        ::testing::internal::CaptureStdout();
        vantrel_console_writer(nullptr, &out, c.level, "line\n", 5);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.before + "line\n" + reset);
    }
    // Any style other than 1 writes the line with no colour codes at all.
    for (int style : {0, 2, -1}) {
        SCOPED_TRACE(style);
        vantrel_output out{};
        out.console_style = style;
        ::testing::internal::CaptureStdout();
        vantrel_console_writer(nullptr, &out, 8, "plain\n", 6);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "plain\n");
    }
}

// A process that ends right after a console line (no exit handlers, as a
// crash or _exit) still has the whole line, reset included, on its console.
TEST(ConsoleWriterDeathTest, EachLineReachesTheConsoleBeforeTheCallReturns) {
    // Forked without a new start: the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    ScratchDir dir;
    const std::string console = dir.path("console.txt");
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) std::_Exit(2);
            vantrel_output out{};
            out.console_style = 1;
            vantrel_console_writer(nullptr, &out, 8, "line\n", 5);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
    // _Exit skips stdio flushing, so this content shows that the writer flushed before returning.
    EXPECT_EQ(readFile(console), "\x1b[1;31mline\n\x1b[0m");
}

// Environment.

struct EnvCase { const char* what; const char* value; int want; };

TEST(RuntimeConfigure, ReadsWholeNumbersOnly) {
    // Numbers are read with base 0, so "0x40" gives 64 and "010" gives 8. Trailing text or an
    // unset variable leaves the 0xFF set before. Console-only writers keep runtime_configure from
    // making a logs folder beside the test program.
    const EnvCase cases[] = {
        {"hex", "0x40", 64}, {"octal", "010", 8}, {"decimal", "12", 12},
        {"garbage", "12abc", 0xFF}, {"empty", "", 0}, {"unset", nullptr, 0xFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EnvVar mask("ZU_JOURNAL_LEVEL_MASK", c.value);
        EnvVar writers("ZU_JOURNAL_WRITER_MASK", "2");
        vantrel_context ctx{};
        ctx.level_mask = 0xFF;
        runtime_configure(&ctx);
        EXPECT_EQ(ctx.level_mask, c.want);
    }
}

TEST(RuntimeConfigure, ReadsEveryVariable) {
    EnvVar a("ZU_JOURNAL_WRITER_MASK", "3"), b("ZU_JOURNAL_CONSOLE_STYLE", "0"), c("ZU_JOURNAL_MAX_SIZE", "-1"),
        d("ZU_JOURNAL_CONTEXT_TYPE", "1"), e("ZU_JOURNAL_LEVEL_MASK", "7"), f("ZU_JOURNAL_LINE_FIELD_MASK", "5"),
        g("ZU_JOURNAL_FILE_NAME", "/tmp/named.log");
    vantrel_context ctx{};
    runtime_configure(&ctx);
    EXPECT_EQ(ctx.writer_mask, 3);
    EXPECT_EQ(ctx.output.console_style, 0);
    // "-1" is stored in the 32-bit size as 4294967295.
    EXPECT_EQ(ctx.output.max_size, 4294967295u);
    EXPECT_EQ(ctx.context_type, 1);
    EXPECT_EQ(ctx.level_mask, 7);
    EXPECT_EQ(ctx.line_field_mask, 5);
    EXPECT_STREQ(ctx.output.file_name, "/tmp/named.log");
}

TEST(RuntimeConfigure, WorksOutTheDefaultFileNameBesideTheProgram) {
    EnvVar name("ZU_JOURNAL_FILE_NAME", nullptr);
    EnvVar writers("ZU_JOURNAL_WRITER_MASK", nullptr);
    vantrel_context ctx{};
    ctx.writer_mask = VANTREL_WRITER_FILE;
    runtime_configure(&ctx);
    const auto exe = std::filesystem::read_symlink("/proc/self/exe");
    // Without a name, the file writer gets logs/<program stem>.log beside the program, and the
    // logs folder is created.
    const auto want = exe.parent_path() / "logs" / (exe.stem().string() + ".log");
    EXPECT_EQ(std::string(ctx.output.file_name), want.string());
    EXPECT_TRUE(std::filesystem::is_directory(exe.parent_path() / "logs"));
}

TEST(RuntimeConfigure, ConsoleOnlyOrEmptyNameWritesNoFile) {
    {
        // A program of its own, so that no other test's "logs" folder is there.
        ScratchDir dir;
        const std::string program = dir.path("program");
        EnvVar writers("ZU_JOURNAL_WRITER_MASK", "2");
        EnvVar name("ZU_JOURNAL_FILE_NAME", nullptr);
        vantrel_context ctx{};
        ctx.writer_mask = VANTREL_WRITER_FILE;
        // The faked program path puts the default name into the scratch folder. With writer mask 2
        // no name is worked out and no folder is made.
        fakeProgram = program.c_str();
        runtime_configure(&ctx);
        EXPECT_STREQ(ctx.output.file_name, "");
        EXPECT_FALSE(exists(dir.path("logs")));
        // The same program with the file writer: its folder is the one looked at.
        EnvVar fileWriter("ZU_JOURNAL_WRITER_MASK", "1");
        runtime_configure(&ctx);
        fakeProgram = nullptr;
        EXPECT_EQ(std::string(ctx.output.file_name), dir.path("logs/program.log"));
        EXPECT_TRUE(exists(dir.path("logs")));
    }
    {
        // An empty ZU_JOURNAL_FILE_NAME clears a name already in the context.
        EnvVar name("ZU_JOURNAL_FILE_NAME", "");
        vantrel_context ctx{};
        ctx.writer_mask = VANTREL_WRITER_FILE;
        std::strcpy(ctx.output.file_name, "before");
        runtime_configure(&ctx);
        EXPECT_STREQ(ctx.output.file_name, "");
    }
}

// The process-wide context reads the environment once, on first use.
TEST(GlobalJournal, WritesThroughThePlainEntryPoints) {
    ScratchDir dir;
    const std::string path = dir.path("global.log");
    EnvVar name("ZU_JOURNAL_FILE_NAME", path.c_str());
    // 24 is level (8) plus context (16). The unset level mask drops TRACE, log_assert writes a
    // FATAL line and returns 0, and the dump is written at DEBUG.
    EnvVar fields("ZU_JOURNAL_LINE_FIELD_MASK", "24");
    EnvVar writers("ZU_JOURNAL_WRITER_MASK", "1");
    EnvVar levels("ZU_JOURNAL_LEVEL_MASK", nullptr);
    log_entry_50__(VANTREL_LEVEL_WARN, "mod", "fn", "n=%d", 5);
    log_entry_50__(VANTREL_LEVEL_TRACE, "mod", "fn", "dropped");
    EXPECT_EQ(log_assert_50__("mod", "fn", "%s", "bad"), 0);
    const unsigned char b[] = {0x01, 0xAB};
    log_dump_50__(VANTREL_LEVEL_DEBUG, "mod", "fn", "T", b, 2);
    EXPECT_EQ(readFile(path), "WARN    mod: n=5\nFATAL   mod: bad\nDEBUG   mod: T: [ 01AB ]\n");
}

// The process-wide context of a program of its own with the writer mask
// given: bit 0 set when a line reached the file named, bit 1 when it reached
// the console (4 when the console could not be caught).
int whereTheGlobalLineGoes(const char* writerMask) {
    ScratchDir dir;
    const std::string path = dir.path("global.log"), console = dir.path("console");
    ::setenv("ZU_JOURNAL_FILE_NAME", path.c_str(), 1);
    ::setenv("ZU_JOURNAL_WRITER_MASK", writerMask, 1);
    // Sending stdout to a file lets the console output be checked.
    if (!std::freopen(console.c_str(), "w", stdout)) return 4;
    log_entry_50__(VANTREL_LEVEL_WARN, "mod", "fn", "line");
    std::fflush(stdout);
    return (exists(path) ? 1 : 0) | (readFile(console).empty() ? 0 : 2);
}

TEST(GlobalJournalDeathTest, WriterMaskZeroSendsLinesNowhere) {
    // The threadsafe style runs the test again in a new process, so the process-wide context there
    // reads this child's environment on first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(whereTheGlobalLineGoes("0")), testing::ExitedWithCode(0), "");
}

TEST(GlobalJournalDeathTest, WriterMaskChoosesTheFileTheConsoleOrBoth) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int mask : {1, 2, 3}) {
        SCOPED_TRACE(mask);
        // The exit code equals the mask: 1 for the file only, 2 for the console only, 3 for both.
        EXPECT_EXIT(std::_Exit(whereTheGlobalLineGoes(std::to_string(mask).c_str())),
                    testing::ExitedWithCode(mask), "");
    }
}

// Paths and the string builder.

TEST(PathParts, SplitsDirectoryFileAndExtension) {
    struct Case { const char* path; const char* dir; const char* file; const char* stem; };
    const Case cases[] = {
        {"/usr/bin/app.bin", "/usr/bin", "app.bin", "app"},
        {"/usr/bin/.rc", "/usr/bin", ".rc", ""},
        {"/app", "/", "app", "app"},
        {"app.x.y", "", "app.x.y", "app.x"},
        {"a.d/app", "a.d", "app", "app"},
        {"/", "/", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        char buf[64];
        vantrel_file_path_directory(c.path, buf, sizeof buf);
        EXPECT_STREQ(buf, c.dir);
        vantrel_file_path_file(c.path, buf, sizeof buf);
        EXPECT_STREQ(buf, c.file);
        vantrel_file_path_file_wo_ext(c.path, buf, sizeof buf);
        EXPECT_STREQ(buf, c.stem);
    }
    char small[4];
    // A 4-byte buffer keeps three characters and the terminator.
    vantrel_file_path_file("/x/abcdef", small, sizeof small);
    EXPECT_STREQ(small, "abc");
}

// Directories and touched files get every permission the umask leaves.
TEST(SystemHelpers, CreateWithTheModeTheUmaskLeaves) {
    ScratchDir dir;
    // With umask 022, the 0777 of both helpers becomes 0755.
    const mode_t old = umask(022);
    const std::string folder = dir.path("logs");
    const std::string file = dir.path("touched");
    const int made = vantrel_helper_mkdir(folder.c_str());
    const int touched = vantrel_helper_file_touch(file.c_str());
    umask(old);
    ASSERT_EQ(made, 1);
    ASSERT_EQ(touched, 1);
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(vantrel_helper_file_touch(file.c_str()), 1);  // an existing file is only opened
}

TEST(StringBuilder, JoinsPiecesAndSkipsEmptyOnes) {
    string_builder sb;
    sb_init(&sb);
    // An empty piece adds nothing, so text stays null.
    sb_printf(&sb, "%s", "");
    EXPECT_EQ(sb.text, nullptr);
    sb_printf(&sb, "ab%d", 1);
    sb_printf(&sb, "%s", "cd");
    EXPECT_STREQ(sb.text, "ab1cd");
    // "ab1cd" is five characters plus the terminator.
    EXPECT_EQ(sb.size, 6u);
    sb_done(&sb);
    EXPECT_EQ(sb.text, nullptr);
    EXPECT_EQ(sb.size, 0u);
}

}  // namespace

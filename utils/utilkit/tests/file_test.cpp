/*
 * Tests File in two ways: splitting path text into its parts, and working on real files in a fresh
 * ScratchFolder. The file tests create, size, hash, rename and remove files, make temporary files
 * beside a file, and check the permission bits of new files. Each test owns its folder, so
 * everything it made is removed when the test returns.
 */
#include "zu/utilkit/io/file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "scratch_folder.h"
#include "zu/utilkit/exception.h"

using zu::utilkit::io::File;
using zu::utilkit::testing::ScratchFolder;

namespace {

TEST(File, SplitsPathTexts) {
    // Each case gives the expected getter results. A dot inside a folder name ("/dir.d/noext") is
    // not taken as an extension. A backslash splits the path like a slash. A trailing slash leaves
    // the name and extension empty.
    struct Case { std::string path, parent, full, name, extension; };
    const Case cases[] = {
        {"/data/app.tar.gz", "/data/", "app.tar.gz", "app.tar", "gz"},
        {"plain", "", "plain", "plain", ""},
        {"C:\\dir\\note.txt", "C:\\dir\\", "note.txt", "note", "txt"},
        {"/dir.d/noext", "/dir.d/", "noext", "noext", ""},
        {"/dir/", "/dir/", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const File f(c.path);
        EXPECT_EQ(f.getAbsolutePath(), c.path);
        EXPECT_EQ(f.getParentDirectoryPath(), c.parent);
        EXPECT_EQ(f.getFullFileName(), c.full);
        EXPECT_EQ(f.getFileName(), c.name);
        EXPECT_EQ(f.getFileExtension(), c.extension);
        // The static overload on the raw path text must agree with the member getter.
        EXPECT_EQ(File::getFileExtension(c.path), c.extension);
    }
}

TEST(File, CreatesRenamesSizesAndRemoves) {
    ScratchFolder dir;
    File f(dir / "a.bin");
    EXPECT_FALSE(f.exists());
    // A missing file reports size 0 instead of failing.
    EXPECT_EQ(f.size(), 0u);
    EXPECT_TRUE(f.create());
    EXPECT_FALSE(f.create());  // exists now
    ScratchFolder::write(dir / "a.bin", std::vector<std::uint8_t>(0x1234, 7));
    EXPECT_EQ(f.size(), 0x1234u);
    // In both checks the hash is the size as eight hex digits: 0x1234 bytes gives "00001234".
    EXPECT_EQ(f.hash(), "00001234");
    // Most significant byte first, each byte its own.
    boost::filesystem::resize_file(dir / "a.bin", 0x0A0B0C0D);
    EXPECT_EQ(f.hash(), "0A0B0C0D");
    // The file is shrunk back before the rename, so the renamed file is small again.
    boost::filesystem::resize_file(dir / "a.bin", 0x1234);
    EXPECT_TRUE(f.rename(dir / "b.bin"));
    // A member rename also moves the object's own path to the new name.
    EXPECT_EQ(f.getAbsolutePath(), dir / "b.bin");
    EXPECT_FALSE(File::exists(dir / "a.bin"));
    // A missing source gives false rather than an exception.
    EXPECT_FALSE(File::rename(dir / "missing", dir / "c"));
    EXPECT_FALSE(File::create(dir / "no-such-folder/x"));

    boost::filesystem::create_directories(dir / "tree/sub");
    ScratchFolder::write(dir / "tree/sub/leaf", {1});
    // Removal takes the whole non-empty tree; a second removal of the gone path returns false.
    EXPECT_TRUE(File::remove(dir / "tree"));
    EXPECT_FALSE(File::exists(dir / "tree"));
    EXPECT_FALSE(File::remove(dir / "tree"));
}

TEST(File, MakesATemporaryFileBesideItOnce) {
    ScratchFolder dir;
    const File f(dir / "data.db");
    const File temp = f.createTempFile("tmp");
    // The temporary file's name is the full path plus "." and the suffix.
    EXPECT_EQ(temp.getAbsolutePath(), dir / "data.db.tmp");
    EXPECT_TRUE(temp.exists());
    try {
        // The name is now taken, so a second call must throw rather than reuse the file.
        f.createTempFile("tmp");
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "File " + (dir / "data.db.tmp") + " already exists");
        EXPECT_EQ(e.getErrMsg(), e.what());
    }
    // A NUL would cut its name; a slash names a file in a folder beside it,
    // and a backslash is a character of the name like any other.
    EXPECT_THROW(f.createTempFile(std::string("x\0y", 3)), IOException);
    EXPECT_FALSE(File::exists(dir / "data.db.x"));
    EXPECT_EQ(f.createTempFile("a\\b").getAbsolutePath(), dir / "data.db.a\\b");
    EXPECT_TRUE(File::exists(dir / "data.db.a\\b"));
    boost::filesystem::create_directory(dir / "data.db.sub");
    EXPECT_EQ(f.createTempFile("sub/x").getAbsolutePath(), dir / "data.db.sub/x");
    EXPECT_TRUE(File::exists(dir / "data.db.sub/x"));
    try {
        f.createTempFile("none/x");
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "open error. file: " + (dir / "data.db.none/x"));
    }
    // A missing parent folder makes the call throw as well.
    EXPECT_THROW(File(dir / "missing/f").createTempFile("tmp"), IOException);
}

// Both make a file as a stream opened for writing makes one: 0666 less
// the umask.
TEST(File, MakesNewFilesWithTheModeAStreamGivesThem) {
    ScratchFolder dir;
    for (const mode_t mask : {077, 002, 022}) {
        SCOPED_TRACE(mask);
        const std::string name = dir / ("f" + std::to_string(mask));
        // The umask is process-wide, so it is restored before the ASSERT below; an ASSERT that
        // fails returns at once and would otherwise leave the mask set for later tests.
        const mode_t previous = ::umask(mask);
        const bool created = File::create(name);
        bool temporary = true;
        try {
            File(name).createTempFile("tmp");
        } catch (const IOException&) {
            temporary = false;
        }
        ::umask(previous);
        ASSERT_TRUE(created && temporary);
        for (const std::string& made : {name, name + ".tmp"}) {
            struct stat st{};
            ASSERT_EQ(::stat(made.c_str(), &st), 0);
            // The expected mode is 0666 with the masked bits cleared: 077 gives 0600, 002 gives
            // 0664 and 022 gives 0644.
            EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask) << made;
        }
    }
}

}  // namespace

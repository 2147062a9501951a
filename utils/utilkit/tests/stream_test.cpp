/*
 * Tests the in-memory and file-backed streams through their shared Stream interface: reads and
 * writes that return counts, clamped and relative seeks, length-prefixed strings and integers, and
 * block copies between streams. Failures arrive as IOException, and message() turns a call into
 * its exception text so each test can compare exact messages.
 */
#include "zu/utilkit/io/file_stream.h"
#include "zu/utilkit/io/memory_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "scratch_folder.h"
#include "zu/utilkit/exception.h"

using zu::utilkit::io::FileStream;
using zu::utilkit::io::MemoryStream;
using zu::utilkit::io::Stream;
using zu::utilkit::testing::ScratchFolder;

namespace {

// Only IOException is caught; any other exception escapes to the test, so "no error" means the
// call finished without throwing.
std::string message(const std::function<void()>& f) {
    try {
        f();
    } catch (const IOException& e) {
        return e.what();
    }
    return "no error";
}

TEST(MemoryStream, GrowsReadsAndClampsItsPosition) {
    MemoryStream m;
    EXPECT_EQ(m.write("abcde", 5), 5u);
    EXPECT_EQ(m.pos(), 5);
    EXPECT_EQ(m.size(), 5);
    char buf[10] = {};
    EXPECT_EQ(m.seek(0, Stream::Begin), 0);
    // The read asks for 10 bytes but gets only the 5 between the position and the end, and a
    // second read at the end returns 0.
    EXPECT_EQ(m.read(buf, 10), 5u);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(m.pos(), 5);
    EXPECT_EQ(m.read(buf, 10), 0u);

    // Each case first seeks to `from`, then applies `offset` in `mode`; results are clamped to
    // 0..size, so 3 - 7 gives 0 and 7 from Begin gives the size 5.
    struct Case { std::int64_t from, offset; Stream::SeekMode mode; std::int64_t want; };
    const Case seeks[] = {{0, -2, Stream::End, 3}, {0, 7, Stream::Begin, 5}, {3, -7, Stream::Current, 0},
                          {1, 2, Stream::Current, 3}, {4, -1, Stream::Begin, 0}};
    for (const auto& c : seeks) {
        m.seek(c.from, Stream::Begin);
        EXPECT_EQ(m.seek(c.offset, c.mode), c.want) << c.from << " " << c.offset << " " << c.mode;
    }
    MemoryStream empty;
    // With size 0 the clamp range is 0..0, so any seek lands at 0.
    for (auto mode : {Stream::Begin, Stream::Current, Stream::End}) EXPECT_EQ(empty.seek(3, mode), 0);

    // Writing past the end fills the gap with zeros.
    MemoryStream gap;
    gap.write("x", 1);
    gap.seek(0, Stream::Begin);
    // Writing from position 0 overwrites the "x" and extends the stream by one byte, giving size
    // 2.
    gap.write("ab", 2);
    EXPECT_EQ(gap.size(), 2);
    EXPECT_EQ(std::memcmp(gap.getMemory(), "ab", 2), 0);
}

TEST(MemoryStream, StoresLengthPrefixedStrings) {
    MemoryStream m;
    m.writeString("");
    // An empty string still takes its 4-byte length prefix, all zeros.
    EXPECT_EQ(m.size(), 4);
    EXPECT_EQ(std::vector<std::uint8_t>(m.getMemory(), m.getMemory() + 4), std::vector<std::uint8_t>(4, 0));
    m.writeString("tarvi");
    m.writeUint32(0xA1B2C3D4u);
    m.seek(0, Stream::Begin);
    std::string s = "kept";
    // A zero length leaves the target string unchanged, so it stays "kept".
    m.readString(s);
    EXPECT_EQ(s, "kept");
    m.readString(s);
    EXPECT_EQ(s, "tarvi");
    unsigned v = 0;
    m.readUint32(v);
    EXPECT_EQ(v, 0xA1B2C3D4u);
    // The three reads used up all 4, 4 + 5 and 4 bytes, so another read finds the stream at its
    // end and throws.
    EXPECT_EQ(message([&] { m.readUint32(v); }), "Can't read buffer from stream");
}

TEST(MemoryStream, RefusesALengthBeyondTheStreamBeforeAllocating) {
    MemoryStream m;
    m.writeUint32(0xFFFFFFF0u);
    m.write("abc", 3);
    m.seek(0, Stream::Begin);
    std::string s = "kept";
    // The prefix claims far more than the 3 bytes that follow; the read throws and the target
    // string is untouched.
    EXPECT_EQ(message([&] { m.readString(s); }), "Can't read buffer from stream");
    EXPECT_EQ(s, "kept");
}

TEST(Stream, RefusesNullBuffersAndShortMoves) {
    MemoryStream m;
    EXPECT_EQ(message([&] { m.write(nullptr, 1); }), "Stream cannot write form NULL-buffer.");
    EXPECT_EQ(message([&] { m.read(nullptr, 1); }), "Stream cannot read to NULL-buffer.");
    char buf[4];
    // readBuffer needs the full count, so an empty stream that yields 0 of 4 bytes throws.
    EXPECT_EQ(message([&] { m.readBuffer(buf, 4); }), "Can't read buffer from stream");
}

TEST(Stream, CopiesInBlocksUpToTheCount) {
    std::string text(1500, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
    MemoryStream src;
    src.write(text.data(), static_cast<unsigned>(text.size()));
    src.seek(100, Stream::Begin);
    MemoryStream part;
    // The copy starts at the source's current position 100, so it takes bytes 100..1099.
    EXPECT_EQ(part.copyFrom(src, 1000), 1000u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(part.getMemory()), 1000), text.substr(100, 1000));
    MemoryStream rest;
    // Without a count the copy runs to the source's end: 1500 - 1100 = 400 bytes.
    EXPECT_EQ(rest.copyFrom(src), 400u);
    EXPECT_EQ(rest.copyFrom(src, 50), 0u);  // nothing left to read
}

// A target that takes at most 100 bytes a write, as a full device would.
struct ShortWrites : MemoryStream {
    unsigned doWrite(const void* data, unsigned length) override {
        return MemoryStream::doWrite(data, std::min(length, 100u));
    }
};

TEST(Stream, ACopyEndsAtTheFirstShortWrite) {
    MemoryStream src;
    src.write(std::string(1500, 'x').data(), 1500);
    src.seek(0, Stream::Begin);
    ShortWrites dst;
    // The first short write ends the copy: only 100 bytes land, while the source has moved a whole
    // 512-byte block, so the other 412 bytes read are not put back.
    EXPECT_EQ(dst.copyFrom(src), 100u);
    EXPECT_EQ(dst.size(), 100);
    EXPECT_EQ(src.pos(), 512);  // one block was read
}

TEST(FileStream, OpensWritesSeeksAndReads) {
    ScratchFolder dir;
    const std::string path = dir / "f.bin";
    FileStream f;
    EXPECT_EQ(message([&] { f.getPos(); }), "Stream not open.");
    f.open(path, std::ios_base::out);
    EXPECT_EQ(message([&] { f.open(path, std::ios_base::out); }), "Stream not closed.");
    f.writeString("path");
    f.write("0123456789", 10);
    // writeString puts a 4-byte length before the 4 characters, so 8 + 10 = 18.
    EXPECT_EQ(f.pos(), 18);
    EXPECT_EQ(f.size(), 18);
    f.close();

    f.open(path, std::ios_base::in);
    std::string s;
    f.readString(s);
    EXPECT_EQ(s, "path");
    // Seeks from the current position move relative to it.
    EXPECT_EQ(f.seek(3, Stream::Current), 11);
    // The data starts at 8, after the string, so position 11 holds '3', 16 holds '8' and 10 holds
    // '2'.
    char c = 0;
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, '3');
    EXPECT_EQ(f.seek(-2, Stream::End), 16);
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, '8');
    // A mode beyond the three moves to the absolute position.
    EXPECT_EQ(f.seek(10, static_cast<Stream::SeekMode>(3)), 10);
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, '2');
    EXPECT_EQ(f.seek(-2, Stream::End), 16);
    EXPECT_EQ(f.read(&c, 1), 1u);
    EXPECT_EQ(c, '8');
    char rest[8];
    // After the read at 16 the position is 17, so only the last byte, '9', remains.
    EXPECT_EQ(f.read(rest, 8), 1u);  // fewer at the end of the file
    // That read leaves the stream failed: it has no position and no size.
    EXPECT_EQ(message([&] { f.pos(); }), "seek error");
    EXPECT_EQ(message([&] { f.size(); }), "stream_size: %d");
    f.close();
    EXPECT_FALSE(f.isOpen());
    EXPECT_EQ(message([&] { f.open(dir / "missing/x", std::ios_base::out); }),
              "open error. file: " + (dir / "missing/x"));
    // tryOpen reports the missing file by returning false, unlike the open above, which throws.
    EXPECT_FALSE(f.tryOpen(dir / "missing.bin", std::ios_base::in));
}

TEST(FileStream, ReportsAWriteTheFileRefuses) {
    FileStream f;
    // Writes to /dev/full fail for lack of space; the 64 KiB write must report that as an
    // exception from this call.
    f.open("/dev/full", std::ios_base::out);
    const std::vector<char> big(1 << 16, 'x');
    EXPECT_EQ(message([&] { f.write(big.data(), static_cast<unsigned>(big.size())); }), "write error");
}

}  // namespace

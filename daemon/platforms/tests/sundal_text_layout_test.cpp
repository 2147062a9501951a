// How the external terminal's screens lay text out: splitting, wrapping,
// chunks, cutting, centring and malformed UTF-8.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sundal_gui.h"

namespace zu {
namespace tq {
namespace {

using Lines = std::vector<std::string>;

// One table row: the label shown in a failure trace, the input text, the line width in code
// points, and the lines expected back.
struct LayoutCase {
    const char* what;
    std::string text;
    std::size_t width;
    Lines want;
};

// "Привет" is 6 Cyrillic letters of two bytes each.
const std::string kPrivet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";

// Each row goes through wrapWords. For example, "   helloworld!" at width 10 gives an empty first
// line for the leading blanks, then the 11-letter word cut at 10. The Cyrillic row counts 6
// letters, a blank and 6 letters as 13 code points (25 bytes), so two words fit a line of 13.
const LayoutCase kWraps[] = {
    {"line breaks, one empty line between", "ab\n\ncd", 21, {"ab", "", "cd"}},
    {"a final line break gives a final empty line", "ab\n", 21, {"ab", ""}},
    {"an empty text is one empty line", "", 21, {""}},
    {"a carriage return breaks no line", "ab\rcd\r\nef", 21, {"ab\rcd\r", "ef"}},
    {"a blank ends the first line", "hello world foo", 11, {"hello world", "foo"}},
    {"the cut keeps a trailing blank", "hello  world", 6, {"hello ", "world"}},
    {"a word longer than the line is cut", std::string(30, 'x'), 21, {std::string(21, 'x'), std::string(9, 'x')}},
    {"only blanks before the cut word", "   helloworld!", 10, {"", "helloworld", "!"}},
    {"the cut word begins the next line", "one two three four", 9, {"one two", "three", "four"}},
    {"blanks at the end give no extra line", "abcdef   ", 6, {"abcdef"}},
    {"code points, not bytes", kPrivet + " " + kPrivet + " " + kPrivet, 13, {kPrivet + " " + kPrivet, kPrivet}},
    {"a short line stays whole, invalid byte and all", "ab\xFF" "cd", 21, {"ab\xFF" "cd"}},
    {"a line of exactly the width stays whole too", "abc\xFF" "de", 5, {"abc\xFF" "de"}},
    {"a wrapped line loses an invalid byte", "abc\xFF" "def ghijkl", 7, {"abcdef", "ghijkl"}},
    {"a surrogate takes no room in a line", "ab\xED\xA0\x80 cd ef", 5, {"ab cd", "ef"}},
};

// SCOPED_TRACE puts the row's label into any failure message, so a failing row can be told apart
// inside the single loop.
TEST(SundalTextLayout, WrapsWordsLineByLine) {
    for (const auto& c : kWraps) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SundalGUI::wrapWords(c.text, c.width), c.want);
    }
}

// splitIntoChunks cuts each line into pieces of exactly the width, ignoring word boundaries. Four
// kPrivet are 24 code points, so at width 18 they split into 18 and 6, which is three words and
// one word.
const LayoutCase kChunks[] = {
    {"40 characters in chunks of 18", std::string(40, 'q'), 18,
     {std::string(18, 'q'), std::string(18, 'q'), std::string(4, 'q')}},
    {"each line on its own, an empty one kept", "abc\n\n" + std::string(19, 'z'), 18,
     {"abc", "", std::string(18, 'z'), "z"}},
    {"chunks count code points", kPrivet + kPrivet + kPrivet + kPrivet, 18,
     {kPrivet + kPrivet + kPrivet, kPrivet}},
};

// Runs every row of kChunks through splitIntoChunks, tracing each by its label.
TEST(SundalTextLayout, SplitsIntoChunks) {
    for (const auto& c : kChunks) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SundalGUI::splitIntoChunks(c.text, c.width), c.want);
    }
}

// Has no width field, because every row is cut to 18 code points by the test below.
struct CutCase {
    const char* what;
    std::string text;
    std::string want;
};

// Holds 25 letters, which is 4 × 6 + 1; the 18-point cut keeps exactly three kPrivet. The other
// rows show that a lead byte followed by a non-continuation byte drops both: "a\xC3Ab" gives "ab",
// and "\xF0AB" loses F0 and A but keeps B.
const CutCase kCuts[] = {
    {"25 Cyrillic letters keep their first 18 whole", kPrivet + kPrivet + kPrivet + kPrivet + "\xD0\x9F",
     kPrivet + kPrivet + kPrivet},
    {"a short caption stays", "OK", "OK"},
    {"a lone lead byte is dropped", "O\xC3K", "O"},
    {"a bad continuation byte goes with its sequence", "a\xC3" "Ab", "ab"},
    {"an overlong form is dropped", "a\xC0\xAF" "b\xE0\x80\xAF" "c", "abc"},
    {"a surrogate is dropped", "a\xED\xA0\x80" "b", "ab"},
    {"above U+10FFFF is dropped", "a\xF4\x90\x80\x80" "b", "ab"},
    {"a four-byte sequence stays", "a\xF0\x9F\x98\x80" "b", "a\xF0\x9F\x98\x80" "b"},
    {"a sequence cut off by the end ends the text", "ab\xE2\x82", "ab"},
    {"a bad byte before the end goes with its sequence, the rest stays", "\xF0" "AB", "B"},
};

// Cuts each row to 18 code points and compares the result with the expected bytes.
TEST(SundalTextLayout, CutsCaptionsToWholeCharacters) {
    for (const auto& c : kCuts) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SundalGUI::cutToChars(c.text, 18), c.want);
    }
}

// yesNoLines always answers 13 lines and places the message's lines around the middle one.
TEST(SundalTextLayout, CentresTheYesNoMessageInThirteenLines) {
    // A single line lands at index 6, with six empty lines above it and six below.
    Lines one(13);
    one[6] = "Pay 2.50?";
    EXPECT_EQ(SundalGUI::yesNoLines("Pay 2.50?"), one);

    Lines two(13);
    two[6] = "first";  // the front gets the larger half
    two[7] = "second";
    EXPECT_EQ(SundalGUI::yesNoLines("first\nsecond"), two);

    // Twenty lines, each ending in a line break, are more than the 13 available. Only the first 13
    // are kept, line0 to line12.
    std::string twenty;
    for (int i = 0; i < 20; ++i) twenty += "line" + std::to_string(i) + "\n";
    const Lines cut = SundalGUI::yesNoLines(twenty);
    ASSERT_EQ(cut.size(), 13u);
    EXPECT_EQ(cut.front(), "line0");
    EXPECT_EQ(cut.back(), "line12");
}

}  // namespace
}  // namespace tq
}  // namespace zu

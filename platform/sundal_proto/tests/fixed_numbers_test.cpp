// The terminal's choice numbers that are fixed, checked against protobuf
// wire bytes written out by hand (tag = field number << 3 | wire type), not
// against code generated from the same files.

#include <sundal/gui/background.pb.h>
#include <sundal/gui/foreground.pb.h>
#include <sundal/touchscreen/event.pb.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// 0x123456 as a varint: D6 E8 48.
const std::string kColorVarint("\xD6\xE8\x48", 3);

TEST(SundalFixedNumbers, ColoursAreMemberTwoOfTheirChoice) {
    const struct {
        const char* what;
        std::function<std::string()> serialised;
        std::string bytes;
    } cases[] = {
        {"background colour", [] {
             sundal::gui::background::Background m;
             m.set_color(0x123456);
             return m.SerializeAsString();
         }, "\x10" + kColorVarint},  // field 2, varint
        {"foreground colour", [] {
             sundal::gui::foreground::Foreground m;
             m.set_color(0x123456);
             return m.SerializeAsString();
         }, "\x10" + kColorVarint},
        {"black foreground: the chosen member is sent even as 0", [] {
             sundal::gui::foreground::Foreground m;
             m.set_color(0);
             return m.SerializeAsString();
         }, std::string("\x10\x00", 2)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.serialised(), c.bytes) << c.what;
}

TEST(SundalFixedNumbers, ATouchIsMemberOneOfTheEvent) {
    sundal::touchscreen::event::TouchscreenEvent event;
    // Field 1, length-delimited, 2 bytes: the touch with its id 3 (field 1, varint).
    ASSERT_TRUE(event.ParseFromString(std::string("\x0A\x02\x08\x03", 4)));
    ASSERT_TRUE(event.has_touch());
    ASSERT_TRUE(event.touch().has_id());
    EXPECT_EQ(event.touch().id(), 3);
    // A touch without an id is still a touch.
    ASSERT_TRUE(event.ParseFromString(std::string("\x0A\x00", 2)));
    ASSERT_TRUE(event.has_touch());
    EXPECT_FALSE(event.touch().has_id());

    event.mutable_touch()->set_id(3);
    EXPECT_EQ(event.SerializeAsString(), std::string("\x0A\x02\x08\x03", 4));
}

}  // namespace

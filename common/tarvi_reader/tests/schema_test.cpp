/*
 * Pins the wire format of the reader's request and response frames. Compile-time checks fix the
 * union and enum numbers and one struct's size. Each test builds a frame with BuilderHolder,
 * copies it into an AlignedFrame and reads it back through verifyRequest or verifyResponse, which
 * give the root or nullptr. The tests cover the size prefix and identifier, scalars left at their
 * default, empty strings and vectors, damaged and truncated input, unaligned sources and one frame
 * compared byte for byte. The last test decodes a frame with the external flatc tool against the
 * schema file.
 */
#include "zu/tq/builder_holder.h"
#include "zu/tq/message_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace zu {
namespace tq {
namespace {

namespace w = wire;
using Bytes = std::vector<std::uint8_t>;

// The union numbers are the wire: both unions count 1..29 in the same order.
static_assert(static_cast<int>(w::RequestId::WaitCardRequest) == 1, "");
// Requests and responses share numbers, so a response sent under a request's number names the
// matching message; moving either enum would break this.
static_assert(static_cast<int>(w::ResponseId::WaitCardResponse) == 1, "");
static_assert(static_cast<int>(w::RequestId::SetMWTRequest) == 13, "");
static_assert(static_cast<int>(w::ResponseId::SetMWTResponse) == 13, "");
static_assert(static_cast<int>(w::RequestId::SetGUIStateRequest) == 14, "");
static_assert(static_cast<int>(w::RequestId::ShowInputDialogRequest) == 29, "");
static_assert(static_cast<int>(w::ResponseId::ShowInputDialogResponse) == 29, "");
static_assert(static_cast<int>(w::RequestId::MAX) == 29 && static_cast<int>(w::ResponseId::MAX) == 29, "");
// GuiState, GuiStateEvent and SoundType values also travel as plain numbers, so their positions
// are fixed here as well.
static_assert(static_cast<int>(w::GuiState::gui_state_CasBlocked) == 10, "");
static_assert(static_cast<int>(w::GuiState::gui_state_DutyOver) == 11, "");
static_assert(static_cast<int>(w::GuiState::gui_state_QrCodeWithSingleButton) == 15, "");
static_assert(static_cast<int>(w::GuiStateEvent::gui_state_SecondButtonPressed) == 5, "");
static_assert(static_cast<int>(w::SoundType::SoundRepeatPay) == 3, "");
// The struct is stored inline in the buffer, so its size and alignment are part of the frame
// layout.
static_assert(sizeof(w::QrCodeScreenCoord) == 12 && alignof(w::QrCodeScreenCoord) == 4, "");

// Drops the 7 characters of "Request" and appends "Response". For n = 1 this gives "WaitCard" +
// "Response" == "WaitCardResponse". The size check keeps substr in range.
TEST(Schema, RequestAndResponseNamesMatchByNumber) {
    for (int n = 1; n <= 29; ++n) {
        std::string request = w::EnumNameRequestId(static_cast<w::RequestId>(n));
        std::string response = w::EnumNameResponseId(static_cast<w::ResponseId>(n));
        ASSERT_GT(request.size(), 7u);
        EXPECT_EQ(request.substr(0, request.size() - 7) + "Response", response) << n;
    }
}

// Builds a complete size-prefixed frame holding one WaitCardRequest; finish returns the finished
// bytes.
Bytes waitCardRequest(std::uint32_t timeout) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto msg = w::CreateWaitCardRequest(b, timeout);
    return holder.finish(w::CreateRequest(b, w::RequestId::WaitCardRequest, msg.Union()));
}

TEST(Schema, FramesCarryTheSizePrefixAndIdentifier) {
    const Bytes frame = waitCardRequest(1500);
    ASSERT_GE(frame.size(), 12u);
    // Reads the prefix as little-endian. Byte 3 is widened first because shifting a promoted int
    // left by 24 could overflow for a byte of 128 or more.
    const std::uint32_t prefix = frame[0] | (frame[1] << 8) | (frame[2] << 16) | (std::uint32_t(frame[3]) << 24);
    EXPECT_EQ(prefix, frame.size() - 4);
    // The identifier follows the 4-byte size prefix and the 4-byte root offset, at bytes 8..11.
    EXPECT_EQ(std::string(frame.begin() + 8, frame.begin() + 12), "BFBS");

    const AlignedFrame aligned(frame);
    const auto* root = verifyRequest(aligned);
    ASSERT_NE(root, nullptr);
    ASSERT_EQ(root->msg_type(), w::RequestId::WaitCardRequest);
    EXPECT_EQ(root->msg_as_WaitCardRequest()->timeout(), 1500u);
}

// A received frame is read from a copy of its own on a 64-byte boundary,
// wherever the caller's bytes lie.
TEST(Schema, AFrameIsReadFromItsOwnCopyOnA64ByteBoundary) {
    const Bytes frame = waitCardRequest(1500);
    alignas(64) std::uint8_t storage[256] = {};
    ASSERT_LE(frame.size() + 8, sizeof storage);
    for (const std::size_t offset : {std::size_t(0), std::size_t(8)}) {
        SCOPED_TRACE(offset);
        std::copy(frame.begin(), frame.end(), storage + offset);
        const AlignedFrame aligned(storage + offset, frame.size());
        // Even at offset 0, where the source is already 64-aligned, the frame still gets its own
        // copy.
        EXPECT_NE(aligned.data(), storage + offset);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned.data()) % 64, 0u);
        ASSERT_NE(verifyRequest(aligned), nullptr);
        // Zeroing the source after verification shows the second read below comes entirely from
        // the copy.
        std::fill(storage, storage + sizeof storage, 0);  // the copy does not depend on the caller's bytes
        const auto* again = verifyRequest(aligned);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->msg_as_WaitCardRequest()->timeout(), 1500u);
    }
}

// Flatbuffers omits a scalar equal to its default, and the accessor then returns that default, 0.
TEST(Schema, LeavesZeroScalarsOutAndReadsThemAsZero) {
    const Bytes frame = waitCardRequest(0);
    const AlignedFrame aligned(frame);
    const auto* req = verifyRequest(aligned)->msg_as_WaitCardRequest();
    ASSERT_NE(req, nullptr);
    EXPECT_FALSE(flatbuffers::IsFieldPresent(req, w::WaitCardRequest::VT_TIMEOUT));
    EXPECT_EQ(req->timeout(), 0u);
}

TEST(Schema, WritesEmptyStringsAndVectors) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto text = b.CreateString("");
    // Passing one string offset for both fields makes message and css_class share the same empty
    // string.
    const auto msg = w::CreateShowInputDialogRequest(b, text, 0, text);
    const Bytes frame = holder.finish(w::CreateRequest(b, w::RequestId::ShowInputDialogRequest, msg.Union()));
    const AlignedFrame aligned(frame);
    const auto* req = verifyRequest(aligned)->msg_as_ShowInputDialogRequest();
    ASSERT_NE(req, nullptr);
    ASSERT_NE(req->message(), nullptr);
    EXPECT_EQ(req->message()->size(), 0u);
    ASSERT_NE(req->css_class(), nullptr);

    BuilderHolder answerHolder;
    auto& a = answerHolder.builder();
    // A null pointer with count 0 still builds a zero-length vector, so the field is written and
    // reads back as non-null.
    const auto data = a.CreateVector(static_cast<const std::uint8_t*>(nullptr), 0);
    const auto apdu = w::CreateExchangeAPDUResponse(a, 0, data);
    const Bytes answer =
        answerHolder.finish(w::CreateResponse(a, w::ResponseId::ExchangeAPDUResponse, apdu.Union()));
    const AlignedFrame alignedAnswer(answer);
    const auto* resp = verifyResponse(alignedAnswer);
    ASSERT_NE(resp, nullptr);
    const auto* exchanged = resp->msg_as_ExchangeAPDUResponse();
    ASSERT_NE(exchanged, nullptr);
    EXPECT_TRUE(flatbuffers::IsFieldPresent(exchanged, w::ExchangeAPDUResponse::VT_DATA));
    ASSERT_NE(exchanged->data(), nullptr);
    EXPECT_EQ(exchanged->data()->size(), 0u);
}

TEST(Schema, SetDateTimeCarriesTheTimeLittleEndian) {
    BuilderHolder holder;
    auto& b = holder.builder();
    // A first byte of 1 followed by zeros is the value 1 in little-endian order; the bytes must
    // come back unchanged.
    const std::uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    const auto msg = w::CreateSetDateTimeRequest(b, b.CreateVector(one, 8));
    const Bytes frame = holder.finish(w::CreateRequest(b, w::RequestId::SetDateTimeRequest, msg.Union()));
    const AlignedFrame aligned(frame);
    const auto* time = verifyRequest(aligned)->msg_as_SetDateTimeRequest()->time();
    ASSERT_NE(time, nullptr);
    EXPECT_EQ(Bytes(time->begin(), time->end()), Bytes(one, one + 8));
}

TEST(Schema, VerificationRefusesDamagedFrames) {
    const Bytes good = waitCardRequest(7);
    Bytes badId = good;
    // Byte 8 is the first identifier byte.
    badId[8] = 'X';
    EXPECT_EQ(verifyRequest(AlignedFrame(badId)), nullptr);
    Bytes longer = good;
    longer.push_back(0);  // the prefix no longer matches the frame
    EXPECT_EQ(verifyRequest(AlignedFrame(longer)), nullptr);
    // Four bytes hold only a prefix of 0, with no root behind it.
    EXPECT_EQ(verifyRequest(AlignedFrame(Bytes{0, 0, 0, 0})), nullptr);
    // Every prefix of a good frame is refused without reading past it: an
    // exact-size copy, verified in place, lets the sanitizer see any overread.
    for (std::size_t n = 0; n < good.size(); ++n) {
        // The allocation is exactly n bytes, so any read past the truncated frame falls outside
        // it.
        const auto exact = std::make_unique<std::uint8_t[]>(n);
        std::copy_n(good.begin(), n, exact.get());
        EXPECT_EQ(verifyRequest(AlignedFrame(exact.get(), n)), nullptr) << n;
    }
}

TEST(Schema, VerifiesAFrameFromAnyAddress) {
    const Bytes good = waitCardRequest(7);
    for (std::size_t offset = 0; offset < 8; ++offset) {
        SCOPED_TRACE(offset);
        Bytes shifted(offset, 0);
        shifted.insert(shifted.end(), good.begin(), good.end());
        // The source starts at 0..7 bytes past the vector's start, yet the copy must still land on
        // an 8-byte boundary.
        const AlignedFrame aligned(shifted.data() + offset, good.size());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(aligned.data()) % 8, 0u);
        const auto* request = verifyRequest(aligned);
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->msg_as_WaitCardRequest()->timeout(), 7u);
    }
}

// A frame written out by hand, byte by byte, from the widths the protocol
// gives: the 16-bit volume takes two bytes at the end of its table (after
// two bytes of padding). A wider field would move it and change the frame.
TEST(Schema, ASetMasterVolumeRequestIsTheseBytes) {
    BuilderHolder holder;
    auto& b = holder.builder();
    // 0x0102 has two different bytes, so the table's tail must show them as 02 01, proving the
    // little-endian order and the 16-bit width.
    const auto msg = w::CreateSetMasterVolumeRequest(b, 0x0102);
    const Bytes frame = holder.finish(w::CreateRequest(b, w::RequestId::SetMasterVolumeRequest, msg.Union()));
    const Bytes expected = {
        0x2C, 0x00, 0x00, 0x00,              // 0: size prefix, 44 bytes follow
        0x10, 0x00, 0x00, 0x00,              // 4: root table at 4 + 16
        'B',  'F',  'B',  'S',               // 8: identifier
        0x08, 0x00, 0x0E, 0x00,              // 12: root vtable: 8 bytes, table of 14 bytes,
        0x07, 0x00, 0x08, 0x00,              //     msg_type at +7, msg at +8
        0x08, 0x00, 0x00, 0x00,              // 20: root table, its vtable 8 bytes back
        0x00, 0x00, 0x00, 0x19,              // 24: padding, msg_type 25
        0x0C, 0x00, 0x00, 0x00,              // 28: msg at 28 + 12
        0x00, 0x00,                          // 32: padding
        0x06, 0x00, 0x08, 0x00, 0x06, 0x00,  // 34: vtable: 6 bytes, table of 8 bytes, volume at +6
        0x06, 0x00, 0x00, 0x00,              // 40: request table, its vtable 6 bytes back
        0x00, 0x00, 0x02, 0x01,              // 44: padding, volume 0x0102 (uint16)
    };
    EXPECT_EQ(frame, expected);
}

TEST(Schema, AnUnknownUnionTypePassesVerification) {
    BuilderHolder holder;
    auto& b = holder.builder();
    const auto msg = w::CreateHwInfoResponse(b, true);
    w::ResponseBuilder root(b);
    root.add_msg(msg.Union());
    // 30 lies past MAX (29). The verifier still accepts the frame and returns the raw number
    // instead of refusing it.
    root.add_msg_type(static_cast<w::ResponseId>(30));
    const Bytes frame = holder.finish(root.Finish());
    const AlignedFrame aligned(frame);
    const auto* response = verifyResponse(aligned);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(static_cast<int>(response->msg_type()), 30);
}

// flatc's own JSON decoder reads the frame: the bytes follow the schema, not
// just our generated code.
TEST(Schema, FlatcDecodesACapturedFrame) {
    const char* root = std::getenv("ZU_SOURCE_DIR");
    // Skipped, not failed, when the source tree's location is unknown.
    if (!root) GTEST_SKIP() << "ZU_SOURCE_DIR not set";
    const std::string flatc = "flatc";
    const std::string schema = std::string(root) + "/common/tarvi_reader/flatbuffer/tarvi_reader.fbs";
    BuilderHolder holder;
    auto& b = holder.builder();
    const std::uint8_t key[6] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
    const auto msg = w::CreateMifAuthRequest(b, 4, 0x60, b.CreateVector(key, 6));
    const Bytes frame = holder.finish(w::CreateRequest(b, w::RequestId::MifAuthRequest, msg.Union()));

    char dir[] = "/tmp/tq_flatc_XXXXXX";
    // mkdtemp replaces the X's with a unique name and creates the directory.
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string bin = std::string(dir) + "/frame.bin";
    std::ofstream(bin, std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), frame.size());
    // flatc names its output after the input, so frame.bin becomes frame.json in the same
    // directory.
    const std::string cmd = flatc + " --json --strict-json --raw-binary --size-prefixed -o " + dir + " " +
                            schema + " -- " + bin;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(std::string(dir) + "/frame.json");
    std::stringstream json;
    json << in.rdbuf();
    std::string text = json.str();
    // Removing all whitespace makes the searches below independent of how flatc lays out its JSON.
    text.erase(std::remove_if(text.begin(), text.end(), ::isspace), text.end());
    EXPECT_NE(text.find("\"msg_type\":\"MifAuthRequest\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"block_num\":4"), std::string::npos) << text;
    EXPECT_NE(text.find("\"key_type\":96"), std::string::npos) << text;
    // The key bytes 0xA0..0xA5 print in decimal as 160..165, and key_type 0x60 prints as 96.
    EXPECT_NE(text.find("\"key\":[160,161,162,163,164,165]"), std::string::npos) << text;
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace
}  // namespace tq
}  // namespace zu

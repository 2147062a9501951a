/*
 * These tests check the message processor end to end: each test builds a request frame with the
 * request builders, passes it to processMessage, and decodes the answer with readResponse. Each
 * outcome is then compared with the calls the RecordingPlatform logged and the lines the
 * TestJournal collected. Each fixture test gets a fresh platform and processor that share one
 * journal, so every line from either side is checked in one place. The cases cover every
 * operation, refused frames, unknown types, malformed fields, GUI states, omitted fields,
 * component exceptions and a platform built without components.
 */
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recording_platform.h"
#include "request_builders.h"
#include "tarvi_reader_message_processor.h"
#include "test_journal.h"

namespace w = zu::tq::wire;
using zu::tq::testing::Frame;
using zu::tq::testing::readResponse;
using zu::tq::testing::RecordingPlatform;
using zu::tq::testing::requestFrame;
using zu::tq::testing::sampleRequest;
using zu::tq::testing::TestJournal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

struct ProcessorFixture : ::testing::Test {
    ProcessorFixture() {
        // The three variables are cleared before the processor is built, so values in the test
        // runner's environment cannot change the answers or journal lines that the tests pin down.
        for (const char* v : {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) unsetenv(v);
        // The platform writes to the same journal as the processor, so one list of lines holds
        // output from both sides.
        platform = boost::make_shared<RecordingPlatform>(journal.ptr());
        processor = std::make_unique<zu::tqd::TarviReaderMessageProcessor>(platform, journal.ptr());
    }
    // A refused frame comes back empty, which the refusal tests check with IsEmpty.
    Frame process(const Frame& frame) { return processor->processMessage(frame); }

    // The journal is declared before platform and processor, so it is built first and destroyed
    // last; the pointer both of them hold stays valid for their whole life.
    TestJournal journal;
    boost::shared_ptr<RecordingPlatform> platform;
    std::unique_ptr<zu::tqd::TarviReaderMessageProcessor> processor;
};

// A null string prints as "<absent>", so a missing field shows up as a readable mismatch in the
// compared text and never dereferences null.
std::string str(const flatbuffers::String* s) { return s ? s->str() : "<absent>"; }
// Byte vectors become hex text, for example block bytes 0x11 repeated sixteen times give
// thirty-two '1' characters; a null vector prints as "<absent>".
std::string bytes(const flatbuffers::Vector<std::uint8_t>* v) {
    return v ? zu::tq::testing::hex(std::vector<std::uint8_t>(v->begin(), v->end())) : "<absent>";
}

// One row per operation: what reaches the platform and what the answer says.
struct OperationCase {
    // The request's union type number, which the answer's msg_type must also carry.
    std::uint8_t type;
    // Every call the platform must record for this request, in order; an empty list means no
    // component is reached.
    std::vector<std::string> calls;
    // Turns the typed response table into one comparable string of the fields that matter for this
    // operation.
    std::function<std::string(const w::Response*)> answer;
    std::string want;
};

// Built once on first use and kept for the process; the rows follow types 1 to 29 in order, and
// the first test relies on there being exactly 29.
const std::vector<OperationCase>& operationCases() {
    static const std::vector<OperationCase> cases = {
        {1, {"waitCard 1500"}, [](const w::Response* r) {
             // The expected text "1 8 DEADBEEF 0" is result, card type, card id as hex and the
             // card flag, in that order.
             const auto* t = r->msg_as_WaitCardResponse();
             return std::to_string(t->result()) + " " + std::to_string(t->card_type()) + " " + bytes(t->card_id()) +
                    " " + std::to_string(t->card_flag());
         }, "1 8 DEADBEEF 0"},
        {2, {"mifAuth 5 96 FFFFFFFFFFFF"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_MifAuthResponse()->result());
         }, "1"},
        {3, {"mifReadBlock 4"}, [](const w::Response* r) {
             const auto* t = r->msg_as_MifReadResponse();
             return std::to_string(t->result()) + " " + bytes(t->block_data());
         }, "1 11111111111111111111111111111111"},
        {4, {"mifWriteBlock 4 5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_MifWriteResponse()->result());
         }, "1"},
        {5, {"mifDebit 4 10"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_MifDebitResponse()->result());
         }, "1"},
        {6, {"mifBackup 4 5"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_MifBackupResponse()->result());
         }, "1"},
        {7, {"mpsInit T1"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_MpsInitResponse()->result());
         }, "1"},
        {8, {"makeMpsTransaction 9F0206000000000100"}, [](const w::Response* r) {
             // The expected TLV call text "9F0206000000000100" is nine bytes, the size the
             // exception test later sees in its journal line.
             const auto* t = r->msg_as_MpsMakeTransactionResponse();
             return std::to_string(t->result()) + " " + std::to_string(t->emv_status()) + " " +
                    bytes(t->response_tlv());
         }, "1 107 8A023030"},
        {9, {"exchangeApdu 00A40400"}, [](const w::Response* r) {
             const auto* t = r->msg_as_ExchangeAPDUResponse();
             return std::to_string(t->result()) + " " + bytes(t->data());
         }, "1 9000"},
        {10, {"exchangeApduSessionIntro"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_ExchangeAPDUSessionIntroResponse()->result());
         }, "1"},
        {11, {"exchangeApduSessionOutro"}, [](const w::Response* r) {
             // This response has no field worth comparing, so only the presence of its table is
             // reported.
             return std::string(r->msg_as_ExchangeAPDUSessionOutroResponse() ? "table" : "none");
         }, "table"},
        {12, {"deactivateField"}, [](const w::Response* r) {
             return std::string(r->msg_as_DeactivateFieldResponse() ? "table" : "none");
         }, "table"},
        {13, {}, [](const w::Response* r) {
             // Type 13 reaches no recorded call, yet it is answered; its effect is the stored
             // pause that the first test checks after the loop.
             return std::string(r->msg_as_SetMWTResponse() ? "table" : "none");
         }, "table"},
        {14, {"PaymentSuccess"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_SetGUIStateResponse()->result());
         }, "1"},
        {15, {"showGuiColoredMessage Hello 2 3000 4660 info"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_ShowGUIColoredMessageResponse()->result());
         }, "1"},
        {16, {"showYesNoDialog Sure? 3 1 5000 7 ask"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_ShowYesNoDialogResponse()->result());
         }, "1"},
        {17, {"samOpen 0"}, [](const w::Response* r) {
             // The SAM answers in this table use 0 for the result where reader operations use 1.
             return std::to_string(r->msg_as_SamOpenResponse()->result());
         }, "0"},
        {18, {"samClose 0"}, [](const w::Response* r) {
             return std::string(r->msg_as_SamCloseResponse() ? "table" : "none");
         }, "table"},
        {19, {"samWriteRead 0 00A40400"}, [](const w::Response* r) {
             const auto* t = r->msg_as_SamWriteReadResponse();
             return std::to_string(t->result()) + " " + bytes(t->response());
         }, "0 6D00"},
        {20, {"samGetCardSlotCount"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_SamGetCardSlotCountResponse()->result());
         }, "2"},
        {21, {"hwInfo"}, [](const w::Response* r) {
             const auto* t = r->msg_as_HwInfoResponse();
             // Empty brackets in the expected text mean platform and reader_connection are present
             // but empty; an absent string would print "<absent>".
             return std::to_string(t->result()) + " " + str(t->device_manufacturer()) + " " + str(t->device_model()) +
                    " " + str(t->system_version()) + " " + str(t->serial_number()) + " [" + str(t->platform()) +
                    "] " + str(t->home_dir()) + " [" + str(t->reader_connection()) + "]";
         }, "1 ZU autotests unknown unknown [] /home/root/ovk []"},
        {22, {"rebootSystem"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_RebootSystemResponse()->result());
         }, "1"},
        {23, {"setDateTime 1"}, [](const w::Response* r) {
             const auto* t = r->msg_as_SetDateTimeResponse();
             return std::to_string(t->result()) + " " + bytes(t->curr_time());
         }, "1 0807060504030201"},
        {24, {"getGuiState"}, [](const w::Response* r) {
             const auto* t = r->msg_as_GetGuiStateResponse();
             // The event union number is printed as an int, and "table" shows that the event table
             // itself is present.
             return std::to_string(static_cast<int>(t->event_type())) + " " + (t->event() ? "table" : "none");
         }, "4 table"},
        {25, {"setMasterVolume 30"}, [](const w::Response* r) {
             const auto* t = r->msg_as_SetMasterVolumeResponse();
             return std::to_string(t->result()) + " " + std::to_string(t->volume());
         }, "1 30"},
        {26, {"playSound 0 coffee"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_PlaySoundResponse()->result());
         }, "1"},
        {27, {"playSoundAsync tune.mp3"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_PlaySoundAsyncResponse()->result());
         }, "1"},
        {28, {"stopPlaySoundAsync"}, [](const w::Response* r) {
             return std::to_string(r->msg_as_StopPlaySoundAsyncResponse()->result());
         }, "1"},
        {29, {"showInputDialog 9000 PIN? input"}, [](const w::Response* r) {
             const auto* t = r->msg_as_ShowInputDialogResponse();
             // Entered text comes before the result here, the reverse of the other rows.
             return str(t->entered_text()) + " " + std::to_string(t->result());
         }, "1234 1"},
    };
    return cases;
}

TEST_F(ProcessorFixture, AnswersEveryOperationWithItsOwnTypeAfterOneComponentCall) {
    // The size check keeps a dropped row from passing unnoticed.
    ASSERT_EQ(operationCases().size(), 29u);
    for (const auto& c : operationCases()) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        // Clearing the log per row makes each row see only the calls its own request caused.
        platform->calls->clear();
        const Frame answer = process(sampleRequest(c.type));
        const w::Response* r = readResponse(answer);
        ASSERT_NE(r, nullptr);
        // The answer's union number equals the request's, so requests and answers are numbered
        // alike.
        EXPECT_EQ(static_cast<int>(r->msg_type()), c.type);
        ASSERT_NE(r->msg(), nullptr);
        EXPECT_EQ(*platform->calls, c.calls);
        EXPECT_EQ(c.answer(r), c.want);
    }
    // The pause value is not recorded as a call, so it is read from the reader stub once the loop
    // is done.
    EXPECT_EQ(platform->readerImpl->pauseMs, 250u);  // stored by the pause request
    // No operation on its normal path writes a journal line.
    EXPECT_THAT(journal.lines(), IsEmpty());
}

TEST_F(ProcessorFixture, RefusesUnverifiableFramesSilently) {
    // Four corruptions of a valid type 21 frame: a changed byte at offset 8, three bytes cut from
    // the end, a four-byte frame with nothing after it, and a first byte raised by one.
    Frame wrongId = sampleRequest(21);
    wrongId[8] = 'X';
    Frame truncated = sampleRequest(21);
    truncated.resize(truncated.size() - 3);
    const Frame bodyless = {0, 0, 0, 0};
    Frame badPrefix = sampleRequest(21);
    badPrefix[0] += 1;
    // Each bad frame gets an empty answer, with no journal line and no component call.
    for (const Frame& f : {wrongId, truncated, bodyless, badPrefix}) EXPECT_THAT(process(f), IsEmpty());
    EXPECT_THAT(journal.lines(), IsEmpty());
    EXPECT_THAT(*platform->calls, IsEmpty());
    // The next good request is answered.
    EXPECT_NE(readResponse(process(sampleRequest(21))), nullptr);
}

TEST_F(ProcessorFixture, UnknownOrMissingTypesGetNoAnswerAndTheirLine) {
    // Type 30 lies one past the last known operation and carries a valid table, so only its type
    // number is wrong.
    const Frame type30 = requestFrame(30, [](flatbuffers::FlatBufferBuilder& b) {
        return w::CreateHwInfoRequest(b).Union();
    });
    const Frame type0 = requestFrame(0, [](flatbuffers::FlatBufferBuilder& b) {
        return w::CreateHwInfoRequest(b).Union();
    });
    // A null table builder yields a type 21 request with no table attached.
    const Frame noTable = requestFrame(21, nullptr);
    EXPECT_THAT(process(type30), IsEmpty());
    EXPECT_THAT(process(type0), IsEmpty());
    EXPECT_THAT(process(noTable), IsEmpty());
    // The unknown number is journaled in hex and decimal, 30 being 0x1E. Three frames leave only
    // two lines, so of type 0 and the table-less request, only one writes a line.
    EXPECT_THAT(journal.lines(), ElementsAre("UNKNOWN message received! msgId: 0x1E (30)",
                                             "zu.tq.Request.msg union type unknown"));
}

// Requests from outside that lack what the operation needs get its failure
// answer, and the component is never called.
struct MalformedCase {
    // Label used in SCOPED_TRACE to name the failing row.
    const char* what;
    std::uint8_t type;
    // Builds the request table that requestFrame wraps; each row leaves out or shortens one needed
    // field.
    zu::tq::testing::TableBuilder table;
    // Extracts the failure fields to compare against want.
    std::function<std::string(const w::Response*)> answer;
    std::string want;
};

TEST_F(ProcessorFixture, MalformedRequestsGetTheFailureAnswerWithoutAComponentCall) {
    using B = flatbuffers::FlatBufferBuilder;
    // Wrong lengths for fixed-size fields: a five-byte key, a fifteen-byte block and a seven-byte
    // time, each one short of what the operation takes.
    const std::vector<std::uint8_t> five(5, 1), fifteen(15, 2), seven(7, 3);
    const std::vector<MalformedCase> cases = {
        {"short key", 2, [&](B& b) { return w::CreateMifAuthRequest(b, 1, 0x60, b.CreateVector(five)).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_MifAuthResponse()->result()); }, "0"},
        {"absent key", 2, [](B& b) { return w::CreateMifAuthRequest(b, 1, 0x60).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_MifAuthResponse()->result()); }, "0"},
        {"short block", 4, [&](B& b) { return w::CreateMifWriteRequest(b, 1, b.CreateVector(fifteen)).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_MifWriteResponse()->result()); }, "0"},
        {"short time", 23, [&](B& b) { return w::CreateSetDateTimeRequest(b, b.CreateVector(seven)).Union(); },
         [](const w::Response* r) {
             // A refused time setting still returns eight bytes of time, all zero.
             const auto* t = r->msg_as_SetDateTimeResponse();
             return std::to_string(t->result()) + " " + bytes(t->curr_time());
         }, "0 0000000000000000"},
        {"absent terminal id", 7, [](B& b) { return w::CreateMpsInitRequest(b).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_MpsInitResponse()->result()); }, "100"},
        {"absent message", 15, [](B& b) { return w::CreateShowGUIColoredMessageRequest(b).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_ShowGUIColoredMessageResponse()->result()); },
         "0"},
        {"absent question", 16, [](B& b) { return w::CreateShowYesNoDialogRequest(b).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_ShowYesNoDialogResponse()->result()); }, "0"},
        {"absent file name", 27, [](B& b) { return w::CreatePlaySoundAsyncRequest(b).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_PlaySoundAsyncResponse()->result()); }, "0"},
        {"sound table absent", 26,
         [](B& b) { return w::CreatePlaySoundRequest(b, w::SoundType::SoundOk).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_PlaySoundResponse()->result()); }, "0"},
        {"category absent", 26,
         [](B& b) { return w::CreatePlaySoundRequest(b, w::SoundType::SoundOk, w::CreateSoundOk(b).Union()).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_PlaySoundResponse()->result()); }, "0"},
        {"error number absent", 26,
         [](B& b) {
             // An error sound table without its error number counts as malformed, just like a
             // success sound table without its category.
             return w::CreatePlaySoundRequest(b, w::SoundType::SoundError, w::CreateSoundError(b).Union()).Union();
         },
         [](const w::Response* r) { return std::to_string(r->msg_as_PlaySoundResponse()->result()); }, "0"},
        {"no sound", 26, [](B& b) { return w::CreatePlaySoundRequest(b).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_PlaySoundResponse()->result()); }, "0"},
        {"wait-card state without its table", 14,
         [](B& b) { return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_WaitCard).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_SetGUIStateResponse()->result()); }, "0"},
        {"wait-card state without QR place", 14,
         [](B& b) {
             // A wait-card state table that lacks the QR placement struct is refused, not called
             // with defaults.
             return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_WaitCard,
                                                w::Creategui_state_WaitCard(b).Union())
                 .Union();
         },
         [](const w::Response* r) { return std::to_string(r->msg_as_SetGUIStateResponse()->result()); }, "0"},
        {"text state without its table", 14,
         [](B& b) { return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_TextWithSingleButton).Union(); },
         [](const w::Response* r) { return std::to_string(r->msg_as_SetGUIStateResponse()->result()); }, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform->calls->clear();
        const Frame answer = process(requestFrame(c.type, c.table));
        const w::Response* r = readResponse(answer);
        ASSERT_NE(r, nullptr);
        // An ASSERT here stops the row before the typed accessor below could return null for a
        // wrong type.
        ASSERT_EQ(static_cast<int>(r->msg_type()), c.type);
        EXPECT_EQ(c.answer(r), c.want);
        // Malformed input never reaches a component; the failure answer is built by the processor
        // alone.
        EXPECT_THAT(*platform->calls, IsEmpty());
    }
}

// An eight-byte key is accepted but only its first six bytes are forwarded: 0102030405060708
// becomes 010203040506. The type 0x61 shows as 97 and block 9 passes as given.
TEST_F(ProcessorFixture, ALongerKeyIsCutToSixBytes) {
    const std::vector<std::uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    process(requestFrame(2, [&](flatbuffers::FlatBufferBuilder& b) {
        return w::CreateMifAuthRequest(b, 9, 0x61, b.CreateVector(eight)).Union();
    }));
    EXPECT_THAT(*platform->calls, ElementsAre("mifAuth 9 97 010203040506"));
}

TEST_F(ProcessorFixture, GuiStatesReachTheirOperationsWithTheirFields) {
    using B = flatbuffers::FlatBufferBuilder;
    // The three values appear in the recorded call as "120,10,20" in the same order.
    const w::QrCodeScreenCoord coord(120, 10, 20);
    const std::vector<zu::tq::testing::TableBuilder> states = {
        [&](B& b) {
            // The fields go in as flag true, "info", flag false, "sbp", "qr", "css"; the expected
            // call prints the booleans as 1 and 0 in these positions.
            const auto a = b.CreateString("info"), s = b.CreateString("sbp"), q = b.CreateString("qr"),
                       c = b.CreateString("css");
            return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_WaitCard,
                                               w::Creategui_state_WaitCard(b, true, a, false, s, q, c, &coord).Union())
                .Union();
        },
        [&](B& b) {
            const auto t = b.CreateString("txt"), c = b.CreateString("css");
            return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_TextWithoutButton,
                                               w::Creategui_state_TextWithoutButton(b, t, 3, c).Union())
                .Union();
        },
        [&](B& b) {
            const auto t = b.CreateString("txt"), k = b.CreateString("ok"), c = b.CreateString("css");
            return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_TextWithSingleButton,
                                               w::Creategui_state_TextWithSingleButton(b, t, k, 4, c).Union())
                .Union();
        },
        [&](B& b) {
            const auto a = b.CreateString("cap"), q = b.CreateString("qr"), k = b.CreateString("ok"),
                       c = b.CreateString("css");
            return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_QrCodeWithSingleButton,
                                               w::Creategui_state_QrCodeWithSingleButton(b, a, q, k, c).Union())
                .Union();
        },
        [&](B& b) {
            // The blocked and duty-over states carry no fields, so their calls record only the
            // state name.
            return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_CasBlocked,
                                               w::Creategui_state_CasBlocked(b).Union())
                .Union();
        },
        [&](B& b) {
            return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_DutyOver,
                                               w::Creategui_state_DutyOver(b).Union())
                .Union();
        },
    };
    // The log is not cleared between states, so all six calls pile up and are checked in order
    // after the loop.
    for (const auto& s : states) {
        const Frame answer = process(requestFrame(14, s));
        const w::Response* r = readResponse(answer);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(r->msg_as_SetGUIStateResponse()->result());
    }
    EXPECT_THAT(*platform->calls,
                ElementsAre("WaitCard 1 info 0 sbp qr css 120,10,20", "TextWithoutButton txt 3 css",
                            "TextWithSingleButton txt ok 4 css", "QrCodeWithSingleButton cap qr ok css", "CasBlocked",
                            "DutyOver"));
}

TEST_F(ProcessorFixture, AnUnknownGuiStateIsJournaledAndAnsweredFalse) {
    // State 16 lies past the known states, and 0 means the field is left unset, so the default
    // applies.
    for (const int state : {16, 0}) {  // 0: no state given
        SCOPED_TRACE(state);
        const Frame f = requestFrame(14, [state](flatbuffers::FlatBufferBuilder& b) {
            w::SetGUIStateRequestBuilder t(b);
            // For state 0 the field is left out, not written as 0.
            if (state != 0) t.add_state_type(static_cast<w::GuiState>(state));
            return t.Finish().Union();
        });
        const Frame answer = process(f);
        const w::Response* r = readResponse(answer);
        ASSERT_NE(r, nullptr);
        EXPECT_FALSE(r->msg_as_SetGUIStateResponse()->result());
    }
    // An unknown GUI state is journaled with the same wording as an unknown message type, using
    // the state number in hex and decimal.
    EXPECT_THAT(journal.lines(), ElementsAre("UNKNOWN message received! msgId: 0x10 (16)",
                                             "UNKNOWN message received! msgId: 0x00 (0)"));
    EXPECT_THAT(*platform->calls, IsEmpty());
}

TEST_F(ProcessorFixture, WritingRuleLeavesOutZeroScalarsAndCardFieldsWithoutACard) {
    // With no card present the wait answer keeps every scalar at zero; zero scalars and the card
    // fields are not written, so IsFieldPresent reports all four missing.
    platform->readerImpl->cardPresent = false;
    const Frame answer = process(sampleRequest(1));
    const w::Response* r = readResponse(answer);
    ASSERT_NE(r, nullptr);
    const auto* t = r->msg_as_WaitCardResponse();
    EXPECT_FALSE(flatbuffers::IsFieldPresent(t, w::WaitCardResponse::VT_RESULT));
    EXPECT_FALSE(flatbuffers::IsFieldPresent(t, w::WaitCardResponse::VT_CARD_TYPE));
    EXPECT_FALSE(flatbuffers::IsFieldPresent(t, w::WaitCardResponse::VT_CARD_ID));
    EXPECT_FALSE(flatbuffers::IsFieldPresent(t, w::WaitCardResponse::VT_CARD_FLAG));

    // A failed wait (no card, status 100) carries its result alone.
    platform->readerImpl->noCardStatus = 100;
    const Frame failed = process(sampleRequest(1));
    const w::Response* f = readResponse(failed);
    ASSERT_NE(f, nullptr);
    const auto* ft = f->msg_as_WaitCardResponse();
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(flatbuffers::IsFieldPresent(ft, w::WaitCardResponse::VT_RESULT));
    EXPECT_EQ(ft->result(), 100);
    EXPECT_FALSE(flatbuffers::IsFieldPresent(ft, w::WaitCardResponse::VT_CARD_TYPE));
    EXPECT_FALSE(flatbuffers::IsFieldPresent(ft, w::WaitCardResponse::VT_CARD_ID));
    EXPECT_FALSE(flatbuffers::IsFieldPresent(ft, w::WaitCardResponse::VT_CARD_FLAG));

    // A volume of 0 in force is left out beside the result.
    const Frame volumeAnswer = process(requestFrame(25, [](flatbuffers::FlatBufferBuilder& b) {
        return w::CreateSetMasterVolumeRequest(b, 0).Union();
    }));
    const w::Response* volume = readResponse(volumeAnswer);
    ASSERT_NE(volume, nullptr);
    const auto* v = volume->msg_as_SetMasterVolumeResponse();
    EXPECT_TRUE(v->result());
    EXPECT_FALSE(flatbuffers::IsFieldPresent(v, w::SetMasterVolumeResponse::VT_VOLUME));

    // A failed read still carries its 16 bytes.
    platform->readerImpl->readOk = 0;
    const Frame readAnswer = process(sampleRequest(3));
    const w::Response* read = readResponse(readAnswer);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->msg_as_MifReadResponse()->block_data()->size(), 16u);
}

// What the components hand back reaches the answer whole: the card's flag,
// each of the five GUI events as its own union number and table; the
// message code goes to the GUI as its low 16 bits.
TEST_F(ProcessorFixture, AnswersCarryTheCardFlagEveryGuiEventAndTheCodesLowBits) {
    // A set card flag must reach the answer as true.
    platform->readerImpl->cardFlag = true;
    const Frame card = process(sampleRequest(1));
    const w::Response* waited = readResponse(card);
    ASSERT_NE(waited, nullptr);
    EXPECT_TRUE(waited->msg_as_WaitCardResponse()->card_flag());

    // Each variant alternative is paired with the wire union tag it must produce.
    const struct {
        zu::tq::GuiStateEventVariant event;
        w::GuiStateEvent type;
    } events[] = {
        {zu::tq::GuiStateNoEvent(), w::GuiStateEvent::gui_state_NoEvent},
        {zu::tq::GuiStateCardInfoButtonPressedEvent(), w::GuiStateEvent::gui_state_CardInfoButtonPressed},
        {zu::tq::GuiStateSbpPayButtonPressedEvent(), w::GuiStateEvent::gui_state_SbpPayButtonPressed},
        {zu::tq::GuiStateFirstButtonPressedEvent(), w::GuiStateEvent::gui_state_FirstButtonPressed},
        {zu::tq::GuiStateSecondButtonPressedEvent(), w::GuiStateEvent::gui_state_SecondButtonPressed},
    };
    for (const auto& e : events) {
        SCOPED_TRACE(static_cast<int>(e.type));
        platform->guiImpl->event = e.event;
        const Frame answer = process(sampleRequest(24));
        const w::Response* r = readResponse(answer);
        ASSERT_NE(r, nullptr);
        const auto* t = r->msg_as_GetGuiStateResponse();
        EXPECT_EQ(t->event_type(), e.type);
        // The wire tag is the variant index plus one, since union tag 0 means no value; the
        // no-event alternative at index 0 becomes tag 1.
        EXPECT_EQ(static_cast<int>(t->event_type()), e.event.which() + 1);
        // Even the no-event alternative is sent with a table, not as an empty union.
        EXPECT_NE(t->event(), nullptr);
    }

    platform->calls->clear();
    process(requestFrame(15, [](flatbuffers::FlatBufferBuilder& b) {
        const auto m = b.CreateString("Hello");
        // Only the low 16 bits of the code reach the GUI: 0xABCD1234 keeps 0x1234, which is 4660.
        // The trailing space in the expected call is the empty last argument.
        return w::CreateShowGUIColoredMessageRequest(b, m, 2, 3000, 0xABCD1234u).Union();
    }));
    process(requestFrame(16, [](flatbuffers::FlatBufferBuilder& b) {
        const auto m = b.CreateString("Sure?");
        // 0x1A2B3C keeps 0x2B3C, which is 11068; true shows as 1.
        return w::CreateShowYesNoDialogRequest(b, m, 3, true, 5000, 0x1A2B3Cu).Union();
    }));
    EXPECT_THAT(*platform->calls, ElementsAre("showGuiColoredMessage Hello 2 3000 4660 ",
                                              "showYesNoDialog Sure? 3 1 5000 11068 "));
}

TEST_F(ProcessorFixture, AnUnknownSoundTypePlaysTheSuccessSoundWithAnEmptyCategory) {
    const Frame f = requestFrame(26, [](flatbuffers::FlatBufferBuilder& b) {
        w::PlaySoundRequestBuilder t(b);
        // Sound type 9 matches no known sound and no sound table is attached.
        t.add_sound_type(static_cast<w::SoundType>(9));
        return t.Finish().Union();
    });
    const Frame answer = process(f);
    const w::Response* r = readResponse(answer);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->msg_as_PlaySoundResponse()->result());
    // The unknown type falls back to sound 0 with an empty category, shown by the trailing space,
    // and the result is still true.
    EXPECT_THAT(*platform->calls, ElementsAre("playSound 0 "));
}

TEST_F(ProcessorFixture, AComponentExceptionLeavesTwoLinesAndPassesOn) {
    // The exception text contains a percent sign, so the journal must show it exactly as given.
    const std::string standard = " std::exception \"kernel 50% broken\"";
    // A transaction request without its TLV vector still reaches the component, unlike the
    // malformed cases, so the fault fires.
    const Frame noTlv = requestFrame(8, [](flatbuffers::FlatBufferBuilder& b) {
        return w::CreateMpsMakeTransactionRequest(b).Union();
    });
    const struct {
        const char* what;
        Frame request;
        const char* call;
        bool foreign;
        // The exact line the handler writes; for transactions it adds TLV notes after the
        // exception text, giving size 9 for the sample request and size 0, with the null notes,
        // when the TLV is absent.
        std::string handlerLine;
    } cases[] = {
        {"transaction", sampleRequest(8), "makeMpsTransaction", false,
         "handleRequest MpsMakeTransactionRequest" + standard + "\nrequestTLV vector OK (size: 9) "},
        {"transaction, foreign", sampleRequest(8), "makeMpsTransaction", true,
         "handleRequest MpsMakeTransactionRequest unknown exception\n requestTLV vector OK (size: 9) "},
        {"transaction without its TLV", noTlv, "makeMpsTransaction", false,
         "handleRequest MpsMakeTransactionRequest" + standard +
             "\nrequestTLVVec is null !!! flatbuffers_uint8_vec_len(requestTLVVec) <= 0 !!! "
             "requestTLV vector OK (size: 0) "},
        {"wait card", sampleRequest(1), "waitCard", false, "handleRequest WaitCardRequest" + standard},
        {"wait card, foreign", sampleRequest(1), "waitCard", true, "handleRequest WaitCardRequest unknown exception"},
        {"GUI state", sampleRequest(14), "PaymentSuccess", false, "handleRequest setGUIStateRequest" + standard},
        {"GUI state, foreign", sampleRequest(14), "PaymentSuccess", true,
         "handleRequest setGUIStateRequest unknown exception"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The journal is cleared per case so that ElementsAre sees only this case's two lines.
        journal.clear();
        // The platform throws when it reaches the named call; a foreign fault throws an int, and
        // otherwise a std::runtime_error.
        platform->fault->call = c.call;
        platform->fault->foreign = c.foreign;
        if (c.foreign) {
            // The exception passes out of processMessage with its original type, after the handler
            // line and the outer line are written.
            EXPECT_THROW(process(c.request), int);
        } else {
            EXPECT_THROW(process(c.request), std::runtime_error);
        }
        // First the handler's own line, then the outer processing line, each naming a standard
        // exception by its text or a foreign one as unknown.
        EXPECT_THAT(journal.lines(),
                    ElementsAre(c.handlerLine, c.foreign ? "processMessageBuffer unknown exception"
                                                         : "processMessageBuffer" + standard));
    }
}

// A plain TEST, because the platform here is built with false as its second argument, which the
// fixture never passes.
TEST(ProcessorEmptySlots, AnswerFailureValuesAndJournalTheMissingComponent) {
    TestJournal journal;
    // The same environment clearing as in the fixture, for the same reason.
    for (const char* v : {"OVK_SILENCE_MODE", "OVK_AUTO_TESTS_MODE", "OVK_AUTO_TESTS_VIRTUAL_SAM"}) unsetenv(v);
    auto platform = boost::make_shared<RecordingPlatform>(journal.ptr(), false);
    zu::tqd::TarviReaderMessageProcessor processor(platform, journal.ptr());
    const w::Response* wait = nullptr;
    const Frame a = processor.processMessage(sampleRequest(1));
    wait = readResponse(a);
    ASSERT_NE(wait, nullptr);
    // Without the reader component the wait answer reports failure as 0.
    EXPECT_EQ(wait->msg_as_WaitCardResponse()->result(), 0);
    const Frame s = processor.processMessage(sampleRequest(17));
    ASSERT_NE(readResponse(s), nullptr);
    // Without the SAM component the open answer is nonzero, the SAM failure value, as 0 is its
    // success value above.
    EXPECT_NE(readResponse(s)->msg_as_SamOpenResponse()->result(), 0);
    // Each operation that hits an empty slot writes one line naming the missing component, in
    // request order.
    EXPECT_THAT(journal.lines(), ElementsAre("Reader not initialized!", "SAM not initialized!"));
}

}  // namespace

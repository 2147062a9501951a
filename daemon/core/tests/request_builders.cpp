/*
 * Builds request frames the way a client would and reads response frames back. sampleRequest picks
 * one typical table for each type number and passes a lambda to requestFrame. requestFrame builds
 * that table inside a Request root, finishes it with a size prefix and the "BFBS" identifier, and
 * copies the bytes out. readResponse checks the frame's length and verifies its structure before
 * handing out a root that points into the frame's own bytes.
 */
#include "request_builders.h"

#include <string>

#include <flatbuffers/flatbuffers.h>

namespace zu {
namespace tq {
namespace testing {

namespace w = zu::tq::wire;
using flatbuffers::FlatBufferBuilder;

Frame requestFrame(std::uint8_t type, const TableBuilder& table) {
    FlatBufferBuilder b;
    // An empty builder yields a null offset, so the msg field is left out below.
    const auto msg = table ? table(b) : flatbuffers::Offset<void>();
    w::RequestBuilder root(b);
    // Type 0 is not written, so the frame carries the field's default type.
    if (type != 0) root.add_msg_type(static_cast<w::RequestId>(type));
    if (!msg.IsNull()) root.add_msg(msg);
    // This puts a 4-byte length before the buffer, and the identifier is written into the buffer
    // itself.
    b.FinishSizePrefixed(root.Finish(), "BFBS");
    // The builder owns its buffer and is destroyed on return, so the bytes are copied into the
    // Frame.
    return Frame(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

Frame sampleRequest(std::uint8_t type) {
    const std::vector<std::uint8_t> key = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const std::vector<std::uint8_t> block(16, 0x5A);
    const std::vector<std::uint8_t> tlv = {0x9F, 0x02, 0x06, 0, 0, 0, 0, 0x01, 0x00};
    const std::vector<std::uint8_t> apdu = {0x00, 0xA4, 0x04, 0x00};
    const std::vector<std::uint8_t> time = {0x01, 0, 0, 0, 0, 0, 0, 0};
    // The lambda captures the vectors by reference, which is sound only because requestFrame calls
    // it before this function returns.
    return requestFrame(type, [&](FlatBufferBuilder& b) -> flatbuffers::Offset<void> {
        switch (type) {
        case 1: return w::CreateWaitCardRequest(b, 1500).Union();
        case 2: return w::CreateMifAuthRequest(b, 5, 0x60, b.CreateVector(key)).Union();
        case 3: return w::CreateMifReadRequest(b, 4).Union();
        case 4: return w::CreateMifWriteRequest(b, 4, b.CreateVector(block)).Union();
        case 5: return w::CreateMifDebitRequest(b, 4, 10).Union();
        case 6: return w::CreateMifBackupRequest(b, 4, 5).Union();
        case 7: return w::CreateMpsInitRequest(b, b.CreateString("T1")).Union();
        case 8: return w::CreateMpsMakeTransactionRequest(b, b.CreateVector(tlv)).Union();
        case 9: return w::CreateExchangeAPDURequest(b, b.CreateVector(apdu)).Union();
        case 10: return w::CreateExchangeAPDUSessionIntroRequest(b).Union();
        case 11: return w::CreateExchangeAPDUSessionOutroRequest(b).Union();
        case 12: return w::CreateDeactivateFieldRequest(b).Union();
        case 13: return w::CreateSetMWTRequest(b, 250).Union();
        case 14: return w::CreateSetGUIStateRequest(b, w::GuiState::gui_state_PaymentSuccess,
                                                    w::Creategui_state_PaymentSuccess(b).Union()).Union();
        case 15: {
            const auto m = b.CreateString("Hello");
            const auto c = b.CreateString("info");
            return w::CreateShowGUIColoredMessageRequest(b, m, 2, 3000, 0x1234, c).Union();
        }
        case 16: {
            const auto m = b.CreateString("Sure?");
            const auto c = b.CreateString("ask");
            return w::CreateShowYesNoDialogRequest(b, m, 3, true, 5000, 7, c).Union();
        }
        case 17: return w::CreateSamOpenRequest(b, 0).Union();
        case 18: return w::CreateSamCloseRequest(b, 0).Union();
        case 19: return w::CreateSamWriteReadRequest(b, 0, b.CreateVector(apdu)).Union();
        case 20: return w::CreateSamGetCardSlotCountRequest(b).Union();
        case 21: return w::CreateHwInfoRequest(b).Union();
        case 22: return w::CreateRebootSystemRequest(b).Union();
        case 23: return w::CreateSetDateTimeRequest(b, b.CreateVector(time)).Union();
        case 24: return w::CreateGetGuiStateRequest(b).Union();
        case 25: return w::CreateSetMasterVolumeRequest(b, 30).Union();
        case 26: return w::CreatePlaySoundRequest(b, w::SoundType::SoundOk,
                                                  w::CreateSoundOk(b, b.CreateString("coffee")).Union()).Union();
        case 27: return w::CreatePlaySoundAsyncRequest(b, b.CreateString("tune.mp3")).Union();
        case 28: return w::CreateStopPlaySoundAsyncRequest(b).Union();
        case 29: {
            const auto m = b.CreateString("PIN?");
            const auto c = b.CreateString("input");
            return w::CreateShowInputDialogRequest(b, m, 9000, c).Union();
        }
        // Any other type, for example 30, gets a HwInfo table, but requestFrame still writes the
        // given number as msg_type.
        default: return w::CreateHwInfoRequest(b).Union();
        }
    });
}

const wire::Response* readResponse(const Frame& frame) {
    // A frame shorter than its 4-byte size prefix cannot hold a message, so it is rejected before
    // the verifier runs.
    if (frame.size() < 4) return nullptr;
    flatbuffers::Verifier verifier(frame.data(), frame.size());
    if (!verifier.VerifySizePrefixedBuffer<wire::Response>("BFBS")) return nullptr;
    // The returned pointer points into the frame's storage, so it is valid only while that frame
    // lives unchanged.
    return flatbuffers::GetSizePrefixedRoot<wire::Response>(frame.data());
}

}  // namespace testing
}  // namespace tq
}  // namespace zu

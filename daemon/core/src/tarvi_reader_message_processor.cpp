/*
 * Turns one request frame into one response frame for a card reader daemon. processMessageBuffer
 * checks the frame with verifyRequest and reads the union tag of the request. dispatch then sends
 * it to the handleRequest overload for that table. Each handler calls the platform's reader, GUI,
 * SAM or sound player when that part exists, or falls back to default values when it does not. It
 * builds its response table in the one FlatBufferBuilder owned by a BuilderHolder and hands back a
 * (response id, union offset) pair, which becomes the Response root. Exceptions are written to the
 * journal at both the handler level and the frame level, then rethrown, while lines a client can
 * trigger at will go through a replaceable writer.
 */
#include "tarvi_reader_message_processor.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>

#include <zu/reader/abstract_reader.h>
#include <zu/reader/card.h>
#include <zu/tq/abstract_platform.h>
#include <zu/tq/builder_holder.h>
#include <zu/tq/message_codec.h>

namespace zu {
namespace tqd {

namespace wire = zu::tq::wire;
using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

namespace {

using PlatformPtr = boost::shared_ptr<zu::tq::AbstractPlatform>;
using Result = std::pair<std::uint8_t, Offset<void>>;
using Bytes = std::vector<std::uint8_t>;

// Packs a typed table offset into the pair every handler returns: the ResponseId narrowed to one
// byte, plus the untyped union offset. processMessageBuffer casts the byte back to ResponseId when
// it builds the Response root.
template <typename T>
Result result(wire::ResponseId type, Offset<T> table) {
    return {static_cast<std::uint8_t>(type), table.Union()};
}

// An absent optional string field becomes an empty std::string, so handlers can pass any string
// field on without a null check.
std::string text(const flatbuffers::String* s) { return s ? s->str() : std::string(); }

// Copies a byte vector field out of the request buffer; an absent field gives an empty vector
// rather than a null.
Bytes bytes(const flatbuffers::Vector<std::uint8_t>* v) { return v ? Bytes(v->begin(), v->end()) : Bytes(); }

// Copies n bytes into the builder and returns the offset of the new vector. Callers make this call
// before starting a table builder, because FlatBuffers does not allow a vector to be built while a
// table is open.
Offset<flatbuffers::Vector<std::uint8_t>> vec(FlatBufferBuilder& b, const std::uint8_t* data, std::size_t n) {
    return b.CreateVector(data, n);
}

// The journal of the handlers, and where the lines go that a client can
// cause as often as it likes.
struct RequestJournal {
    // Receives the exception lines written by guarded and the MpsMakeTransaction handler;
    // writeLine always goes here.
    zu::FileJournalPtr journal;
    // Receives the unknown-type lines from unknownLine and processMessageBuffer. Pimpl's
    // constructor points it at the journal, and setLineWriter can send these lines somewhere else,
    // since a client can cause them on every request.
    std::function<void(const std::string&)> refused;

    void writeLine(const std::string& text) const { journal.writeLine(text); }
};

// Runs one handler and writes its exception line, then passes the exception on.
template <typename F>
Result guarded(const char* name, const RequestJournal& journal, F&& body) {
    // The body's Result is returned unchanged. On an exception the line names the handler, e.g.
    // 'handleRequest MifReadRequest std::exception "..."', and the bare throw rethrows the same
    // object, so processMessageBuffer logs it a second time.
    try {
        return body();
    } catch (const std::exception& e) {
        journal.writeLine(std::string("handleRequest ") + name + " std::exception \"" + e.what() + "\"");
        throw;
    } catch (...) {
        journal.writeLine(std::string("handleRequest ") + name + " unknown exception");
        throw;
    }
}

void unknownLine(const RequestJournal& journal, unsigned number) {
    // 64 bytes hold the fixed text plus both forms of the number; snprintf truncates rather than
    // overflows. Example: number 30 gives "UNKNOWN message received! msgId: 0x1E (30)".
    char line[64];
    std::snprintf(line, sizeof line, "UNKNOWN message received! msgId: 0x%02X (%d)", number, static_cast<int>(number));
    // Goes to refused, not to the journal directly, so the owner of the processor decides where
    // these client-triggered lines land.
    journal.refused(line);
}

// ---- reader ----

Result handleRequest(const wire::WaitCardRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("WaitCardRequest", journal, [&] {
        // Without a reader, status stays 0 and card stays empty, so the response carries only the
        // result field.
        std::int32_t status = 0;
        ::reader::AbstractReader::CardPtr card;
        if (auto reader = platform->reader()) {
            auto answer = reader->waitCard(req->timeout(), boost::none, false);
            status = answer.first;
            card = answer.second;
        }
        // The card id vector has to exist before WaitCardResponseBuilder opens the table, so it is
        // built here, outside the table code.
        Offset<flatbuffers::Vector<std::uint8_t>> id;
        if (card) id = vec(b, card->cardId.data(), card->cardId.size());
        wire::WaitCardResponseBuilder t(b);
        t.add_result(status);
        // Card type, id and flag are added only when a card came back; otherwise the client sees
        // their schema defaults.
        if (card) {
            t.add_card_type(card->cardType);
            t.add_card_id(id);
            t.add_card_flag(card->qdlApplication);
        }
        return result(wire::ResponseId::WaitCardResponse, t.Finish());
    });
}

Result handleRequest(const wire::MifAuthRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("MifAuthRequest", journal, [&] {
        std::int32_t ok = 0;
        const auto* key = req->key();
        // Only a key of at least six bytes reaches the reader.
        if (key && key->size() >= 6) {
            if (auto reader = platform->reader()) {
                ::reader::AbstractReader::Key k{};
                // Exactly k.size() bytes are copied from the request key; any bytes past that are
                // ignored.
                std::memcpy(k.data(), key->data(), k.size());
                // The wire key type is cast straight to zuMifareKeyTypes with no range check. A
                // short or absent key, or a missing reader, leaves ok at 0.
                ok = reader->mifAuth(req->block_num(), static_cast<zuMifareKeyTypes>(req->key_type()), k);
            }
        }
        return result(wire::ResponseId::MifAuthResponse, wire::CreateMifAuthResponse(b, ok));
    });
}

Result handleRequest(const wire::MifReadRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("MifReadRequest", journal, [&] {
        // Without a reader the pair keeps result 0 and a value-initialized Block. The data vector
        // is always block.size() bytes long, filled with reader data or with those default bytes.
        std::pair<std::int32_t, ::reader::AbstractReader::Block> answer{0, {}};
        if (auto reader = platform->reader()) answer = reader->mifReadBlock(req->block_num());
        const auto data = vec(b, answer.second.data(), answer.second.size());
        return result(wire::ResponseId::MifReadResponse, wire::CreateMifReadResponse(b, answer.first, data));
    });
}

Result handleRequest(const wire::MifWriteRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("MifWriteRequest", journal, [&] {
        std::int32_t ok = 0;
        const auto* data = req->block_data();
        // At least 16 bytes are required. Exactly block.size() bytes are copied, and shorter or
        // absent data leaves ok at 0 without touching the reader.
        if (data && data->size() >= 16) {
            if (auto reader = platform->reader()) {
                ::reader::AbstractReader::Block block{};
                std::memcpy(block.data(), data->data(), block.size());
                ok = reader->mifWriteBlock(req->block_num(), block);
            }
        }
        return result(wire::ResponseId::MifWriteResponse, wire::CreateMifWriteResponse(b, ok));
    });
}

Result handleRequest(const wire::MifDebitRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("MifDebitRequest", journal, [&] {
        std::int32_t ok = 0;
        // Block number and value go to the reader unchanged; ok stays 0 when there is no reader.
        if (auto reader = platform->reader()) ok = reader->mifDebit(req->block_num(), req->value());
        return result(wire::ResponseId::MifDebitResponse, wire::CreateMifDebitResponse(b, ok));
    });
}

Result handleRequest(const wire::MifBackupRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("MifBackupRequest", journal, [&] {
        std::int32_t ok = 0;
        // Source and target block numbers are passed as given; with no reader the response reports
        // 0.
        if (auto reader = platform->reader()) ok = reader->mifBackup(req->from_block(), req->to_block());
        return result(wire::ResponseId::MifBackupResponse, wire::CreateMifBackupResponse(b, ok));
    });
}

Result handleRequest(const wire::MpsInitRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("MpsInitRequest", journal, [&] {
        // The failure value of the reader's own answer: 100.
        std::int32_t status = 100;
        // An absent terminal id, like a missing reader, leaves status at 100 and the reader is not
        // called.
        if (req->terminal_id()) {
            if (auto reader = platform->reader()) status = reader->mpsInit(req->terminal_id()->str());
        }
        return result(wire::ResponseId::MpsInitResponse, wire::CreateMpsInitResponse(b, status));
    });
}

Result handleRequest(const wire::MpsMakeTransactionRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    // diagnostic collects notes about the TLV input and output. It is written only when an
    // exception escapes, so this handler does its own try/catch instead of using guarded.
    std::string diagnostic;
    try {
        const auto* tlv = req->request_tlv();
        if (!tlv) diagnostic += "requestTLVVec is null !!! ";
        // A null vector adds both notes. Example: with no request_tlv, diagnostic becomes
        // "requestTLVVec is null !!! flatbuffers_uint8_vec_len(requestTLVVec) <= 0 !!! requestTLV
        // vector OK (size: 0) ".
        if (!tlv || tlv->size() == 0) diagnostic += "flatbuffers_uint8_vec_len(requestTLVVec) <= 0 !!! ";
        diagnostic += "requestTLV vector OK (size: " + std::to_string(tlv ? tlv->size() : 0) + ") ";
        // These two values are sent back unchanged when there is no reader.
        std::int32_t done = 100;
        std::int32_t emvStatus = 106;
        Bytes response;
        if (auto reader = platform->reader()) {
            // A null TLV still reaches the reader, as an empty vector made by bytes().
            auto answer = reader->makeMpsTransaction(bytes(tlv));
            done = std::get<0>(answer);
            emvStatus = std::get<1>(answer);
            // The response TLV is moved out of the tuple; its size and the EMV status are added to
            // diagnostic for a possible exception line.
            response = std::move(std::get<2>(answer));
            if (response.empty())
                diagnostic += "responseTLV is empty! ";
            else
                diagnostic += "responseTLV.size(): " + std::to_string(response.size()) +
                              " emvStatus: " + std::to_string(emvStatus) + " ";
        }
        const auto out = vec(b, response.data(), response.size());
        return result(wire::ResponseId::MpsMakeTransactionResponse,
                      wire::CreateMpsMakeTransactionResponse(b, done, emvStatus, out));
    } catch (const std::exception& e) {
        // The exception text and the collected diagnostic are written as one journal entry, with
        // the diagnostic on its own line.
        journal.writeLine(std::string("handleRequest MpsMakeTransactionRequest std::exception \"") + e.what() +
                          "\"\n" + diagnostic);
        throw;
    } catch (...) {
        journal.writeLine("handleRequest MpsMakeTransactionRequest unknown exception\n " + diagnostic);
        throw;
    }
}

Result handleRequest(const wire::ExchangeAPDURequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("ExchangeAPDURequest", journal, [&] {
        // With no reader the response holds result 0 and an empty data vector; an absent request
        // data field is sent to the reader as an empty vector.
        std::pair<std::int32_t, Bytes> answer{0, {}};
        if (auto reader = platform->reader()) answer = reader->exchangeApdu(bytes(req->data()));
        const auto data = vec(b, answer.second.data(), answer.second.size());
        return result(wire::ResponseId::ExchangeAPDUResponse, wire::CreateExchangeAPDUResponse(b, answer.first, data));
    });
}

Result handleRequest(const wire::ExchangeAPDUSessionIntroRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("ExchangeAPDUSessionIntroRequest", journal, [&] {
        bool ok = false;
        // ok stays false when there is no reader.
        if (auto reader = platform->reader()) ok = reader->exchangeApduSessionIntro();
        return result(wire::ResponseId::ExchangeAPDUSessionIntroResponse,
                      wire::CreateExchangeAPDUSessionIntroResponse(b, ok));
    });
}

Result handleRequest(const wire::ExchangeAPDUSessionOutroRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("ExchangeAPDUSessionOutroRequest", journal, [&] {
        // The response is an empty table whether or not a reader exists, so the client cannot tell
        // if the outro ran.
        if (auto reader = platform->reader()) reader->exchangeApduSessionOutro();
        return result(wire::ResponseId::ExchangeAPDUSessionOutroResponse,
                      wire::CreateExchangeAPDUSessionOutroResponse(b));
    });
}

Result handleRequest(const wire::DeactivateFieldRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("DeactivateFieldRequest", journal, [&] {
        // Like the outro, this always answers with an empty table.
        if (auto reader = platform->reader()) reader->deactivateField();
        return result(wire::ResponseId::DeactivateFieldResponse, wire::CreateDeactivateFieldResponse(b));
    });
}

Result handleRequest(const wire::SetMWTRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SetMWTRequest", journal, [&] {
        // The mwt value is stored straight into the reader's pauseMs field with no range check;
        // nothing is stored without a reader.
        if (auto reader = platform->reader()) reader->pauseMs = req->mwt();
        return result(wire::ResponseId::SetMWTResponse, wire::CreateSetMWTResponse(b));
    });
}

// ---- GUI ----

bool applyGuiState(const wire::SetGUIStateRequest* req, zu::tq::AbstractGUI& gui, const RequestJournal& journal) {
    // Casts the raw 16-bit wire value to LedState unchecked; the value is not validated here.
    const auto led = [](std::uint16_t v) { return static_cast<zu::ui::LedState>(v); };
    // The union tag picks the GUI call. Each case that reads a union table first checks that the
    // table is present, and returns false when it is missing.
    switch (req->state_type()) {
    case wire::GuiState::gui_state_WaitCard: {
        const auto* s = req->state_as_gui_state_WaitCard();
        // The WaitCard state is refused unless the QR code coordinates are present, since they are
        // copied field by field into coord.
        if (!s || !s->qrCodeScreenCoord()) return false;
        const auto* c = s->qrCodeScreenCoord();
        zu::tq::QrCodeScreenCoord coord;
        coord.size = c->size();
        coord.x = c->x();
        coord.y = c->y();
        return gui.setGuiStateWaitCard(s->isCardInfoButtonToShow(), text(s->cardInfoButtonTxt()),
                                       s->isSbpPayButtonToShow(), text(s->sbpPayButtonTxt()), text(s->qrCodeTxt()),
                                       text(s->cssClass()), coord);
    }
    // States without their own table need no payload and map one to one onto GUI calls.
    case wire::GuiState::gui_state_PaymentSuccess: return gui.setGuiStatePaymentSuccess();
    case wire::GuiState::gui_state_PaymentError: return gui.setGuiStatePaymentError();
    case wire::GuiState::gui_state_PaymentUnavailable: return gui.setGuiStatePaymentUnavailable();
    case wire::GuiState::gui_state_Error: return gui.setGuiStateError();
    case wire::GuiState::gui_state_WaitingConnection: return gui.setGuiStateWaitingConnection();
    case wire::GuiState::gui_state_NoNsi: return gui.setGuiStateNoNsi();
    case wire::GuiState::gui_state_NsiReceiving: return gui.setGuiStateNsiReceiving();
    case wire::GuiState::gui_state_NeedToStartDuty: return gui.setGuiStateNeedToStartDuty();
    case wire::GuiState::gui_state_CasBlocked: return gui.setGuiStateCasBlocked();
    case wire::GuiState::gui_state_DutyOver: return gui.setGuiStateDutyOver();
    case wire::GuiState::gui_state_TimeSync: return gui.setGuiStateTimeSync();
    case wire::GuiState::gui_state_TextWithoutButton: {
        const auto* s = req->state_as_gui_state_TextWithoutButton();
        if (!s) return false;
        return gui.setGuiStateTextWithoutButton(text(s->txt()), led(s->ledState()), text(s->cssClass()));
    }
    case wire::GuiState::gui_state_TextWithSingleButton: {
        const auto* s = req->state_as_gui_state_TextWithSingleButton();
        if (!s) return false;
        return gui.setGuiStateTextWithSingleButton(text(s->txt()), text(s->buttonTxt()), led(s->ledState()),
                                                   text(s->cssClass()));
    }
    case wire::GuiState::gui_state_QrCodeWithSingleButton: {
        const auto* s = req->state_as_gui_state_QrCodeWithSingleButton();
        if (!s) return false;
        return gui.setGuiStateQrCodeWithSingleButton(text(s->captionTxt()), text(s->qrCodeTxt()),
                                                     text(s->buttonTxt()), text(s->cssClass()));
    }
    // Reached only for in-range tags that have no case above, because handleRequest already
    // rejects 0 and values above MAX. The tag is logged through refused and the result is false.
    default:
        unknownLine(journal, static_cast<unsigned>(req->state_type()));
        return false;
    }
}

Result handleRequest(const wire::SetGUIStateRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("setGUIStateRequest", journal, [&] {
        bool ok = false;
        const unsigned type = static_cast<unsigned>(req->state_type());
        // Tag 0 is the FlatBuffers "no union member" value. It and any tag past MAX are logged as
        // unknown, with no GUI call. Example: tag 0 logs "msgId: 0x00 (0)".
        if (type == 0 || type > static_cast<unsigned>(wire::GuiState::MAX)) {
            unknownLine(journal, type);
        } else if (auto gui = platform->gui()) {
            ok = applyGuiState(req, *gui, journal);
        }
        return result(wire::ResponseId::SetGUIStateResponse, wire::CreateSetGUIStateResponse(b, ok));
    });
}

Result handleRequest(const wire::ShowGUIColoredMessageRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("ShowGUIColoredMessageRequest", journal, [&] {
        bool ok = false;
        // Without a message the GUI is not called and ok stays false; css_class may be absent and
        // then becomes an empty string.
        if (req->message()) {
            if (auto gui = platform->gui())
                ok = gui->showGuiColoredMessage(req->message()->str(), static_cast<zu::ui::LedState>(req->led_state()),
                                                req->timeout(), static_cast<std::uint16_t>(req->code()),
                                                text(req->css_class()));
        }
        return result(wire::ResponseId::ShowGUIColoredMessageResponse, wire::CreateShowGUIColoredMessageResponse(b, ok));
    });
}

Result handleRequest(const wire::ShowYesNoDialogRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("ShowYesNoDialogRequest", journal, [&] {
        bool ok = false;
        if (req->message()) {
            if (auto gui = platform->gui())
                ok = gui->showYesNoDialog(req->message()->str(), static_cast<zu::ui::LedState>(req->led_state()),
                                          req->timeout_answer(), req->timeout(),
                                          static_cast<std::uint16_t>(req->code()), text(req->css_class()));
        }
        return result(wire::ResponseId::ShowYesNoDialogResponse, wire::CreateShowYesNoDialogResponse(b, ok));
    });
}

Result handleRequest(const wire::GetGuiStateRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("GetGuiStateRequest", journal, [&] {
        auto gui = platform->gui();
        // Without a GUI the response has no event at all, i.e. union tag 0.
        if (!gui) return result(wire::ResponseId::GetGuiStateResponse, wire::CreateGetGuiStateResponse(b));
        const zu::tq::GuiStateHolder holder = gui->getGuiState();
        Offset<void> event;
        // Maps the variant index to an event table: indices 0–3 each get their own table, and
        // every other index gets SecondButtonPressed.
        switch (holder.event.which()) {
        case 0: event = wire::Creategui_state_NoEvent(b).Union(); break;
        case 1: event = wire::Creategui_state_CardInfoButtonPressed(b).Union(); break;
        case 2: event = wire::Creategui_state_SbpPayButtonPressed(b).Union(); break;
        case 3: event = wire::Creategui_state_FirstButtonPressed(b).Union(); break;
        default: event = wire::Creategui_state_SecondButtonPressed(b).Union(); break;
        }
        // The union tag is the variant index plus one, past the NONE slot at 0, and it must name
        // the table built above. Example: which() 2 gives tag 3 and an SbpPayButtonPressed table.
        const auto type = static_cast<wire::GuiStateEvent>(holder.event.which() + 1);
        return result(wire::ResponseId::GetGuiStateResponse, wire::CreateGetGuiStateResponse(b, type, event));
    });
}

Result handleRequest(const wire::ShowInputDialogRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("ShowInputDialogRequest", journal, [&] {
        // With no GUI the default-constructed InputResult is sent back: its default text and
        // accepted flag.
        zu::tq::AbstractGUI::InputResult answer;
        if (auto gui = platform->gui()) answer = gui->showInputDialog(req->timeout(), text(req->message()),
                                                                      text(req->css_class()));
        // The entered text is stored before the response table is opened, as with every string
        // here.
        const auto entered = b.CreateString(answer.text);
        return result(wire::ResponseId::ShowInputDialogResponse,
                      wire::CreateShowInputDialogResponse(b, entered, answer.accepted));
    });
}

// ---- SAM ----

Result handleRequest(const wire::SamOpenRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SamOpenRequest", journal, [&] {
        // Without a SAM there is nothing to open: a non-zero result.
        std::int32_t code = -1;
        // The slot number goes to samOpen unchanged, and its code is returned as is.
        if (auto sam = platform->sam()) code = sam->samOpen(req->slot_num());
        return result(wire::ResponseId::SamOpenResponse, wire::CreateSamOpenResponse(b, code));
    });
}

Result handleRequest(const wire::SamCloseRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SamCloseRequest", journal, [&] {
        // The close result is not reported; the response is always an empty table.
        if (auto sam = platform->sam()) sam->samClose(req->slot_num());
        return result(wire::ResponseId::SamCloseResponse, wire::CreateSamCloseResponse(b));
    });
}

Result handleRequest(const wire::SamWriteReadRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SamWriteReadRequest", journal, [&] {
        std::int32_t code = -1;
        Bytes answer;
        // samWriteRead fills answer through its out parameter. With no SAM, code stays -1 and the
        // data vector is empty.
        if (auto sam = platform->sam()) code = sam->samWriteRead(req->slot_num(), bytes(req->request()), answer);
        const auto out = vec(b, answer.data(), answer.size());
        return result(wire::ResponseId::SamWriteReadResponse, wire::CreateSamWriteReadResponse(b, code, out));
    });
}

Result handleRequest(const wire::SamGetCardSlotCountRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SamGetCardSlotCountRequest", journal, [&] {
        std::int32_t count = 0;
        // A platform without a SAM reports zero slots.
        if (auto sam = platform->sam()) count = sam->samGetCardSlotCount();
        return result(wire::ResponseId::SamGetCardSlotCountResponse, wire::CreateSamGetCardSlotCountResponse(b, count));
    });
}

// ---- platform ----

Result handleRequest(const wire::HwInfoRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("HwInfoRequest", journal, [&] {
        // hwInfo gives a pair: first goes into the response's first field, and second holds the
        // strings built below.
        const auto info = platform->hwInfo();
        const auto& h = info.second;
        // All seven strings are created before CreateHwInfoResponse opens its table.
        const auto t1 = b.CreateString(h.device_manufacturer);
        const auto t2 = b.CreateString(h.device_model);
        const auto t3 = b.CreateString(h.system_version);
        const auto t4 = b.CreateString(h.serial_number);
        const auto t5 = b.CreateString(h.platform);
        const auto t6 = b.CreateString(h.home_dir);
        const auto t7 = b.CreateString(h.reader_connection);
        return result(wire::ResponseId::HwInfoResponse,
                      wire::CreateHwInfoResponse(b, info.first, t1, t2, t3, t4, t5, t6, t7));
    });
}

Result handleRequest(const wire::RebootSystemRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("RebootSystemRequest", journal, [&] {
        // The platform's boolean result is returned as is.
        const bool ok = platform->rebootSystem();
        return result(wire::ResponseId::RebootSystemResponse, wire::CreateRebootSystemResponse(b, ok));
    });
}

Result handleRequest(const wire::SetDateTimeRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SetDateTimeRequest", journal, [&] {
        std::pair<bool, std::uint64_t> answer{false, 0};
        const auto* t = req->time();
        // The time field must hold at least 8 bytes, read as a little-endian 64-bit value: the
        // loop starts at byte 7 and shifts each earlier byte in below. Example: bytes 01 00 00 00
        // 00 00 00 00 give 1. A shorter or absent field skips setDateTime and answers false with
        // zero.
        if (t && t->size() >= 8) {
            std::uint64_t seconds = 0;
            for (int i = 7; i >= 0; --i) seconds = seconds << 8 | t->Get(static_cast<flatbuffers::uoffset_t>(i));
            answer = platform->setDateTime(seconds);
        }
        std::uint8_t le[8];
        // answer.second is written back as 8 little-endian bytes. Example: 0x0102 becomes 02 01 00
        // 00 00 00 00 00.
        for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(answer.second >> (8 * i));
        const auto out = vec(b, le, sizeof le);
        return result(wire::ResponseId::SetDateTimeResponse, wire::CreateSetDateTimeResponse(b, answer.first, out));
    });
}

// ---- sound ----

Result handleRequest(const wire::SetMasterVolumeRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("SetMasterVolumeRequest", journal, [&] {
        std::pair<bool, std::uint16_t> answer{false, 0};
        // Without a player the response reports false and volume 0.
        if (auto player = platform->soundPlayer()) answer = player->setMasterVolume(req->volume());
        return result(wire::ResponseId::SetMasterVolumeResponse,
                      wire::CreateSetMasterVolumeResponse(b, answer.first, answer.second));
    });
}

Result handleRequest(const wire::PlaySoundRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("PlaySoundRequest", journal, [&] {
        const unsigned type = static_cast<unsigned>(req->sound_type());
        // Tag 0 (no sound) answers at once with a default response; the player is not called.
        if (type == 0) return result(wire::ResponseId::PlaySoundResponse, wire::CreatePlaySoundResponse(b));
        // sound starts as a SoundOk with no category. A nonzero tag that matches none of the three
        // branches keeps that value, with valid still true, and it is played.
        zu::tq::SoundVariant sound = zu::tq::SoundOk();
        bool valid = true;
        if (type == static_cast<unsigned>(wire::SoundType::SoundOk)) {
            const auto* s = req->sound_as_SoundOk();
            // SoundOk needs its category string, and SoundError its error_num; when either is
            // missing, valid is false and playSound is not called.
            valid = s && s->category();
            if (valid) sound = zu::tq::SoundOk{s->category()->str()};
        } else if (type == static_cast<unsigned>(wire::SoundType::SoundError)) {
            const auto* s = req->sound_as_SoundError();
            valid = s && s->error_num();
            if (valid) sound = zu::tq::SoundError{s->error_num()->str()};
        } else if (type == static_cast<unsigned>(wire::SoundType::SoundRepeatPay)) {
            sound = zu::tq::SoundRepeatPay();
        }
        bool ok = false;
        if (valid) {
            if (auto player = platform->soundPlayer()) ok = player->playSound(sound);
        }
        return result(wire::ResponseId::PlaySoundResponse, wire::CreatePlaySoundResponse(b, ok));
    });
}

Result handleRequest(const wire::PlaySoundAsyncRequest* req, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("PlaySoundAsyncRequest", journal, [&] {
        bool ok = false;
        // An absent file name leaves ok false without contacting the player.
        if (req->fileName()) {
            if (auto player = platform->soundPlayer()) ok = player->playSoundAsync(req->fileName()->str());
        }
        return result(wire::ResponseId::PlaySoundAsyncResponse, wire::CreatePlaySoundAsyncResponse(b, ok));
    });
}

Result handleRequest(const wire::StopPlaySoundAsyncRequest*, FlatBufferBuilder& b, const PlatformPtr& platform,
                     const RequestJournal& journal) {
    return guarded("StopPlaySoundAsyncRequest", journal, [&] {
        bool ok = false;
        // Reports false when there is no player.
        if (auto player = platform->soundPlayer()) ok = player->stopPlaySoundAsync();
        return result(wire::ResponseId::StopPlaySoundAsyncResponse, wire::CreateStopPlaySoundAsyncResponse(b, ok));
    });
}

// Casts the request's untyped msg() to table T. It is correct only when dispatch's case number
// equals the union tag of T.
template <typename T>
Result dispatchAs(const wire::Request* request, FlatBufferBuilder& b, const PlatformPtr& platform,
                  const RequestJournal& journal) {
    return handleRequest(static_cast<const T*>(request->msg()), b, platform, journal);
}

// Maps the numeric union tag to the handler for that request table. Cases 1 to 29 each name one
// request type, and the numbering must follow the wire RequestId enumeration.
Result dispatch(unsigned type, const wire::Request* r, FlatBufferBuilder& b, const PlatformPtr& p,
                const RequestJournal& j) {
    switch (type) {
    case 1: return dispatchAs<wire::WaitCardRequest>(r, b, p, j);
    case 2: return dispatchAs<wire::MifAuthRequest>(r, b, p, j);
    case 3: return dispatchAs<wire::MifReadRequest>(r, b, p, j);
    case 4: return dispatchAs<wire::MifWriteRequest>(r, b, p, j);
    case 5: return dispatchAs<wire::MifDebitRequest>(r, b, p, j);
    case 6: return dispatchAs<wire::MifBackupRequest>(r, b, p, j);
    case 7: return dispatchAs<wire::MpsInitRequest>(r, b, p, j);
    case 8: return dispatchAs<wire::MpsMakeTransactionRequest>(r, b, p, j);
    case 9: return dispatchAs<wire::ExchangeAPDURequest>(r, b, p, j);
    case 10: return dispatchAs<wire::ExchangeAPDUSessionIntroRequest>(r, b, p, j);
    case 11: return dispatchAs<wire::ExchangeAPDUSessionOutroRequest>(r, b, p, j);
    case 12: return dispatchAs<wire::DeactivateFieldRequest>(r, b, p, j);
    case 13: return dispatchAs<wire::SetMWTRequest>(r, b, p, j);
    case 14: return dispatchAs<wire::SetGUIStateRequest>(r, b, p, j);
    case 15: return dispatchAs<wire::ShowGUIColoredMessageRequest>(r, b, p, j);
    case 16: return dispatchAs<wire::ShowYesNoDialogRequest>(r, b, p, j);
    case 17: return dispatchAs<wire::SamOpenRequest>(r, b, p, j);
    case 18: return dispatchAs<wire::SamCloseRequest>(r, b, p, j);
    case 19: return dispatchAs<wire::SamWriteReadRequest>(r, b, p, j);
    case 20: return dispatchAs<wire::SamGetCardSlotCountRequest>(r, b, p, j);
    case 21: return dispatchAs<wire::HwInfoRequest>(r, b, p, j);
    case 22: return dispatchAs<wire::RebootSystemRequest>(r, b, p, j);
    case 23: return dispatchAs<wire::SetDateTimeRequest>(r, b, p, j);
    case 24: return dispatchAs<wire::GetGuiStateRequest>(r, b, p, j);
    case 25: return dispatchAs<wire::SetMasterVolumeRequest>(r, b, p, j);
    case 26: return dispatchAs<wire::PlaySoundRequest>(r, b, p, j);
    case 27: return dispatchAs<wire::PlaySoundAsyncRequest>(r, b, p, j);
    case 28: return dispatchAs<wire::StopPlaySoundAsyncRequest>(r, b, p, j);
    case 29: return dispatchAs<wire::ShowInputDialogRequest>(r, b, p, j);
    // Any other value gives response id 0 and a null union offset, which processMessageBuffer
    // still wraps into a Response.
    default: return {0, Offset<void>()};
    }
}

}  // namespace

// Holds the platform and both logging paths behind the public class, so its header need not expose
// them.
class TarviReaderMessageProcessor::Pimpl {
public:
    // refused starts as a lambda holding its own copy of the journal handle, so by default
    // client-triggered lines go to the same journal as exception lines.
    Pimpl(TarviReaderMessageProcessor& owner, zu::FileJournalPtr journal, PlatformPtr platform)
        : owner_(owner), journal_(journal), lines_{journal, [journal](const std::string& line) {
              journal.writeLine(line);
          }},
          platform_(std::move(platform)) {}

    // Only the client-triggered path changes; exception lines still go to the journal.
    void setLineWriter(std::function<void(const std::string&)> writer) { lines_.refused = std::move(writer); }

    std::vector<std::uint8_t> processMessageBuffer(const std::vector<std::uint8_t>& frame) {
        try {
            const zu::tq::AlignedFrame aligned(frame);
            // verifyRequest is called on the aligned copy of the frame; a null result or an empty
            // msg union gives an empty vector instead of an exception.
            const wire::Request* request = zu::tq::verifyRequest(aligned);
            if (!request || !request->msg()) return {};
            zu::tq::BuilderHolder holder;
            const unsigned type = static_cast<unsigned>(request->msg_type());
            // Tag 0 means the union holds no message; it gets a fixed text through refused and no
            // response.
            if (type == 0) {
                lines_.refused("zu.tq.Request.msg union type unknown");
                return {};
            }
            // Tags past MAX are logged with their number, e.g. "msgId: 0x3C (60)", and again
            // produce an empty vector.
            if (type > static_cast<unsigned>(wire::RequestId::MAX)) {
                unknownLine(lines_, type);
                return {};
            }
            // Every handler writes its strings, vectors and table into this one builder, and the
            // Response root is then added to it.
            auto& b = holder.builder();
            const Result handled = dispatch(type, request, b, platform_, lines_);
            const auto root = wire::CreateResponse(b, static_cast<wire::ResponseId>(handled.first), handled.second);
            // The holder serializes the finished buffer into the returned bytes.
            return holder.finish(root);
        } catch (const std::exception& e) {
            // Exceptions from verification, dispatch or finishing are logged once more here and
            // rethrown to the caller of processMessage.
            journal_.writeLine(std::string("processMessageBuffer std::exception \"") + e.what() + "\"");
            throw;
        } catch (...) {
            journal_.writeLine("processMessageBuffer unknown exception");
            throw;
        }
    }

private:
    // Kept as a reference to the owning processor; no method reads it.
    [[maybe_unused]] TarviReaderMessageProcessor& owner_;
    zu::FileJournalPtr journal_;
    RequestJournal lines_;
    PlatformPtr platform_;
};

// Passes this object, the journal and the platform to a new Pimpl; refused starts out writing to
// the journal.
TarviReaderMessageProcessor::TarviReaderMessageProcessor(boost::shared_ptr<zu::tq::AbstractPlatform> platform,
                                                         zu::FileJournalPtr journal)
    : pimpl_(boost::make_shared<Pimpl>(*this, journal, std::move(platform))) {}

// Can be called at any time; later unknown-type lines go to the new writer.
void TarviReaderMessageProcessor::setLineWriter(std::function<void(const std::string&)> writer) {
    pimpl_->setLineWriter(std::move(writer));
}

// Returns an empty vector for frames that fail checks, otherwise a serialized Response; exceptions
// propagate after being logged.
std::vector<std::uint8_t> TarviReaderMessageProcessor::processMessage(const std::vector<std::uint8_t>& frame) {
    return pimpl_->processMessageBuffer(frame);
}

}  // namespace tqd
}  // namespace zu

/*
 * Drives the terminal's SAM slots with ContactLevel1 protobuf commands sent through the shared
 * exchanger. samOpen powers a slot on, samWriteRead sends an APDU and rebuilds the response bytes,
 * and samClose powers the slot off. Each call first maps the SAM number with toCardSlot and
 * refuses out-of-range numbers before anything is sent. Each call uses its own timeout.
 */
#include "sundal_sam.h"

#include <sundal/commands.pb.h>
#include <sundal/contact/iso7816_4.pb.h>
#include <sundal/contact/power_on.pb.h>

#include <zu/reader/sundal_exchanger.h>

namespace zu {
namespace tq {

namespace {

using Module = ::reader::SundalExchanger::MsgModule;
constexpr int kSuccess = ::reader::SundalExchanger::kResultSuccess;

constexpr std::uint32_t kPowerOnTimeoutMs = 10000;
constexpr std::uint32_t kPowerOffTimeoutMs = 200;
constexpr std::uint32_t kApduTimeoutMs = 2000;
// Must equal the length of the kSlots table in toCardSlot, and samGetCardSlotCount reports it.
constexpr int kSlotCount = 5;

// Casts the terminal slot number straight to the protobuf enum, so enum values are taken to equal
// slot numbers.
sundal::contact::card_slot::CardSlot cardSlot(int slot) {
    return static_cast<sundal::contact::card_slot::CardSlot>(slot);
}

}  // namespace

SundalSAM::SundalSAM(boost::shared_ptr<::reader::SundalExchanger> exchanger, zu::FileJournalPtr journal)
    : journal_(journal), exchanger_(std::move(exchanger)) {}

SundalSAM::~SundalSAM() = default;

// Terminal slot 1 is skipped: toCardSlot(0) is 0, toCardSlot(1) is 2, toCardSlot(4) is 5, and
// toCardSlot(5) or toCardSlot(-1) gives -1.
int SundalSAM::toCardSlot(int sam) {
    static constexpr int kSlots[kSlotCount] = {0, 2, 3, 4, 5};
    if (sam < 0 || sam >= kSlotCount) return -1;
    return kSlots[sam];
}

int SundalSAM::samOpen(int slot) {
    const int card = toCardSlot(slot);
    if (card < 0) return kNoSlot;
    sundal::commands::ContactLevel1 command;
    command.mutable_power_on_card()->set_slot(cardSlot(card));
    std::string request;
    if (!command.SerializeToString(&request)) return kFailed;
    std::string answer;
    // A non-success exchange on power-on reports kPowerOnFailed, unlike a parse failure, which
    // reports kFailed.
    if (exchanger_->sendCommand(Module::ContactLevel1, request, answer, kPowerOnTimeoutMs) != kSuccess)
        return kPowerOnFailed;
    sundal::contact::power_on::ContactCard contactCard;
    // The ContactCard reply is parsed only to check that it is well formed; its content is
    // discarded.
    return contactCard.ParseFromString(answer) ? kOk : kFailed;
}

// Returns nothing, so a failed power-off or an out-of-range number goes unreported and the reply
// is dropped.
void SundalSAM::samClose(int slot) {
    const int card = toCardSlot(slot);
    if (card < 0) return;
    sundal::commands::ContactLevel1 command;
    command.mutable_power_off_card()->set_slot(cardSlot(card));
    std::string answer;
    exchanger_->sendMessage(Module::ContactLevel1, command, answer, kPowerOffTimeoutMs);
}

int SundalSAM::samWriteRead(int slot, const std::vector<std::uint8_t>& command, std::vector<std::uint8_t>& answer) {
    const int card = toCardSlot(slot);
    if (card < 0) return kNoSlot;
    sundal::commands::ContactLevel1 message;
    auto* transmit = message.mutable_transmit_apdu();
    transmit->set_slot(cardSlot(card));
    // The APDU bytes are copied unchanged into the protobuf bytes field.
    transmit->set_apdu(std::string(command.begin(), command.end()));
    std::string request;
    if (!message.SerializeToString(&request)) return kFailed;
    std::string reply;
    if (exchanger_->sendCommand(Module::ContactLevel1, request, reply, kApduTimeoutMs) != kSuccess) return kFailed;
    sundal::contact::iso7816_4::ResponseApdu response;
    if (!response.ParseFromString(reply)) return kFailed;
    // For data {0x01} and sw 0x9000 the answer becomes {0x01, 0x90, 0x00}; assign replaces any
    // earlier content.
    answer.assign(response.data().begin(), response.data().end());
    answer.push_back(static_cast<std::uint8_t>(response.sw() >> 8));
    answer.push_back(static_cast<std::uint8_t>(response.sw()));
    return kOk;
}

int SundalSAM::samGetCardSlotCount() { return kSlotCount; }

}  // namespace tq
}  // namespace zu

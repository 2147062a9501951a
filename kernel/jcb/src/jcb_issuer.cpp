// Two flows over two presentments: the issuer update after an online
// request that asked for a second presentment (critical scripts, a second
// GENERATE AC, non-critical scripts), and the recovery of a transaction torn
// during its GENERATE AC (ECHO, then the transaction again in EMV mode).
#include <algorithm>
#include <iterator>

#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"
#include "kernel_jcb/jcb.h"

#include "jcb_internal.h"

using namespace jcb_detail;

void Jcb::jcb_iup() {
    LX2_DEBUG("3.11.1.1 ISSUER UPDATE PROCESSING\n");
    if (fciTemplate == nullptr || !parseAndStoreFci(fciTemplate)) return jcb_end_application();
    if (!jcb_online_transaction_context.empty()) {
        LX2_DEBUG("RESTORE ONLINE CONTEXT\n");
        Tag* kept = Tag::CreateFromTLV(jcb_online_transaction_context.data(),
                                       std::uint32_t(jcb_online_transaction_context.size()));
        Tag* record = kept != nullptr ? kept->Find(tn(0xFF8105)) : nullptr;
        if (record != nullptr) {
            for (auto& kv : record->children) {
                const std::string& n = kv.first;
                if (n == tn(0x9F27) || n == tn(0x9F36) || n == tn(0x9F26) || n == tn(0x9F10)) continue;
                if (n == tn(0xDF8129)) database->Set(kSlotDF8129, kv.second->value);
                else database->SetTag(Tag::Clone(kv.second));
            }
        }
        if (kept != nullptr) {
            if (Tag* status = kept->Find(tn(0x9F50))) database->SetTag(Tag::Clone(status));
            if (Tag* cdol2 = kept->Find(tn(0x8D))) database->SetTag(Tag::Clone(cdol2));
        }
    }
    LX2_DEBUG("3.11.2.1 CRITICAL SCRIPT PROCESSING\n");
    jcb_process_script71();
}

// Sends the next command of the current script, or of the next script of
// the list; false when none is left. A command the card cannot be sent
// fails its script unsent, as a refused one does.
bool Jcb::runScript(std::list<Tag*>& scripts, int state) {
    const bool critical = state == WAIT_SCRIPT71;
    const std::uint8_t failedBit = critical ? 0x20 : 0x10;
    for (;;) {
        if (scriptCommands.empty()) LX2_DEBUG(critical ? "CSP.2\n" : "NCSP.1\n");
        while (scriptCommands.empty()) {
            LX2_DEBUG(critical ? "CSP.3 n = %d\n" : "NCSP.2 n = %d\n", int(scripts.size()));
            if (scripts.empty()) return false;
            Tag* script = scripts.front();
            scripts.pop_front();
            if (!critical) setBits(database, 0x9B, 0, 0x04);
            for (auto& kv : script->children)
                if (kv.first == tn(0x86) && kv.second != nullptr) scriptCommands.push_back(kv.second);
            LX2_DEBUG(critical ? "CSP.4\n" : "NCSP.3\n");
            if (scriptCommands.empty()) {
                LX2_DEBUG(critical ? "CSP.5\n" : "NCSP.4\n");
                setBits(database, 0x95, 4, failedBit);
            }
        }
        Tag* command = scriptCommands.front();
        scriptCommands.pop_front();
        if (kernel_common::scriptCommandSendable(command->value)) {
            LX2_DEBUG(critical ? "CSP.6\n" : "NCSP.5\n");
            sendCommand(state, Tag::Create(tagname::CA, command->value, true));
            return true;
        }
        LX2_DEBUG("script command of %d bytes\n", int(command->value.size()));
        setBits(database, 0x95, 4, failedBit);
        scriptCommands.clear();
    }
}

void Jcb::jcb_process_script71() {
    LX2_DEBUG("CSP.1\n");
    if (runScript(issuerScripts71, WAIT_SCRIPT71)) return;
    LX2_DEBUG("3.11.2.2\n");
    const bool secondGac = present(database, 0x91) || !issuerScripts72.empty();
    if (secondGac) LX2_DEBUG("3.11.3.1\n");
    if (secondGac && !jcb_online_transaction_context.empty()) {
        LX2_DEBUG("3.11.3.1-1\n");
        if (!present(database, 0x8D)) return jcb_end_application();
        LX2_DEBUG("3.11.3.2\n");
        cdol2Data = makeDOLData(Tag::ParseDOL(valueOf(database, 0x8D)), false);
        LX2_DEBUG("3.11.3.4\n");
        // The issuer's answer code "00", "01", "02", "10" or "11" approves.
        const Bytes arc = valueOf(database, 0x8A);
        std::uint8_t p1 = kAac;
        // Compared whole: the two bytes folded into one would take codes
        // such as "Q1" or "A0" for approvals.
        static const Bytes kApprovals[] = {{'0', '0'}, {'0', '1'}, {'0', '2'}, {'1', '0'}, {'1', '1'}};
        if (std::find(std::begin(kApprovals), std::end(kApprovals), arc) != std::end(kApprovals)) {
            LX2_DEBUG("3.11.3.4-1\n");
            p1 = kTc;
        }
        // A CDOL2 the command cannot carry fails as a missing one does.
        return sendCommand(WAIT_GAC2, Apdu::MakeGenerateAC(p1, cdol2Data), &Jcb::jcb_end_application);
    }
    jcb_end_application();
}

void Jcb::jcb_state_script71(Tag* signal) {
    LX2_DEBUG("CSP.7\n");
    if (!isAnswer(signal)) return;
    const std::uint16_t sw = Apdu::GetSW12(signal->value);
    if (sw != 0x9000 && (sw >> 8) != 0x62 && (sw >> 8) != 0x63) {
        setBits(database, 0x95, 4, 0x20);
        scriptCommands.clear();
    }
    jcb_process_script71();
}

void Jcb::jcb_state_gac2(Tag* signal) {
    if (!isAnswer(signal)) return;
    LX2_DEBUG("3.11.3.6\n");
    const Bytes& response = signal->value;
    if (Apdu::GetSW12(response) != 0x9000 || !parseAndStoreGacResponse(response) ||
        !allPresent(database, {0x9F27, 0x9F36, 0x9F26}))
        return jcb_end_application();
    if (issuerScripts72.empty()) return jcb_completion_iup();
    scriptCommands.clear();
    LX2_DEBUG("3.11.5.1\n");
    jcb_process_script72();
}

void Jcb::jcb_process_script72() {
    LX2_DEBUG("PROCESSING SCRIPTS 72\n");
    if (runScript(issuerScripts72, WAIT_SCRIPT72)) return;
    jcb_completion_iup();
}

void Jcb::jcb_state_script72(Tag* signal) {
    LX2_DEBUG("SP.7\n");
    if (!isAnswer(signal)) return;
    const std::uint16_t sw = Apdu::GetSW12(signal->value);
    if (sw != 0x9000 && (sw >> 8) != 0x62 && (sw >> 8) != 0x63) {
        setBits(database, 0x95, 4, 0x10);
        scriptCommands.clear();
    }
    jcb_process_script72();
}

void Jcb::jcb_completion_iup() {
    LX2_DEBUG("3.11.4.1\n");
    // Without the card's cryptogram there is nothing to decide on: an absent
    // CID is no decline.
    if (!notEmpty(database, 0x9F27)) return jcb_end_application();
    const std::uint8_t cid = byteAt(database, 0x9F27, 0) & 0xC0;
    if (cid == kAac) return jcb_declined();
    LX2_DEBUG("3.11.4.2\n");
    if (cid != kTc) {
        // Neither a decline nor an approval: no decision to act on.
        return jcb_end_application();
    }
    Tag* out = jcb_make_approved();
    LX2_DEBUG("3.11.4.3\n");
    Tag* ops = database->Get(kSlotDF8129);
    if (ops != nullptr && ops->value.size() > std::size_t(ops::CVM) && (ops->value[ops::CVM] >> 4) == 2) {
        LX2_DEBUG("3.11.4.3-1\n");
        putHigh(ops, ops::CVM, 0xF);
    }
    finish(out);
}

void Jcb::jcb_torn_transaction_recovery() {
    LX2_DEBUG("3.14.1.1\n");
    const bool fci = fciTemplate != nullptr && parseAndStoreFci(fciTemplate);
    if (fci) LX2_DEBUG("3.14.1.2\n");
    if (!fci || !notEmpty(database, 0x9F38)) {
        jcb_recovery_context.clear();
        return jcb_end_application();
    }
    LX2_DEBUG("3.14.2.1\n");
    sendCommand(WAIT_ECHO, Apdu::MakeEcho());
}

void Jcb::jcb_state_echo(Tag* signal) {
    const bool lost = signal->TagOf(tagname::L1RSP);
    if (lost || signal->TagOf(tagname::STOP)) {
        LX2_DEBUG(lost ? "3.14.2.3\n" : "3.14.2.3-1\n");
        jcb_recovery_context.clear();
        return lost ? jcb_lrsp() : jcb_stop();
    }
    if (!signal->TagOf(tagname::RA)) return;
    LX2_DEBUG("3.14.2.2\n");
    if (Apdu::GetSW12(signal->value) != 0x9000) {
        LX2_DEBUG("3.14.2.2-1\n");
        jcb_recovery_context.clear();
    }
    delete echoResponse;
    echoResponse = Tag::Clone(signal, false);
    jcb_transaction_initialization();
}

// The second tap: the issuer's answer from the activation, the issuer
// scripts before (71) and after (72) the second GENERATE AC, the second
// GENERATE AC with its answer, and the final decision.
#include <algorithm>
#include <list>

#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"
#include "kernel_core/level1_process.h"
#include "kernel_gemalto/gemalto.h"

#include "gmt_internal.h"

using namespace gmt_detail;

namespace {

constexpr std::size_t kScriptResultSize = 5;

// The children of one name in the order the host gave them.
std::list<Tag*> childrenInOrder(Tag* parent, const std::string& n) {
    std::list<Tag*> out;
    if (parent == nullptr) return out;
    auto range = parent->children.equal_range(n);
    for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
    kernel_common::sortByOrder(out);
    return out;
}

bool issuerApproved(Tag* arc) { return arc != nullptr && arc->value == Bytes{0x30, 0x30}; }

// The script in progress failed at its command `seq`: the result byte of
// its entry at `at`, and the TVR bit of scripts before or after the second
// GENERATE AC.
void markScriptFailed(TagBase* db, std::size_t at, std::uint32_t seq, bool before) {
    setBits(db, 0x95, TVR5, before ? 0x20 : 0x10);
    putBits(db, 0x9F73, at, std::uint8_t(0x10 | std::min<std::uint32_t>(seq, 15)), 0xFF);
}

// The terminal's parameters hold the object; none are held before a
// transaction has started.
bool holds(Tag* parameters, const std::string& n) { return parameters != nullptr && parameters->IsPresent(n); }

}  // namespace

// The issuer's scripts in the order the host gave them, and one 5-byte
// result per script, so every script's result has its place before any is
// written. Only the result byte is ever written: the other four stay zero.
void Gemalto::fillScriptLists() {
    m_scripts71 = childrenInOrder(m_mdtp, name::k71);
    m_scripts72 = childrenInOrder(m_mdtp, name::k72);
    const std::size_t count = m_scripts71.size() + m_scripts72.size();
    if (count == 0) return;
    put(database, 0x9F73, Bytes(count * kScriptResultSize, 0x00));
    m_sc = 0;
}

void Gemalto::gmt_onlineResponseProcessing() {
    LX2_DEBUG("9.2.3\n");
    if (byteAt(database, 0xDF8106, 0) == 1 && m_echoResponse != nullptr) return gmt_k35(m_echoResponse);
    LX2_DEBUG("K3.3-1\n");
    if (byteAt(database, 0xDF8104, 0) == 0x03) {
        LX2_DEBUG("K3.3-2\n");
        m_gac2Result = 1;
        return gmt_k37();
    }
    LX2_DEBUG("K3.3-3\n");
    m_gac2Result = 0;
    m_scriptsDone = 0;
    fillScriptLists();
    if (holds(m_mdtp, name::k71)) {
        LX2_DEBUG("K3.3-3\n");
        return gmt_process_script71();
    }
    gmt_k34();
}

// Script processing shared by the scripts before and after the second
// GENERATE AC: the next command of the script in progress, else the next
// script, else the step after the scripts.
void Gemalto::sendNextScriptCommand(bool before) {
    std::list<Tag*>& scripts = before ? m_scripts71 : m_scripts72;
    const std::uint8_t failedBit = before ? 0x20 : 0x10;
    for (;;) {
        if (m_scriptCommands.empty()) {
            LX2_DEBUG(before ? "issuer scripts command is empty\n" : "issuer script commands empty\n");
            ++m_sc;
            m_scriptSeq = 1;
            for (;;) {
                m_scriptCommands.clear();
                if (scripts.empty()) {
                    // m_sc stands one past the last script here.
                    if (m_sc > 0) --m_sc;
                    m_scriptsDone = 1;
                    return before ? gmt_k34() : gmt_k37();
                }
                LX2_DEBUG(before ? "is71-2\n" : "scr72-2\n");
                Tag* script = scripts.front();
                scripts.pop_front();
                m_scriptCommands = childrenInOrder(script, name::k86);
                LX2_DEBUG(before ? "is71-3\n" : "scr72-3\n");
                if (!m_scriptCommands.empty()) break;
                setBits(database, 0x95, TVR5, failedBit);
                LX2_DEBUG(before ? "failed script 71 \n" : "failed script 72\n");
                ++m_sc;
            }
        } else {
            LX2_DEBUG(before ? "is71-3\n" : "scr72-1\n");
        }
        Tag* command = m_scriptCommands.front();
        m_scriptCommands.pop_front();
        // A command shorter than a header, or longer than a short APDU,
        // cannot go to the card: the script fails there.
        if (kernel_common::scriptCommandSendable(command->value)) {
            if (!before) lx2_dump_command("script command", command->value);
            return sendCommand(before ? WAIT_SCRIPT_71 : WAIT_SCRIPT_72, Tag::Create(tagname::CA, command->value));
        }
        markScriptFailed(database, std::size_t(m_sc - 1) * kScriptResultSize, m_scriptSeq, before);
        m_scriptCommands.clear();
    }
}

void Gemalto::scriptAnswer(Tag* signal, bool before) {
    if (signal->TagOf(tagname::L1RSP)) return gmt_commErrorPaymentNotCompeted();
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (!signal->TagOf(tagname::RA)) return;
    const std::uint16_t sw = Apdu::GetSW12(signal->value);
    const std::size_t at = m_sc > 0 ? std::size_t(m_sc - 1) * kScriptResultSize : 0;
    if (!before) LX2_DEBUG("m_sc = %d %d\n", int(at), int(m_sc) - 1);
    if (sw == 0x9000 || (sw >> 8) == 0x62 || (sw >> 8) == 0x63) {
        putBits(database, 0x9F73, at, 0x20, 0xFF);
        ++m_scriptSeq;
        if (!before) {
            Tag* results = find(database, 0x9F73);
            if (results != nullptr) LX2_DEBUG_HEX("9F73", results->value.data(), unsigned(results->value.size()));
        }
    } else {
        markScriptFailed(database, at, m_scriptSeq, before);
        m_scriptCommands.clear();
    }
    before ? gmt_process_script71() : gmt_process_script72();
}

void Gemalto::gmt_process_script71() {
    LX2_DEBUG("process script71\n");
    sendNextScriptCommand(true);
}

void Gemalto::state_gmt_script_71(Tag* signal) {
    LX2_DEBUG("state_gmt_script_71\n");
    scriptAnswer(signal, true);
}

void Gemalto::gmt_process_script72() {
    LX2_DEBUG("processing script 72\n");
    sendNextScriptCommand(false);
}

void Gemalto::state_gmt_script_72(Tag* signal) {
    LX2_DEBUG("state_gmt_script_72\n");
    scriptAnswer(signal, false);
}

void Gemalto::gmt_k34() {
    LX2_DEBUG("K3.4\n");
    if (!holds(m_mdtp, name::k91) || !present(database, 0x8D)) return gmt_k36();
    LX2_DEBUG("K3.4-1\n");
    m_issuerDeclined = issuerApproved(m_mdtp->Find(name::k8A)) ? 0 : 1;
    LX2_DEBUG("desision = %d\n", int(m_issuerDeclined));
    for (auto& kv : m_mdtp->children) database->SetTag(Tag::Clone(kv.second));
    const Bytes data = makeDOLData(Tag::ParseDOL(find(database, 0x8D)->value), false);
    sendCommand(WAIT_GAC2, Apdu::MakeGenerateAC(m_issuerDeclined ? 0x00 : 0x40, data));
}

void Gemalto::state_gmt_gac2(Tag* signal) {
    LX2_DEBUG("state_gmt_gac2\n");
    if (signal->TagOf(tagname::STOP)) return gmt_transactionCacellationByReader();
    if (signal->TagOf(tagname::L1RSP)) {
        if (byteAt(database, 0xDF8105, 0) == 1) {
            LX2_DEBUG("K3.4-2\n");
            put(database, 0xDF8104, Bytes{0x02});
            return gmt_commErrorUnknownPaymentResult();
        }
        return gmt_k36();
    }
    if (signal->TagOf(tagname::RA)) {
        LX2_DEBUG("K3.4-3\n");
        if (Apdu::GetSW12(signal->value) == 0x9000) {
            LX2_DEBUG("K3.4-4\n");
            return gmt_k35(signal);
        }
        LX2_DEBUG("K3.4-6\n");
        return gmt_k36();
    }
    LX2_DEBUG("K3.4-7\n");
    gmt_k36();
}

void Gemalto::gmt_k35(Tag* response) {
    const int aside[] = {slot::T_9F27, slot::T_9F36, slot::T_9F4B, slot::T_9F10, slot::T_9F26};
    Tag* kept[5] = {};
    for (int i = 0; i < 5; ++i) {
        kept[i] = database->Get(aside[i]);
        database->Remove(aside[i]);
    }
    std::list<Tag*> accepted, all;
    const bool parsed = response != nullptr && gmt_parseCardResponse(response->value, accepted, all, name::k77) == 1;
    if (parsed) database->storeTags(accepted);
    const bool mandatory = present(database, 0x9F27) && present(database, 0x9F36) &&
                           present(database, 0x9F26) && present(database, 0x9F10);
    const bool tc = (byteAt(database, 0x9F27, 0) & 0xC0) == 0x40;
    const bool conflict = tc && !issuerApproved(find(database, 0x8A));
    for (int i = 0; i < 5; ++i) {
        if (kept[i] != nullptr && database->Get(aside[i]) == nullptr) (*database)[aside[i]] = kept[i];
    }
    LX2_DEBUG("K3.5-1 %d %d %d\n", int(parsed), int(mandatory), int(conflict));
    if (!parsed || !mandatory || conflict) {
        LX2_DEBUG("K3.5-2\n");
        m_gac2Result = 1;
    } else {
        LX2_DEBUG("K3.5-3\n");
        if (tc) {
            LX2_DEBUG("K3.5-4\n");
            m_gac2Result = 2;
        } else {
            LX2_DEBUG("K3.5-5\n");
            m_gac2Result = 3;
        }
    }
    gmt_k36();
}

void Gemalto::gmt_k36() {
    if (holds(m_mdtp, name::k72)) return gmt_process_script72();
    gmt_k37();
}

void Gemalto::gmt_k37() {
    LX2_DEBUG("K3.7\n");
    switch (m_gac2Result) {
    case 0:
        LX2_DEBUG("K3.7-1\n");
        LX2_DEBUG(m_scriptsDone ? "K3.7-2\n" : "K3.7-3\n");
        return gmt_finTransactionCompletedErrReact(m_scriptsDone ? 2 : 0);
    case 1:
        LX2_DEBUG("K3.7-4\n");
        LX2_DEBUG(m_scriptsDone ? "K3.7-5\n" : "K3.7-6\n");
        return gmt_finTransactionCompletedDeclinedAAC(m_scriptsDone ? 2 : 0);
    case 2: return gmt_finTransactionCompletedApprovedTC();
    default: return gmt_finTransactionCompletedDeclinedAAC(1);
    }
}

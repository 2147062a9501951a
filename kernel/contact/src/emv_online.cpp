// Online processing (the host's answer, referral, refund online, issuer
// authentication), issuer scripts before and after the second GENERATE AC,
// the second GENERATE AC and the completion of the transaction.
#include "emv_internal.h"
#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;

namespace {

const Bytes kY3{0x59, 0x33}, kZ3{0x5A, 0x33}, kApproved{0x30, 0x30};

// A host's answer code: 8A of exactly two bytes, or none.
Tag* answerCode(Tag* act) {
    Tag* code = act->Find(tn(0x8A));
    return (code != nullptr && code->value.size() == 2) ? code : nullptr;
}

// A command APDU as ISO 7816-4 writes it: header, then nothing, Le, or Lc
// and that many bytes with or without Le.
bool wellFormedCommand(const Bytes& c) {
    if (c.size() == 4 || c.size() == 5) return true;
    if (c.size() < 6 || c[4] == 0) return false;
    return c.size() == 5u + c[4] || c.size() == 6u + c[4];
}

// The host's answer as it came, card data masked.
void dumpAnswer(Tag* act) {
    if (!SpdDebugEnabled.load(std::memory_order_relaxed)) return;
    const Bytes tlv = act->GetTLV();
    lx2_debug_print_tlv("ACT", tlv.data(), tlv.size());
}

}  // namespace

void Emv::state_ct_online_request(Tag* signal) {
    if (stopped(signal)) return;
    if (!signal->TagOf(tagname::ACT)) return;
    Tag* code = answerCode(signal);
    if (code == nullptr) {
        // Unable to go online: default action analysis, then the second
        // cryptogram at once.
        LX2_DEBUG("TAA.13\n");
        if (defaultAnalysisAsksAac(database)) {
            m_rcp = 0x00;
            put(database, 0x8A, kZ3);
        } else {
            m_rcp = m_cdaPending ? 0x50 : 0x40;
            put(database, 0x8A, kY3);
        }
        sendSecondGenerateAc(true);
        return;
    }
    LX2_DEBUG("k3:state_iap-2\n");
    dumpAnswer(signal);
    put(database, 0x8A, code->value);
    m_scripts71.clear();
    m_scripts72.clear();
    for (auto& kv : signal->children) {
        if (kv.second == nullptr) continue;
        if (kv.second->TagOf(tn(0x71))) m_scripts71.push_back(kv.second);
        if (kv.second->TagOf(tn(0x72))) m_scripts72.push_back(kv.second);
    }
    sortByOrder(m_scripts71);
    sortByOrder(m_scripts72);
    Bytes results;
    appendScriptResults(results, m_scripts71);
    appendScriptResults(results, m_scripts72);
    m_sc = 0;
    m_scriptSeq = 0;
    if (!results.empty()) put(database, 0x9F5B, results);
    // The answer's last 91 counts, as its last 8A does.
    Tag* authentication = nullptr;
    for (auto& kv : signal->children)
        if (kv.second != nullptr && kv.second->TagOf(tn(0x91))) authentication = kv.second;
    if (authentication != nullptr) put(database, 0x91, authentication->value);
    m_rcp &= 0x3F;
    if (code->value == kApproved) {
        m_rcp |= 0x40;
        ProcessIAD();
        return;
    }
    if (code->value[0] == 0x30 && code->value[1] >= 0x31 && code->value[1] <= 0x33) {
        message(0x04);  // call your bank
        Tag* referral = Tag::Create(tn(0xFF69), true);
        referral->Add(find(database, 0x5A));
        setState(WAIT_REFERRAL);
        send(4, referral);
        return;
    }
    // Declined by the issuer: an AAC, which carries no combined signature.
    m_rcp = 0x00;
    ProcessIAD();
}

void Emv::state_ct_online_request2(Tag* signal) {
    if (stopped(signal)) return;
    if (!signal->TagOf(tagname::ACT)) return;
    LX2_DEBUG("OR2-1\n");
    m_rcp = 0x00;
    Tag* code = answerCode(signal);
    int status = 2;
    if (code != nullptr) {
        LX2_DEBUG("OR2-3\n");
        put(database, 0x8A, code->value);
        // Only the issuer's approval approves a refund the card declined.
        if (code->value == kApproved) {
            write_log();
            status = 1;
        }
    } else {
        LX2_DEBUG("OR2-2\n");
        put(database, 0x8A, kZ3);
    }
    m_finalOutcome = finalOutcome(status);
    sendOutcome(m_finalOutcome);
}

void Emv::state_ct_referral(Tag* signal) {
    if (stopped(signal)) return;
    if (!signal->TagOf(tagname::ACT)) return;
    LX2_DEBUG("Referal m_rcp = %2X\n", int(m_rcp));
    dumpAnswer(signal);
    Tag* code = answerCode(signal);
    if (code != nullptr && code->value == kApproved) {
        m_rcp = std::uint8_t((m_rcp & 0x3F) | 0x40);
    } else {
        m_rcp = 0x00;
    }
    LX2_DEBUG("new rcp = %2X\n", int(m_rcp));
    ProcessIAD();
}

void Emv::ProcessIAD() {
    Tag* authentication = find(database, 0x91);
    if (authentication == nullptr) {
        process_script71();
        return;
    }
    // Issuer authentication data of 8 to 16 bytes, to a card that does it.
    const std::size_t n = authentication->value.size();
    if (!bitSet(database, 0x82, 0, 0x04) || n < 8 || n > 16) {
        tvr(database, 5, 0x40);  // issuer authentication failed
        process_script71();
        return;
    }
    setState(WAIT_EXTERNAL_AUTHENTICATE);
    sendCA(Apdu::MakeExternalAuthenticate(authentication->value));
}

void Emv::state_ct_externl_authenticate(Tag* signal) {
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return;
    if (statusWord(signal->value) != 0x9000) tvr(database, 5, 0x40);
    tsi(database, 1, 0x10);  // issuer authentication performed
    process_script71();
}

void Emv::runScripts(bool beforeFinal) {
    LX2_DEBUG(beforeFinal ? "PROCESSING_SCRIPTS\n" : "PROCESSING_SCRIPTS 72\n");
    std::list<Tag*>& templates = beforeFinal ? m_scripts71 : m_scripts72;
    const std::uint8_t failedBit = beforeFinal ? 0x20 : 0x10;
    for (;;) {
        while (!m_scriptCommands.empty()) {
            Tag* command = m_scriptCommands.front();
            m_scriptCommands.pop_front();
            if (wellFormedCommand(command->value)) {
                setState(beforeFinal ? WAIT_SCRIPT71 : WAIT_SCRIPT72);
                sendCA(Tag::Create(tagname::CA, command->value, true));
                return;
            }
            // A command the card cannot be sent fails its script.
            scriptCommandFailed(failedBit);
        }
        LX2_DEBUG("ISSUER_SCRIPT_COMMANDS EMPTY\n");
        ++m_sc;
        m_scriptSeq = 1;
        for (;;) {
            m_scriptCommands.clear();
            if (templates.empty()) {
                if (beforeFinal) {
                    sendSecondGenerateAc(false);
                } else {
                    completion();
                }
                return;
            }
            tsi(database, 1, 0x04);  // script processing performed
            Tag* script = templates.front();
            templates.pop_front();
            for (auto& kv : script->children)
                if (kv.second != nullptr && kv.second->TagOf(tn(0x86))) m_scriptCommands.push_back(kv.second);
            sortByOrder(m_scriptCommands);
            if (!m_scriptCommands.empty()) break;
            LX2_DEBUG(beforeFinal ? "FAILED 71 SCRIPT\n" : "FAILED 72 SCRIPT\n");
            tvr(database, 5, failedBit);
            ++m_sc;
        }
    }
}

void Emv::scriptCommandFailed(std::uint8_t tvrBit) {
    tvr(database, 5, tvrBit);
    Tag* results = find(database, 0x9F5B);
    const std::size_t at = std::size_t(m_sc - 1) * 5;
    if (m_sc >= 1 && results != nullptr && at < results->value.size()) {
        results->value[at] = std::uint8_t(0x10 | (m_scriptSeq >= 15 ? 0x0F : m_scriptSeq));
    }
    m_scriptCommands.clear();
}

void Emv::process_script71() { runScripts(true); }
void Emv::process_script72() { runScripts(false); }

void Emv::scriptAnswer(Tag* signal, bool beforeFinal) {
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return;
    tsi(database, 1, 0x04);
    const Bytes& r = signal->value;
    const std::uint16_t sw = statusWord(r);
    const std::uint8_t sw1 = std::uint8_t(sw >> 8);
    if (sw == 0x9000 || sw1 == 0x62 || sw1 == 0x63) {
        Tag* results = find(database, 0x9F5B);
        const std::size_t at = std::size_t(m_sc - 1) * 5;
        if (m_sc >= 1 && results != nullptr && at < results->value.size()) results->value[at] = 0x20;
        if (!beforeFinal) LX2_DEBUG("m_sc = %d %d\n", int(at), m_sc - 1);
        ++m_scriptSeq;
    } else {
        scriptCommandFailed(beforeFinal ? 0x20 : 0x10);
    }
    runScripts(beforeFinal);
}

void Emv::state_ct_script_71(Tag* signal) { scriptAnswer(signal, true); }
void Emv::state_ct_script_72(Tag* signal) { scriptAnswer(signal, false); }

void Emv::state_ct_gac2(Tag* signal) {
    LX2_DEBUG("state_ct_gac2\n");
    const Bytes* answer = cardAnswer(signal);
    if (answer == nullptr) return;
    const Bytes& r = *answer;
    LX2_DEBUG("S9.18\n");
    // The first answer's objects step aside for the second's and come back
    // where the second answer has none.
    std::vector<Tag*> setAside;
    for (std::uint32_t name : {0x9F27u, 0x9F36u, 0x9F4Bu, 0x9F10u, 0x9F26u}) {
        if (Tag* t = find(database, name)) {
            setAside.push_back(t);
            database->Remove(t->info->index);
        }
    }
    lists[GAC_RESPONSE].clear();
    const bool accepted = parseGacAnswer(r, false);
    for (Tag* t : setAside)
        if (database->FindTag(t->GetName()) == nullptr) database->SetTag(t);
    LX2_DEBUG("S9.19\n");
    if (!accepted) {
        endApplication();
        return;
    }
    const std::uint8_t cid = byteAt(database, 0x9F27, 0);
    LX2_DEBUG("CID = %02X\n", int(cid & 0xC0));
    if (m_rcp & 0x10) {
        if (!cda(false)) tvr(database, 1, 0x04);
        tsi(database, 1, 0x80);
    }
    if ((cid & 0x07) == 0x01) {
        LX2_DEBUG("Service not allowed\n");
        serviceNotAllowed();
        return;
    }
    ProcessGenAC2();
}

void Emv::ProcessGenAC2() {
    const std::uint8_t cid = byteAt(database, 0x9F27, 0) & 0xC0;
    const std::uint8_t asked = m_rcp & 0xC0;
    LX2_DEBUG("cid2 = %02X\n", int(cid));
    // A TC whose combined signature failed is not a TC to clear.
    const bool cdaFailed = (m_rcp & 0x10) && tvrSet(database, 1, 0x04);
    bool approved = asked != 0x00 && cid == 0x40 && !cdaFailed;
    if (!approved && asked == 0x40 && present(database, 0xDF43)) {
        LX2_DEBUG("Short EMV\n");
        // "Short EMV" approves what the terminal asked for, never a card's
        // decline or an answer whose signature failed.
        approved = bitSet(database, 0xDF43, 1, 0x01) && cid == 0x80 && !cdaFailed;
    }
    if (approved) {
        write_log();
        if (!present(database, 0x8A)) put(database, 0x8A, kY3);
    } else {
        LX2_DEBUG("TRANSACTION DECLINED\n");
        LX2_DEBUG("NO ADVICE\n");
        if (!present(database, 0x8A)) put(database, 0x8A, kZ3);
    }
    m_finalOutcome = finalOutcome(approved ? 1 : 2);
    --m_sc;
    process_script72();
}

void Emv::completion() {
    // Called before a second cryptogram decided anything: nothing to complete.
    if (m_finalOutcome == nullptr) {
        endApplication();
        return;
    }
    if (Tag* record = m_finalOutcome->Find(tn(0xFF8105))) {
        // The record shows the results of script processing.
        if (Tag* results = find(database, 0x9F5B)) {
            if (record->Find(tn(0x9F5B)) == nullptr) record->Add(results);
        }
        for (std::uint32_t name : {0x9Bu, 0x95u}) {
            if (record->Find(tn(name)) == nullptr) record->Add(find(database, name));
        }
    }
    const Bytes code = valueOf(database, 0x8A);
    Tag* ops = database->Get(kSlotDF8129);
    const bool declined = ops != nullptr && !ops->value.empty() && (ops->value[0] >> 4) == 0x2;
    if (code == kZ3 || code == kY3 || (code == kApproved && declined)) {
        LX2_DEBUG("REVERSAL\n");
        m_finalOutcome->Add(MakeReversal());
    }
    // An advice for a decline the card asks one for, unless the terminal sends none.
    if (declined && bitSet(database, 0x9F27, 0, 0x08) && !bitSet(database, 0xDF43, 0, 0x01)) {
        LX2_DEBUG("Make Advice 3\n");
        Tag* advice = Tag::Create(tn(0xFF68), true);
        advice->Add(MakeAdvice());
        setState(WAIT_ADVICE3);
        send(4, advice);
        return;
    }
    sendOutcome(m_finalOutcome);
}

void Emv::state_ct_advice3(Tag*) {
    if (m_finalOutcome == nullptr) {
        endApplication();
        return;
    }
    sendOutcome(m_finalOutcome);
}

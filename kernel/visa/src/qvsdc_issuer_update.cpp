// Issuer update on a second presentation of the card: EXTERNAL AUTHENTICATE
// with the issuer authentication data, then the issuer script commands one
// by one, their results kept in 9F5B, and an APPROVED outcome carrying them.
#include "kernel_common/issuer_scripts.h"
#include "kernel_core/apdu.h"
#include "kernel_visa/qvsdc.h"
#include "qvsdc_internal.h"

using namespace visa_detail;

int Qvsdc::k3issuer_update_processing(Tag* act) {
    LX2_DEBUG("Issuer update processing\n");
    Bytes ui(uird::SIZE, 0x00);
    ui[uird::MSG] = 0xFF;
    ui[uird::STATUS] = 0xFF;
    database->Set(kSlotDF8116, ui);
    database->Set(kSlotDF8129, Bytes{0xF0, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0xFF, 0x00});
    // The database was emptied before the second tap: a level-1 error or a
    // STOP during the update needs its error indication to write into.
    database->Set(kSlotDF8115, Bytes(6, 0x00));
    m_issuer_scripts.clear();
    m_script_commands.clear();
    m_script_number = 0;
    m_command_number = 0;
    LX2_DEBUG("k3:state_iap-2\n");
    Tag* bf36 = act != nullptr ? act->Find(tn(0xBF36)) : nullptr;
    if (bf36 != nullptr) {
        for (auto& kv : bf36->children) {
            if (kv.second != nullptr && (kv.first == tn(0x71) || kv.first == tn(0x72)))
                m_issuer_scripts.push_back(kv.second);
        }
    }
    kernel_common::prefillScriptResults(database, m_issuer_scripts);
    Tag* authentication = bf36 != nullptr ? bf36->Find(tn(0x91)) : nullptr;
    if (authentication != nullptr) {
        Tag* command = Apdu::MakeExternalAuthenticate(authentication->value);
        if (command != nullptr) {
            setState(WAIT_EXTERNAL_AUTHENTICATE);
            sendCA(command);
            return 1;
        }
        // Data the command cannot carry: the scripts still run.
        LX2_DEBUG("issuer authentication data too long\n");
    }
    m_script_number = 0;
    if (!ProcessIssuerScripts()) k3end_iup();
    return 1;
}

// L1RSP and STOP while the card works on an issuer update command.
void Qvsdc::scriptStopOrLevelOne(Tag* signal, bool& handled) {
    handled = true;
    if (signal->TagOf(tagname::L1RSP)) {
        k3lrsp(signal);
    } else if (signal->TagOf(tagname::STOP)) {
        LX2_DEBUG("SR4.8\n");
        endOnStop();
    } else {
        handled = false;
    }
}

void Qvsdc::k3state6(Tag* signal) {
    LX2_DEBUG("k3state6\n");
    bool handled = false;
    scriptStopOrLevelOne(signal, handled);
    if (handled || !signal->TagOf(tagname::RA)) return;
    // Whatever the card answered, the scripts run.
    m_script_number = 0;
    if (!ProcessIssuerScripts()) k3end_iup();
}

int Qvsdc::ProcessIssuerScripts() {
    LX2_DEBUG("PROCESSING_SCRIPTS\n");
    if (m_script_commands.empty()) {
        LX2_DEBUG("ISSUER_SCRIPT_COMMANDS EMPTY\n");
        ++m_script_number;
        m_command_number = 1;
        for (;;) {
            LX2_DEBUG("ISSUER SCRIPTS = %d\n", int(m_issuer_scripts.size()));
            if (m_issuer_scripts.empty()) return 0;
            Tag* script = m_issuer_scripts.front();
            m_issuer_scripts.pop_front();
            LX2_DEBUG("2\n");
            std::vector<Tag*> commands;
            for (auto& kv : script->children)
                if (kv.first == tn(0x86) && kv.second != nullptr) commands.push_back(kv.second);
            std::stable_sort(commands.begin(), commands.end(), [](Tag* a, Tag* b) { return a->order < b->order; });
            m_script_commands.assign(commands.begin(), commands.end());
            LX2_DEBUG("3\n");
            if (!m_script_commands.empty()) break;
            ++m_script_number;
        }
    } else {
        LX2_DEBUG("5\n");
    }
    Tag* command = m_script_commands.front();
    m_script_commands.pop_front();
    if (!kernel_common::scriptCommandSendable(command->value)) {
        // A command the card could not be sent fails its script like a
        // refused one, and no answer is waited for.
        LX2_DEBUG("script command of %d bytes\n", int(command->value.size()));
        Tag* results = find(database, 0x9F5B);
        const std::size_t at = std::size_t(m_script_number - 1) * 5;
        if (results != nullptr && at < results->value.size())
            results->value[at] = std::uint8_t(0x10 | std::min(m_command_number, 0x0F));
        if (results != nullptr) results->value.resize(std::size_t(m_script_number) * 5, 0x00);
        m_script_commands.clear();
        m_issuer_scripts.clear();
        return 0;
    }
    setState(WAIT_SCRIPT_COMMAND);
    sendCA(Tag::Create(tagname::CA, command->value, true));
    return 1;
}

void Qvsdc::k3state7(Tag* signal) {
    bool handled = false;
    scriptStopOrLevelOne(signal, handled);
    if (handled || !signal->TagOf(tagname::RA)) return;
    const std::uint16_t sw = Apdu::GetSW12(signal->value);
    const std::uint8_t sw1 = std::uint8_t(sw >> 8);
    Tag* results = find(database, 0x9F5B);
    const std::size_t at = std::size_t(m_script_number - 1) * 5;
    if (sw == 0x9000 || sw1 == 0x62 || sw1 == 0x63) {
        LX2_DEBUG("SET ISR %d, %d %d\n", int(m_script_number), m_command_number, results != nullptr ? 1 : 0);
        if (results != nullptr && at < results->value.size()) results->value[at] = 0x20;
        ++m_command_number;
        if (!ProcessIssuerScripts()) k3end_iup();
        return;
    }
    if (results != nullptr) {
        if (at < results->value.size()) results->value[at] = std::uint8_t(0x10 | std::min(m_command_number, 0x0F));
        results->value.resize(std::size_t(m_script_number) * 5, 0x00);
    }
    m_script_commands.clear();
    k3end_iup();
}

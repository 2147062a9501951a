// Processing restrictions: application versions, Application Usage Control
// and the application's effective and expiry dates, as TVR byte 2 bits.
#include "emv_internal.h"

using namespace emv_detail;

// Each check only sets a bit in TVR byte 2 and goes on. The one exception is an effective date
// that fails verifyDate, which ends the transaction. Afterwards the CVM walk starts from its first
// rule.
void Emv::ct_processing_restrictions() {
    Tag* cardVersion = find(database, 0x9F08);
    Tag* terminalVersion = find(database, 0x9F09);
    const Bytes card = valueOf(database, 0x9F08), terminal = valueOf(database, 0x9F09);
    LX2_DEBUG_HEX("CARD VERSION", card.data(), unsigned(card.size()));
    LX2_DEBUG_HEX("TERMINAL VERSION", terminal.data(), unsigned(terminal.size()));
    // A version is compared only when both card and terminal supply one; if either is missing, no
    // bit is set.
    if (cardVersion != nullptr && terminalVersion != nullptr && cardVersion->value != terminalVersion->value) {
        tvr(database, 2, 0x80);
    }
    LX2_DEBUG("10.4.2\n");
    if (Tag* auc = find(database, 0x9F07)) {
        LX2_DEBUG("10.4.2-1 %d\n", int(auc->value.size()));
        // Missing AUC bytes read as 0, so a one-byte AUC fails every check that uses the second
        // byte.
        const std::uint8_t a1 = auc->value.size() > 0 ? auc->value[0] : 0;
        const std::uint8_t a2 = auc->value.size() > 1 ? auc->value[1] : 0;
        if ((a1 & 0x01) == 0) tvr(database, 2, 0x10);  // not valid at this terminal
        LX2_DEBUG("10.4.2-2\n");
        if (Tag* issuerCountry = find(database, 0x5F28)) {
            LX2_DEBUG("10.4.2-3\n");
            Tag* terminalCountry = find(database, 0x9F1A);
            // The transaction counts as domestic only when the terminal country is present and
            // equal to the issuer country.
            const bool domestic = terminalCountry != nullptr && terminalCountry->value == issuerCountry->value;
            Tag* type = find(database, 0x9C);
            const int t = (type != nullptr && type->value.size() == 1) ? type->value[0] : -1;
            // Types 01 and 17 test one bit of the first AUC byte. Type 00 passes if either bit of
            // a two-bit mask is set (0x28 domestic, 0x14 abroad). Other types skip this test.
            if (t == 0x01 || t == 0x17) {
                LX2_DEBUG("PRE.19\n");
                if ((a1 & (domestic ? 0x80 : 0x40)) == 0) tvr(database, 2, 0x10);
            } else if (t == 0x00) {
                LX2_DEBUG(domestic ? "PRE.24\n" : "PRE.23->24\n");
                if ((a1 & (domestic ? 0x28 : 0x14)) == 0) tvr(database, 2, 0x10);
            }
            Tag* other = find(database, 0x9F03);
            // An other amount of six zero bytes counts as none, so the check on the second AUC
            // byte is skipped.
            if (other != nullptr && other->value != Bytes(6, 0x00)) {
                LX2_DEBUG(domestic ? "PRE.29\n" : "PRE.28->29\n");
                if ((a2 & (domestic ? 0x80 : 0x40)) == 0) tvr(database, 2, 0x10);
            }
        }
    }
    LX2_DEBUG("10.4.3\n");
    if (notEmpty(database, 0x5F25)) {
        const Bytes effective = valueOf(database, 0x5F25);
        if (!verifyDate(effective)) {
            endApplication();
            return;
        }
        LX2_DEBUG("PRE.5\n");
        // A positive DiffDate of the effective date against the transaction date 9A sets the
        // not-yet-effective bit.
        if (Tag::DiffDate(find(database, 0x5F25), find(database, 0x9A)) > 0) {
            LX2_DEBUG("PRE.6\n");
            tvr(database, 2, 0x20);  // not yet effective
        }
    }
    LX2_DEBUG("PRE.7\n");
    // With the flag set, no expiry bit is ever set, whatever the dates are.
    if (m_expiryCheckDisabled) {
        LX2_DEBUG("PRE.7 app date check disabled\n");
    } else if (Tag::DiffDate(find(database, 0x9A), find(database, 0x5F24)) > 0) {
        LX2_DEBUG("PRE.8\n");
        tvr(database, 2, 0x40);  // expired application
    }
    // The CVM walk state is reset so it begins at the first rule with nothing applied.
    m_cvmRuleIndex = 0;
    m_cvmApplied = false;
    ct_cardholder_verification();
}

// Processing restrictions (expiry, exception file, cash and cashback) and
// cardholder verification from the terminal's and the card's transaction
// qualifiers. Both decide through the reader indicators; on a transit
// terminal the expiry and exception-file results are only recorded.
#include <optional>

#include "kernel_visa/qvsdc.h"
#include "qvsdc_internal.h"

using namespace visa_detail;

namespace {

// The expiry date of Track 2 Equivalent Data: YY MM after the first field
// separator, with the month's last day, so a card stays valid through its
// month. Empty when there is none.
Bytes expiryOfTrack2(const Bytes& track2) {
    // Under three bytes there are too few nibbles for a field separator and four date digits after
    // it.
    if (track2.size() < 3) return {};
    // Positions count nibbles, two per byte, and the search below stops at the first nibble D.
    const std::size_t digits = track2.size() * 2;
    std::size_t sep = 0;
    while (sep < digits && Qvsdc::GetNb(track2, int(sep)) != 0x0D) ++sep;
    // The four date digits sit at sep+1 to sep+4, so sep+4 must still be a valid position. When no
    // separator is found, sep equals digits and the result is empty.
    if (sep + 4 >= digits) return {};
    int d[4];
    for (int k = 0; k < 4; ++k) {
        d[k] = Qvsdc::GetNb(track2, int(sep) + 1 + k);
        // A nibble above 9, such as F padding, is not a date digit.
        if (d[k] > 9) return {};
    }
    const int yy = d[0] * 10 + d[1], mm = d[2] * 10 + d[3];
    if (mm < 1 || mm > 12) return {};
    // Years under 50 are read as 20YY and the rest as 19YY, which matters only for February. For
    // example, digits 2712 become 2027-12 with day 31, returned as the BCD bytes 27 12 31.
    const int day = KernelBase::daysInMonth(yy < 50 ? 2000 + yy : 1900 + yy, mm);
    return {std::uint8_t(d[0] << 4 | d[1]), std::uint8_t(d[2] << 4 | d[3]), std::uint8_t((day / 10) << 4 | (day % 10))};
}

// The expiry date a transit terminal tests: 5F24 whatever its length, else
// the one of track 2; none when neither gives one.
std::optional<Bytes> transitExpiry(TagBase* db) {
    // 5F24 is returned as the card gave it, even if its length is not three bytes.
    if (Tag* expiry = find(db, 0x5F24)) return expiry->value;
    Bytes fromTrack2 = expiryOfTrack2(valueOf(db, 0x57));
    if (fromTrack2.empty()) return std::nullopt;
    return fromTrack2;
}

// The usage control allows the transaction at home (bit `domestic`) or
// abroad (bit `international`) of byte `pos`.
bool usageAllowed(TagBase* db, std::size_t pos) {
    Tag* issuerCountry = find(db, 0x5F28);
    Tag* terminalCountry = find(db, 0x9F1A);
    Tag* auc = find(db, 0x9F07);
    // A missing issuer country, terminal country or usage control, or a control too short for byte
    // `pos`, counts as not allowed.
    if (issuerCountry == nullptr || terminalCountry == nullptr || auc == nullptr || auc->value.size() <= pos)
        return false;
    // Home means the two country codes are equal byte for byte.
    const bool home = issuerCountry->value == terminalCountry->value;
    return home ? (auc->value[pos] & 0x80) != 0 : (auc->value[pos] & 0x40) != 0;
}

}  // namespace

// Runs the expiry, exception-file, cash and cashback checks in that order. It returns 1 once all
// are done and 0 as soon as a check sends the card to another interface, which skips the checks
// after it.
int Qvsdc::k3processing_restrictions() {
    LX2_DEBUG("PR-1\n");
    // Dates are compared by their first three bytes; a shorter one is not
    // later than the other.
    Bytes today = valueOf(database, 0x9A);
    if (transit()) {
        // Transit tests expiry for both cryptogram types 0x40 and 0x80. Off transit, only 0x40 is
        // tested.
        if (m_cryptogram_type == 0x40 || m_cryptogram_type == 0x80) {
            std::optional<Bytes> expiry = transitExpiry(database);
            if (expiryCheckDisabled) {
                LX2_DEBUG("icc cert expiration check is disabled\n");
                m_transit_expired = 0;
            } else {
                LX2_DEBUG("icc date check is allowed 2\n");
                // No expiry date at all counts as expired.
                const bool expired = !expiry || Tag::DiffDate(today, *expiry) > 0;
                if (expired) LX2_DEBUG("Decline Requested by Transit Reader\n");
                else LX2_DEBUG("PR-2\n");
                // Only m_transit_expired is set here; no reader indicator changes on a transit
                // terminal.
                m_transit_expired = expired ? 1 : 0;
            }
        }
    } else {
        LX2_DEBUG("PR-2, %02X\n", m_cryptogram_type);
        if (m_cryptogram_type == 0x40) {
            LX2_DEBUG("DBG-1\n");
            Tag* expiry = find(database, 0x5F24);
            // A missing 5F24 counts as expired. Track 2 is not consulted off transit.
            const bool expired = expiry == nullptr || Tag::DiffDate(today, expiry->value) > 0;
            if (expired) {
                // With the check disabled, an expired card is still not passed offline: it goes
                // online instead of being declined.
                if (expiryCheckDisabled) {
                    LX2_DEBUG("app is expired but force online\n");
                    m_reader_indicators |= kOnlineRequested;
                } else if (bitSet(database, 0x9F6C, 0, 0x08)) {
                    LX2_DEBUG("Online Requested by Reader\n");
                    m_reader_indicators |= kOnlineRequested;
                } else {
                    LX2_DEBUG("Decline Requested by Reader\n");
                    m_reader_indicators |= kDeclineRequested;
                }
            }
        }
    }

    if (m_cryptogram_type == 0x40 || (m_cryptogram_type == 0x80 && transit())) {
        LX2_DEBUG("PR-2-1\n");
        // The exception file is searched only when DF38 is exactly the single byte 01.
        if (valueOf(database, 0xDF38) == Bytes{0x01}) {
            LX2_DEBUG("PR-2-2\n");
            // An empty optional means the search gave no answer, and then nothing is recorded or
            // requested.
            if (const std::optional<bool> listed = panInExceptionFile(*this)) {
                LX2_DEBUG("PR-2-3\n");
                if (transit()) {
                    // On transit the listing is only recorded, as 1 or 0, and never declines.
                    m_transit_exception = *listed ? 1 : 0;
                } else if (*listed) {
                    LX2_DEBUG("Decline requested by reader\n");
                    m_reader_indicators |= kDeclineRequested;
                }
            }
        }
    }
    LX2_DEBUG("PR-3\n");

    LX2_DEBUG("PR-4\n");
    const Bytes switches = valueOf(database, 0xDF39);
    // Byte 0 of DF39 switches checks off: bit 01 the cash check and bit 02 the cashback check.
    // When DF39 is absent, both checks run.
    const std::uint8_t off = switches.empty() ? 0 : switches[0];
    const Bytes type = valueOf(database, 0x9C);
    if ((off & 0x01) == 0 && (type == Bytes{0x01} || type == Bytes{0x17})) {
        LX2_DEBUG("PR-5\n");
        // Byte 0 of the usage control governs cash.
        if (!usageAllowed(database, 0)) {
            LX2_DEBUG("PR-6\n");
            // Bit 04 of the card's qualifiers, byte 0, sends the card to another interface instead
            // of declining.
            if (bitSet(database, 0x9F6C, 0, 0x04)) {
                LX2_DEBUG("PR-7\n");
                k3try_another_interface(0x18, -1, true);
                return 0;
            }
            LX2_DEBUG("Decline Requested by Reader\n");
            m_reader_indicators |= kDeclineRequested;
        }
    }
    LX2_DEBUG("PR-8\n");
    LX2_DEBUG("indicators = %02X\n", m_reader_indicators);

    LX2_DEBUG("PR-9\n");
    const Bytes other = valueOf(database, 0x9F03);
    // Six zero bytes of amount other are treated like no cashback. Byte 1 of the usage control
    // governs cashback.
    if ((off & 0x02) == 0 && !other.empty() && other != Bytes(6, 0x00)) {
        const bool ok = usageAllowed(database, 1);
        LX2_DEBUG("PR-10 %d %d %d\n", int(present(database, 0x5F28)), int(present(database, 0x9F1A)),
                  int(present(database, 0x9F07)));
        LX2_DEBUG("ok = %d\n", int(ok));
        if (!ok) {
            LX2_DEBUG("PR-11\n");
            // Bit 02 of the card's qualifiers, byte 0, plays the same role for cashback as bit 04
            // does for cash.
            if (bitSet(database, 0x9F6C, 0, 0x02)) {
                LX2_DEBUG("PR-12\n");
                k3try_another_interface(0x18, -1, true);
                return 0;
            }
            m_reader_indicators |= kDeclineRequested;
        }
    }
    LX2_DEBUG("PR-22\n");
    return 1;
}

// Chooses the CVM from the card's qualifiers (9F6C) when present, else from the terminal's (9F66)
// alone. It always returns 1 and signals failure only through kDeclineRequested.
int Qvsdc::k3cardholder_verification() {
    LX2_DEBUG("cardholder verification\n");
    // Nothing is chosen on a transit terminal or once a decline was already requested.
    if (transit() || (m_reader_indicators & kDeclineRequested)) return 1;
    const Bytes ttq = valueOf(database, 0x9F66);
    auto ttqBit = [&](std::size_t pos, std::uint8_t mask) { return pos < ttq.size() && (ttq[pos] & mask) != 0; };
    if (SpdDebugEnabled) lx2_debug_print_hex("ttq: ", ttq.data(), unsigned(ttq.size()));
    // Only the high nibble of the CVM byte in DF8129 is replaced and the low nibble is kept.
    // Nothing is written if DF8129 is missing or too short.
    auto setCvm = [&](std::uint8_t cvm) {
        Tag* ops = database->Get(kSlotDF8129);
        if (ops != nullptr && ops->value.size() > ops::CVM)
            ops->value[ops::CVM] = std::uint8_t((cvm & 0xF0) | (ops->value[ops::CVM] & 0x0F));
    };
    Tag* ctqTag = find(database, 0x9F6C);
    if (ctqTag != nullptr) {
        const Bytes ctq = ctqTag->value;
        if (SpdDebugEnabled) lx2_debug_print_hex("ctq: ", ctq.data(), unsigned(ctq.size()));
        auto ctqBit = [&](std::size_t pos, std::uint8_t mask) { return pos < ctq.size() && (ctq[pos] & mask) != 0; };
        // Online PIN needs both the card's request and the terminal's support. It both sets CVM
        // 0x20 and requests online.
        if (ctqBit(0, 0x80) && ttqBit(0, 0x04)) {
            LX2_DEBUG("Online Requested by Reader (PIN)\n");
            setCvm(0x20);
            m_reader_indicators |= kOnlineRequested;
        } else if (ctqBit(1, 0x80)) {
            bool verified = false;
            if (Tag* card = find(database, 0x9F69)) {
                verified = card->value.size() >= 7 && ctq.size() >= 2 && card->value[5] == ctq[0] &&
                           card->value[6] == ctq[1];
                LX2_DEBUG(verified ? "Confirmation code verified\n" : "Decline Requested by Reader 2\n");
            } else {
                verified = m_cryptogram_type == 0x80;
                LX2_DEBUG(verified ? "Confirmation code verified 2\n" : "Decline Requested by Reader 3\n");
            }
            if (verified) setCvm(0x30);
            else m_reader_indicators |= kDeclineRequested;
        } else if (ctqBit(0, 0x40) && ttqBit(0, 0x02)) {
            LX2_DEBUG("Obtain signature 2\n");
            setCvm(0x10);
        } else {
            LX2_DEBUG("CVM is not performed\n");
            // Bit 40 of the terminal's qualifiers, byte 1, requires a CVM, so having none
            // declines.
            if (ttqBit(1, 0x40)) {
                LX2_DEBUG("Decline Requested by Reader\n");
                m_reader_indicators |= kDeclineRequested;
            }
        }
        return 1;
    }
    // Without the card's qualifiers and with no CVM required, nothing is chosen.
    if (!ttqBit(1, 0x40)) return 1;
    // Signature is preferred over PIN. PIN needs bit 40 of byte 2 as well as bit 04 of byte 0.
    if (ttqBit(0, 0x02)) {
        LX2_DEBUG("Obtain signature\n");
        setCvm(0x10);
    } else if (ttqBit(0, 0x04) && ttqBit(2, 0x40)) {
        LX2_DEBUG("Obtain pin\n");
        setCvm(0x20);
    } else {
        LX2_DEBUG("Decline Requested by Reader 1\n");
        m_reader_indicators |= kDeclineRequested;
    }
    return 1;
}

// Terminal risk management: the exception file, the floor limit with the
// newest logged transaction of the same card, random transaction selection,
// velocity checking with GET DATA, and the transaction log the host keeps.
#include "emv_internal.h"
#include "kernel_core/apdu.h"

using namespace emv_detail;

namespace {

// The number of BCD digits of a one-byte percentage (99 for 99).
int percentage(const Bytes& v) { return v.size() == 1 ? int(bcdValue(v)) : 0; }

// Null-safe lookup of a child tag by numeric name.
Tag* child(Tag* t, std::uint32_t name) { return t != nullptr ? t->Find(tn(name)) : nullptr; }

// Who reads the log: each says a different part of the reading.
enum class LogReader { RiskManagement, Writer };

// The log records kept by the host, newest first; empty when the log cannot
// be read.
std::list<Tag*> readLog(const KernelServices* services, LogReader reader) {
    std::list<Tag*> records;
    // Without services or an ioctl the log reads as empty, the same as a failed read.
    if (services == nullptr || services->ioctl == nullptr) return records;
    Bytes log;
    // Request 2 reads the log; any nonzero result counts as failure.
    if (services->ioctl(2, Bytes(), log) != 0) return records;
    const bool risk = reader == LogReader::RiskManagement;
    if (risk) LX2_DEBUG("Read ok\n");
    if (log.empty()) return records;
    if (risk) {
        LX2_DEBUG("Read tags\n");
        LX2_DEBUG_TLV("BUF ", log.data(), log.size());
    }
    // A log that fails to parse is dropped whole, so callers never see part of it; the reader
    // argument only changes the debug output.
    if (!Tag::ReadTags(log.data(), std::uint32_t(log.size()), records)) {
        if (risk) LX2_DEBUG("Failed to read tags\n");
        records.clear();
    } else if (!risk) {
        LX2_DEBUG("Read tags\n");
    }
    return records;
}

}  // namespace

void Emv::ct_terminal_risk_management() {
    LX2_DEBUG("TRM\n");
    Tag* pan = find(database, 0x5A);
    Tag* psn = find(database, 0x5F34);
    // An empty optional means the exception file was not consulted; only a true answer sets TVR
    // byte 1 bit 0x10.
    if (const std::optional<bool> listed = panInExceptionFile(*this, SequenceNumber::Compared)) {
        LX2_DEBUG("TRM TEF\n");
        if (*listed) {
            LX2_DEBUG("CARD IS IN EXCEPTION FILE\n");
            tvr(database, 1, 0x10);
        }
    }
    const std::uint64_t amount = bcdValue(valueOf(database, 0x9F02));
    if (Tag* floor = find(database, 0x9F1B)) {
        LX2_DEBUG("FLOOR LIMIT\n");
        // The limit is binary while the amount is BCD; both become plain integers before they are
        // compared.
        const std::uint64_t limit = binaryValue(floor->value);
        std::uint64_t sum = amount;
        LX2_DEBUG("Read log\n");
        // Bit 0x08 of DF43's first byte turns off the log lookup, leaving the sum equal to the
        // amount.
        if (!bitSet(database, 0xDF43, 0, 0x08)) {
            const std::list<Tag*> records = readLog(services, LogReader::RiskManagement);
            if (pan != nullptr && !records.empty()) LX2_DEBUG("Read log entries\n");
            // Records come newest first. The first one with the same PAN, and the same PSN when
            // the card has one, adds its amount and ends the search. When the card has no PSN,
            // logged PSNs are not compared.
            for (Tag* record : records) {
                if (pan == nullptr) break;
                Tag* loggedPan = child(record, 0x5A);
                if (loggedPan == nullptr || loggedPan->value != pan->value) continue;
                LX2_DEBUG("Same PANs\n");
                Tag* loggedPsn = child(record, 0x5F34);
                if (psn != nullptr && (loggedPsn == nullptr || loggedPsn->value != psn->value)) continue;
                if (psn != nullptr) LX2_DEBUG("Same PSNs\n");
                // Only the newest transaction of this card counts.
                if (Tag* logged = child(record, 0x9F02)) sum += bcdValue(logged->value);
                LX2_DEBUG("av = %d\n", int(sum));
                break;
            }
        }
        // Reaching the limit counts as exceeding it: a sum of 10000 against a limit of 10000 sets
        // the bit.
        if (sum >= limit) {
            LX2_DEBUG("tfl = %d\n", int(limit));
            LX2_DEBUG("av = %d\n", int(sum));
            LX2_DEBUG("FLOOR LIMIT EXCEEDED\n");
            tvr(database, 4, 0x80);
        }
        // Terminal types whose low nibble is 3 or 6 skip random selection.
        const int terminal = byteAt(database, 0x9F35, 0) & 0x0F;
        Tag* threshold = find(database, 0xDF6E);
        Tag* target = find(database, 0xDF70);
        if (terminal != 3 && terminal != 6 && threshold != nullptr && target != nullptr) {
            LX2_DEBUG("RANDOM TRANSACTION SELECTION\n");
            Bytes r;
            if (services != nullptr && services->random != nullptr) r = services->random(1);
            // Without exactly one random byte, DF8115 byte 2 is set and the transaction ends.
            if (r.size() != 1) {
                LX2_DEBUG("random bytes: got %d of 1\n", int(r.size()));
                putSlotByte(database, kSlotDF8115, 2, 0x0F);
                endApplication();
                return;
            }
            // Maps the byte to 0..99: 0x80 gives 50, and 0xFF gives 99.
            const int xn = int(r[0]) * 100 / 256;
            const std::uint64_t t = binaryValue(threshold->value);
            LX2_DEBUG("RND = %02X\n", int(r[0]));
            LX2_DEBUG("tv = %d\n", int(t));
            LX2_DEBUG("an = %d\n", int(amount));
            bool selected = false;
            // Below the threshold, the fixed target percentage decides. Between the threshold and
            // the limit, the percentage grows linearly: target 20, maximum 60, threshold 1000,
            // limit 5000 and amount 3000 give 20 + 40·2000/4000 = 40. Here the limit is above the
            // threshold, so the division is never by zero. At or above the limit, or without DF6F,
            // nothing is selected.
            if (amount < t) {
                selected = xn <= percentage(target->value);
            } else if (amount < limit) {
                if (Tag* maximum = find(database, 0xDF6F)) {
                    const double low = percentage(target->value), high = percentage(maximum->value);
                    const double ttp = low + (high - low) * double(amount - t) / double(limit - t);
                    LX2_DEBUG("xn = %d, ttp = %f\n", xn, ttp);
                    selected = double(xn) <= ttp;
                }
            }
            if (selected) {
                LX2_DEBUG("TRANSACTION SELECTED FOR ONLINE PROCESSING\n");
                tvr(database, 4, 0x10);
            }
        }
    }
    // Velocity checking needs both limits and reads the ATC, then the last online ATC register, in
    // two states.
    if (present(database, 0x9F14) && present(database, 0x9F23)) {
        LX2_DEBUG("VELOCITY CHECKING\n");
        setState(WAIT_ATC);
        sendCA(Apdu::MakeGetData(tn(0x9F36)));
        return;
    }
    LX2_DEBUG("GOTO TAA\n");
    // Marks terminal risk management as performed in the TSI.
    tsi(database, 1, 0x08);
    ct_terminal_action_analysis();
}

void Emv::state_ct_get_atc(Tag* signal) {
    LX2_DEBUG("state_ct_get_atc\n");
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return;
    const Bytes& r = signal->value;
    // Only a 7-byte 9F36 02 xx xx 9000 answer is accepted. Otherwise the velocity bits and TVR
    // byte 1 bit 0x20 are set, but the register is still asked for.
    if (r.size() == 7 && r[0] == 0x9F && r[1] == 0x36 && r[2] == 0x02 && statusWord(r) == 0x9000) {
        put(database, 0x9F36, {r[3], r[4]});
    } else {
        tvr(database, 4, 0x60);
        tvr(database, 1, 0x20);
    }
    setState(WAIT_LAST_ONLINE_ATC);
    sendCA(Apdu::MakeGetData(tn(0x9F13)));
}

void Emv::state_ct_get_atc_register(Tag* signal) {
    if (levelOneOrStop(signal) || !signal->TagOf(tagname::RA)) return;
    const Bytes& r = signal->value;
    if (r.size() == 7 && r[0] == 0x9F && r[1] == 0x13 && r[2] == 0x02 && statusWord(r) == 0x9000) {
        put(database, 0x9F13, {r[3], r[4]});
        // The register value is read as a big-endian 16-bit number, as is the ATC below.
        const std::uint32_t last = (std::uint32_t(r[3]) << 8) | r[4];
        Tag* atcTag = find(database, 0x9F36);
        if (atcTag != nullptr && atcTag->value.size() == 2) {
            const std::uint32_t atc = (std::uint32_t(atcTag->value[0]) << 8) | atcTag->value[1];
            // With ATC 0x0105 and a last value of 0x0100, d is 5: a lower limit of 3 sets 0x40,
            // while an upper limit of 10 sets nothing. An ATC not above the register sets both
            // bits.
            if (atc > last) {
                const std::uint32_t d = atc - last;
                LX2_DEBUG("lo = %d, up = %d, xatc= %d, xattr = %d\n", int(byteAt(database, 0x9F14, 0)),
                          int(byteAt(database, 0x9F23, 0)), int(atc), int(last));
                if (d > byteAt(database, 0x9F14, 0)) tvr(database, 4, 0x40);
                if (d > byteAt(database, 0x9F23, 0)) tvr(database, 4, 0x20);
            } else {
                LX2_DEBUG("xatc <= xatr\n");
                tvr(database, 4, 0x60);
            }
        } else {
            LX2_DEBUG("ATC IS NOT PRESENT\n");
            tvr(database, 4, 0x60);
            tvr(database, 1, 0x20);
        }
        if (last == 0) tvr(database, 2, 0x08);  // new card
    } else {
        tvr(database, 1, 0x20);
        tvr(database, 4, 0x60);
        // On a failed read, a register value already stored as 0000 still sets the new-card bit.
        if (valueOf(database, 0x9F13) == Bytes{0x00, 0x00}) tvr(database, 2, 0x08);
    }
    tsi(database, 1, 0x08);
    ct_terminal_action_analysis();
}

void Emv::write_log() {
    Tag* record = Tag::Create(tn(0xBF4D), true);
    // The new record holds PAN, PSN, transaction date and amount under BF4D.
    for (std::uint32_t name : {0x5Au, 0x5F34u, 0x9Au, 0x9F02u}) record->Add(find(database, name));
    std::list<Tag*> records = readLog(services, LogReader::Writer);
    // The three newest records stay behind the new one.
    if (records.size() > 3) LX2_DEBUG("tag.size() = %d\n", int(records.size()));
    while (records.size() > 3) records.pop_back();
    records.push_front(record);
    LX2_DEBUG("WRITE LOG\n");
    Bytes log;
    for (Tag* r : records) {
        const Bytes tlv = r->GetTLV();
        LX2_DEBUG_TLV("LREC ", tlv.data(), tlv.size());
        log.insert(log.end(), tlv.begin(), tlv.end());
    }
    Bytes ignored;
    // Request 3 writes the log; its result is only logged and never stops the transaction.
    const int rc = (services != nullptr && services->ioctl != nullptr) ? services->ioctl(3, log, ignored) : -1;
    LX2_DEBUG("Save transaction log = %d\n", rc);
}

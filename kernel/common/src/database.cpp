/*
 * Fills terminal date and time from a clock, checks the PAN against the exception file in the
 * configuration, and writes a language into the UI request data.
 */
#include "kernel_common/database.h"

#include "kernel_core/kernel_base.h"
#include "kernel_core/process.h"

namespace kernel_common {

namespace {

// Keeps only the last two decimal digits: 25 gives 0x25, and 125 also gives 0x25.
std::uint8_t bcd(int v) { return std::uint8_t(((v / 10) % 10) << 4 | (v % 10)); }

// 9A and 9F21 where `has` finds none, through `add`.
template <class Has, class Add>
void fillDateTime(const Clock& clock, Has has, Add add) {
    // Existing values are kept; the clock is read only when 9A or 9F21 is missing.
    const bool date = has(0x9A), time = has(0x9F21);
    if (date && time) return;
    const LocalDateTime now = localDateTime(timeOn(clock));
    if (!date) add(0x9A, now.date);
    if (!time) add(0x9F21, now.time);
}

}  // namespace

LocalDateTime localDateTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    // The date is YYMMDD with a 1-based month, and the time is HHMMSS.
    return {{bcd(local.tm_year % 100), bcd(local.tm_mon + 1), bcd(local.tm_mday)},
            {bcd(local.tm_hour), bcd(local.tm_min), bcd(local.tm_sec)}};
}

// The sequence number 5F34 takes part only under SequenceNumber::Compared.
std::optional<bool> panInExceptionFile(KernelBase& kernel, SequenceNumber rule) {
    Tag* config = kernel.process != nullptr ? kernel.process->GetCfg() : nullptr;
    return panInExceptionFile(config, find(kernel.database, 0x5A),
                              rule == SequenceNumber::Compared ? find(kernel.database, 0x5F34) : nullptr);
}

// Returns nullopt when there is no configuration, no BF43 or no PAN. A listed PAN matches when
// either side has no sequence number, when the listed one is not a single byte, or when the two
// are equal.
std::optional<bool> panInExceptionFile(Tag* config, const Tag* pan, const Tag* sequenceNumber) {
    Tag* exceptions = config != nullptr ? config->Find(tn(0xBF43)) : nullptr;
    if (exceptions == nullptr || pan == nullptr) return std::nullopt;
    for (auto& kv : exceptions->children) {
        Tag* entry = kv.second;
        if (entry == nullptr) continue;
        // Files built by hand may list the PAN itself.
        Tag* listed = entry->IsConstructed() ? entry->Find(tn(0x5A)) : entry;
        if (listed == nullptr || listed->value != pan->value) continue;
        Tag* listedSequence = entry->IsConstructed() ? entry->Find(tn(0x5F34)) : nullptr;
        if (sequenceNumber == nullptr || listedSequence == nullptr || listedSequence->value.size() != 1 ||
            listedSequence->value == sequenceNumber->value)
            return true;
    }
    return false;
}

void putLanguage(Tag* ui, const Tag* language) {
    constexpr std::size_t kLength = 8;
    if (ui == nullptr || language == nullptr || language->value.empty()) return;
    // The UI data must already hold 8 bytes at LANG. Up to 8 language bytes are copied and the
    // rest is zeroed, so "enfr" is followed by four 00 bytes.
    if (ui->value.size() < std::size_t(uird::LANG) + kLength) return;
    const auto at = ui->value.begin() + uird::LANG;
    std::fill(at, at + kLength, 0x00);
    std::copy(language->value.begin(), language->value.begin() + std::ptrdiff_t(std::min(language->value.size(), kLength)), at);
}

void putLocalDateTime(TagBase* db, const Clock& clock) {
    fillDateTime(
        clock, [db](std::uint32_t name) { return present(db, name); },
        [db](std::uint32_t name, const Bytes& value) { put(db, name, value); });
}

void putLocalDateTime(Tag* terminalData, const Clock& clock) {
    // A null terminal data tag leaves nothing to fill.
    if (terminalData == nullptr) return;
    fillDateTime(
        clock, [terminalData](std::uint32_t name) { return terminalData->IsPresent(tn(name)); },
        [terminalData](std::uint32_t name, const Bytes& value) { terminalData->Add(Tag::Create(tn(name), value)); });
}

}  // namespace kernel_common

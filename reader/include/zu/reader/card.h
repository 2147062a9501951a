#pragma once
// The card handle that waiting for a card returns: the card identifier, the
// card type byte and whether the card holds the special application.

#include <zu/journal/file_journal.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Visible wherever it is used: hosts of the client library need the card's
// type information too.
#define ZU_READER_CARD_EXPORT __attribute__((visibility("default")))

namespace zu {
namespace reader {

// Defined here in full: the client library and the card-reader library both
// hand out cards, and with no function of its own out of line the class's
// vtable and type information are one mergeable definition in every library
// and program, not a copy per library.
class ZU_READER_CARD_EXPORT Card {
public:
    Card(std::vector<std::uint8_t> id, std::uint8_t type, bool qdl)
        : cardId(std::move(id)), cardType(type), qdlApplication(qdl) {}
    virtual ~Card() = default;

    // 0 for a plain card; the profiling card reads the steady clock.
    virtual std::int64_t now() const { return 0; }
    // Does nothing for a plain card.
    virtual void logTimes() {}

    // (event text, time in ms) pairs filled by whoever holds the card.
    std::vector<std::pair<std::string, std::int64_t>> timings;
    // The card identifier, or the special application's data.
    std::vector<std::uint8_t> cardId;
    std::uint8_t cardType;
    bool qdlApplication;
};

// Made by the card-reader library only.
class ZU_READER_CARD_EXPORT ProfilingCard : public Card {
public:
    ProfilingCard(std::vector<std::uint8_t> cardId, std::uint8_t cardType, bool qdlApplication,
                  zu::FileJournalPtr journal);

    std::int64_t now() const override;
    // Writes the timings to the journal, then empties them.
    void logTimes() override;

    zu::FileJournalPtr journal;
};

namespace utils {
namespace profiling {

// One "event" line per entry, a "diff time" line after each entry whose
// predecessor's time is not 0, and a closing "total time" line.
ZU_READER_CARD_EXPORT void logTimes(const std::vector<std::pair<std::string, std::int64_t>>& timings,
                                    zu::FileJournalPtr journal);

}  // namespace profiling
}  // namespace utils
}  // namespace reader
}  // namespace zu

// Temporary stand-in for the card handle until the client branch adds it.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
namespace zu {
namespace reader {
class Card {
public:
    Card(std::vector<std::uint8_t> id, std::uint8_t type, bool qdl) : cardId(std::move(id)), cardType(type), qdlApplication(qdl) {}
    virtual ~Card() = default;
    virtual std::int64_t now() const { return 0; }
    virtual void logTimes() {}
    std::vector<std::pair<std::string, std::int64_t>> timings;
    std::vector<std::uint8_t> cardId;
    std::uint8_t cardType;
    bool qdlApplication;
};
}  // namespace reader
}  // namespace zu

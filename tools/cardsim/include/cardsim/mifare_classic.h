#pragma once
// MIFARE Classic 1K: 16 sectors of 4 blocks, the last block of each sector
// holding key A, the access bits and key B. Authentication is per sector with
// either key; value blocks use the standard format (value, inverted value,
// value, then the address byte four times, alternately inverted).
#include <array>
#include <cstdint>

#include "cardsim/card.h"
#include "zu_cardsim_export.h"

namespace cardsim {

class ZU_CARDSIM_EXPORT MifareClassic : public Card {
public:
    static constexpr int kBlocks = 64;
    // Results of the operations (0 is success).
    static constexpr int kAuthFailed = -1;
    static constexpr int kBadArgument = -2;
    static constexpr int kNotAuthenticated = -3;
    static constexpr int kNotValueBlock = -4;
    static constexpr int kOverflow = -5;

    // A card in transport state: every key FFFFFFFFFFFF, access bits FF0780.
    explicit MifareClassic(Bytes uid);

    Bytes uid() const override { return uid_; }
    std::uint8_t sak() const override { return 0x08; }
    bool isoDep() const override { return false; }
    void reset() override { authSector_ = -1; }
    MifareClassic* mifare() override { return this; }

    int authenticate(int block, char keyLetter, const std::uint8_t* key, const std::uint8_t* uid, std::size_t uidLength);
    int readBlock(int block, std::uint8_t* out16);
    int writeBlock(int block, const std::uint8_t* in16);
    // '-' decrement, '+' increment; the result goes to transferBlock.
    int operate(char operation, int block, std::int32_t value, int transferBlock);
    int restoreTransfer(int source, int destination);

    // Personalisation, bypassing keys.
    void setBlock(int block, const std::array<std::uint8_t, 16>& data);
    std::array<std::uint8_t, 16> block(int block) const;
    void setKeys(int sector, const Bytes& keyA, const Bytes& keyB);
    static std::array<std::uint8_t, 16> valueBlock(std::int32_t value, std::uint8_t address);
    static bool decodeValue(const std::array<std::uint8_t, 16>& block, std::int32_t& value);

private:
    bool accessible(int block) const;
    Bytes uid_;
    std::array<std::array<std::uint8_t, 16>, kBlocks> blocks_{};
    int authSector_ = -1;
};

}  // namespace cardsim

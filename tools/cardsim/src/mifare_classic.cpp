/*
 * Simulates a MIFARE Classic card whose 16-byte blocks form sectors of four. The last block of
 * each sector is a trailer holding key A in bytes 0–5 and key B in bytes 10–15. authenticate picks
 * one sector, and readBlock, writeBlock, operate and restoreTransfer then work only inside it. Any
 * later authenticate call, even a failed one, drops that sector. operate and restoreTransfer act
 * on value blocks, which valueBlock encodes and decodeValue checks.
 */
#include "cardsim/mifare_classic.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace cardsim {

Card::~Card() = default;

// The base card answers every APDU with 6D 00 unless a subclass overrides apdu.
Bytes Card::apdu(const Bytes&) { return {0x6D, 0x00}; }

namespace {
// Blocks 3, 7, 11 and so on are trailers.
bool isTrailer(int block) { return block % 4 == 3; }
}  // namespace

MifareClassic::MifareClassic(Bytes uid) : uid_(std::move(uid)) {
    // Every sector starts with both keys set to six FF bytes.
    for (int s = 0; s < 16; ++s) setKeys(s, Bytes(6, 0xFF), Bytes(6, 0xFF));
    // Manufacturer block: identifier, check byte, SAK, ATQA.
    auto& b0 = blocks_[0];
    std::uint8_t bcc = 0;
    // At most 10 identifier bytes are copied, and their XOR accumulates as the check byte. For
    // example, 01 02 03 04 gives 04.
    for (std::size_t i = 0; i < uid_.size() && i < 10; ++i) {
        b0[i] = uid_[i];
        bcc ^= uid_[i];
    }
    // Only a 4-byte identifier gets the check byte, SAK and ATQA written at bytes 4–6.
    if (uid_.size() == 4) {
        b0[4] = bcc;
        b0[5] = 0x08;
        b0[6] = 0x04;
    }
}

void MifareClassic::setKeys(int sector, const Bytes& keyA, const Bytes& keyB) {
    // A bad sector or a key not 6 bytes long is silently ignored, leaving the trailer unchanged.
    if (sector < 0 || sector > 15 || keyA.size() != 6 || keyB.size() != 6) return;
    auto& t = blocks_[sector * 4 + 3];
    std::copy(keyA.begin(), keyA.end(), t.begin());
    // Bytes 6–9 are reset to fixed values on every call, replacing whatever a trailer write had
    // put there.
    t[6] = 0xFF;
    t[7] = 0x07;
    t[8] = 0x80;
    t[9] = 0x69;
    std::copy(keyB.begin(), keyB.end(), t.begin() + 10);
}

void MifareClassic::setBlock(int block, const std::array<std::uint8_t, 16>& data) {
    if (block >= 0 && block < kBlocks) blocks_[block] = data;
}

std::array<std::uint8_t, 16> MifareClassic::block(int block) const {
    // An out-of-range block reads as all zeros instead of failing.
    return block >= 0 && block < kBlocks ? blocks_[block] : std::array<std::uint8_t, 16>{};
}

bool MifareClassic::accessible(int block) const { return block >= 0 && block < kBlocks && block / 4 == authSector_; }

int MifareClassic::authenticate(int block, char keyLetter, const std::uint8_t* key, const std::uint8_t* uid,
                                std::size_t uidLength) {
    // Cleared first so that any failure, including a bad argument, drops the previous
    // authentication.
    authSector_ = -1;
    if (block < 0 || block >= kBlocks || key == nullptr || (keyLetter != 'A' && keyLetter != 'B')) return kBadArgument;
    // The reader computes the cipher from the identifier: a wrong one fails
    // like a wrong key.
    if (uid == nullptr || uidLength != uid_.size() || !std::equal(uid_.begin(), uid_.end(), uid)) return kAuthFailed;
    // This is the trailer of the block's sector. For example, block 9 maps to (9/4)*4+3 = 11.
    const auto& t = blocks_[(block / 4) * 4 + 3];
    const std::uint8_t* stored = keyLetter == 'A' ? t.data() : t.data() + 10;
    // Keys are compared with the trailer as it currently stands, so writing a trailer changes the
    // keys.
    if (std::memcmp(stored, key, 6) != 0) return kAuthFailed;
    authSector_ = block / 4;
    return 0;
}

int MifareClassic::readBlock(int block, std::uint8_t* out16) {
    if (out16 == nullptr || block < 0 || block >= kBlocks) return kBadArgument;
    if (!accessible(block)) return kNotAuthenticated;
    std::memcpy(out16, blocks_[block].data(), 16);
    // Only key A is blanked, while key B in bytes 10–15 is returned as stored.
    if (isTrailer(block)) std::memset(out16, 0, 6);  // key A never reads back
    return 0;
}

int MifareClassic::writeBlock(int block, const std::uint8_t* in16) {
    // Trailers stay writable here, and writing one replaces both keys.
    if (in16 == nullptr || block <= 0 || block >= kBlocks) return kBadArgument;  // block 0 is read-only
    if (!accessible(block)) return kNotAuthenticated;
    std::memcpy(blocks_[block].data(), in16, 16);
    return 0;
}

// The value is stored little-endian three times, the middle copy inverted, and the address
// alternates with its complement. For example, value 1 at address 5 gives 01 00 00 00 FE FF FF FF
// 01 00 00 00 05 FA 05 FA.
std::array<std::uint8_t, 16> MifareClassic::valueBlock(std::int32_t value, std::uint8_t address) {
    std::array<std::uint8_t, 16> b{};
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
        b[i] = byte;
        b[4 + i] = static_cast<std::uint8_t>(~byte);
        b[8 + i] = byte;
    }
    b[12] = address;
    b[13] = static_cast<std::uint8_t>(~address);
    b[14] = address;
    b[15] = static_cast<std::uint8_t>(~address);
    return b;
}

bool MifareClassic::decodeValue(const std::array<std::uint8_t, 16>& b, std::int32_t& value) {
    for (int i = 0; i < 4; ++i) {
        // Each value byte must equal its third copy and the complement of its second copy.
        if (b[i] != b[8 + i] || b[i] != static_cast<std::uint8_t>(~b[4 + i])) return false;
    }
    if (b[12] != b[14] || b[13] != b[15] || b[12] != static_cast<std::uint8_t>(~b[13])) return false;
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b[i];
    value = static_cast<std::int32_t>(v);
    return true;
}

int MifareClassic::operate(char operation, int block, std::int32_t value, int transferBlock) {
    // Both blocks must be non-zero, non-trailer data blocks, and value must be non-negative,
    // because the operation character alone sets the direction.
    if (block <= 0 || block >= kBlocks || isTrailer(block) || transferBlock <= 0 || transferBlock >= kBlocks ||
        isTrailer(transferBlock) || value < 0 || (operation != '-' && operation != '+'))
        return kBadArgument;
    if (!accessible(block) || !accessible(transferBlock)) return kNotAuthenticated;
    std::int32_t current = 0;
    if (!decodeValue(blocks_[block], current)) return kNotValueBlock;
    // Computing in 64 bits makes overflow detectable. For example, 2147483647 plus 1 returns
    // kOverflow and nothing is written.
    const std::int64_t next = operation == '-' ? std::int64_t{current} - value : std::int64_t{current} + value;
    if (next < std::numeric_limits<std::int32_t>::min() || next > std::numeric_limits<std::int32_t>::max())
        return kOverflow;
    // The result goes to transferBlock with the source's address byte, and the source block stays
    // unchanged.
    blocks_[transferBlock] = valueBlock(static_cast<std::int32_t>(next), blocks_[block][12]);
    return 0;
}

int MifareClassic::restoreTransfer(int source, int destination) {
    if (source <= 0 || source >= kBlocks || isTrailer(source) || destination <= 0 || destination >= kBlocks ||
        isTrailer(destination))
        return kBadArgument;
    if (!accessible(source) || !accessible(destination)) return kNotAuthenticated;
    std::int32_t current = 0;
    if (!decodeValue(blocks_[source], current)) return kNotValueBlock;
    // The whole 16 bytes are copied. Decoding only checks that the source is a valid value block.
    blocks_[destination] = blocks_[source];
    return 0;
}

}  // namespace cardsim

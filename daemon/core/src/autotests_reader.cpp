/*
 * Stands in for a contactless reader by reading a JSON card dump from disk. waitCard polls until
 * the file exists, and loadCard parses it into 64-byte MIFARE sectors keyed by sector number,
 * keeping the whole tree for the EMV answer. The MIFARE calls find a 16-byte slice from a block
 * number (sector = block >> 2, slot = block & 3) and act only on sectors_, so they need a prior
 * successful load. Each loadCard clears the sectors; makeMpsTransaction builds its TLV reply from
 * the last parsed tree.
 */
#include "autotests_reader.h"

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/json_parser.hpp>

#include <zu/durable_file.h>
#include <zu/reader/card.h>

namespace pt = boost::property_tree;

namespace zu {
namespace tq {
// The file name the one-argument constructor uses by default.
const char* const kTestDumpFileName = "testdump.json";
}  // namespace tq
}  // namespace zu

namespace reader {

namespace {

// Reads two digits per byte, in either case, so "1A" gives 1*16+10 = 26; an empty string gives no
// bytes, and an odd length or a non-hex character throws invalid_argument.
std::vector<std::uint8_t> decodeHex(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hexadecimal digits");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (std::size_t j = 0; j < 2; ++j) {
            const char c = text[i + j];
            int digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else throw std::invalid_argument("not a hexadecimal digit");
            value = value * 16 + digit;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

// Little-endian: the bytes 01 02 00 00 give 0x0201 = 513.
std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void writeLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A value block holds the value at offset 0, its bitwise inverse at 4 and the value again at 8.
// value is only assigned when all three agree.
bool readValue(const std::uint8_t* block, std::uint32_t& value) {
    const std::uint32_t v = readLe32(block);
    if (readLe32(block + 8) != v || readLe32(block + 4) != ~v) return false;
    value = v;
    return true;
}

}  // namespace

// The default pause sleeps in real time; tests pass their own through the second constructor.
AutotestsReader::AutotestsReader(std::string fileName)
    : AutotestsReader(std::move(fileName), [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }) {}

AutotestsReader::AutotestsReader(std::string fileName, Pause pause)
    : fileName_(std::move(fileName)), pause_(std::move(pause)) {}

// Only sectors loaded from the dump (or made by mifBackup) exist; block 9, say, maps to sector 2.
// The pointer stays valid until the next loadCard clears the map.
AutotestsReader::Sector* AutotestsReader::sectorOf(std::uint32_t block) {
    const auto it = sectors_.find(static_cast<std::uint8_t>((block >> 2) & 0xFF));
    return it == sectors_.end() ? nullptr : &it->second;
}

std::pair<std::int32_t, AbstractReader::CardPtr> AutotestsReader::waitCard(std::uint32_t timeoutMs, FieldHolder,
                                                                            bool) {
    // The budget drops by 10 per pause, whatever time really passed. For timeoutMs 25 there are
    // three looks and three pauses before giving up (15, 5, -5). A filesystem error counts as
    // absence.
    std::int64_t remaining = timeoutMs;
    boost::system::error_code ec;
    while (!boost::filesystem::exists(fileName_, ec)) {
        pause_(std::chrono::milliseconds(10));
        remaining -= 10;
        if (remaining <= 0) return {0, CardPtr()};
    }
    return loadCard();
}

std::pair<std::int32_t, AbstractReader::CardPtr> AutotestsReader::loadCard() {
    // Cleared first, so a failed load never leaves the previous card's sectors behind.
    sectors_.clear();
    try {
        // Through the stored files' loader: a FIFO or a device is refused at
        // once instead of holding the serving thread until a writer comes.
        std::string text;
        zu::FileToLoad file(fileName_);
        if (!file.readRest(text)) return {0, CardPtr()};
        std::istringstream in(text);
        pt::ptree data;
        pt::read_json(in, data);
        testData_ = data;
        // Only the presence of METHOD is checked; a missing key throws and the load fails.
        data.get<std::string>("METHOD");
        const std::string sak = data.get<std::string>("SAK");
        if (sak.size() < 2) throw std::invalid_argument("SAK too short");
        // The card type is the first byte of the SAK text.
        const std::uint8_t cardType = decodeHex(sak.substr(0, 2)).at(0);
        const std::vector<std::uint8_t> uid = decodeHex(data.get<std::string>("UID"));
        for (const auto& element : data.get_child("DUMP")) {
            const unsigned sector = element.second.get<unsigned>("SECTOR");
            // One out-of-range sector rejects the whole card.
            if (sector > 15) return {0, CardPtr()};
            const std::string text = element.second.get<std::string>("DATA");
            // 128 hex digits are 64 bytes, one Sector, so the copy below cannot overrun. Shorter
            // data fills the start and leaves the rest zero. A repeated SECTOR reuses the existing
            // entry and overwrites its leading bytes.
            if (text.size() > 128) return {0, CardPtr()};
            const std::vector<std::uint8_t> bytes = decodeHex(text);
            auto inserted = sectors_.emplace(static_cast<std::uint8_t>(sector), Sector{});
            // Empty data has no buffer to copy from.
            if (!bytes.empty()) std::memcpy(inserted.first->second.data(), bytes.data(), bytes.size());
        }
        return {1, boost::make_shared<zu::reader::Card>(uid, cardType, false)};
    } catch (const std::exception&) {
        return {0, CardPtr()};
    }
}

// Key A (0x60) is compared at offset 48 and any other type at 58, inside the sector's last block.
// The result is not remembered, and reads and writes never check it.
std::int32_t AutotestsReader::mifAuth(std::uint32_t block, zuMifareKeyTypes keyType, Key& key) {
    const Sector* sector = sectorOf(block);
    if (!sector) return 0;
    const std::uint8_t* stored = sector->data() + (keyType == 0x60 ? 48 : 58);
    return std::memcmp(stored, key.data(), key.size()) == 0 ? 1 : 0;
}

// Block 5 reads sector 1, bytes 16 to 31.
std::pair<std::int32_t, AbstractReader::Block> AutotestsReader::mifReadBlock(std::uint32_t block) {
    Block data{};
    const Sector* sector = sectorOf(block);
    if (!sector) return {0, data};
    std::memcpy(data.data(), sector->data() + (block & 3) * 16, 16);
    return {1, data};
}

std::int32_t AutotestsReader::mifWriteBlock(std::uint32_t block, Block& data) {
    Sector* sector = sectorOf(block);
    if (!sector) return 0;
    std::memcpy(sector->data() + (block & 3) * 16, data.data(), 16);
    return 1;
}

// The subtraction wraps: 5 minus 7 stores 0xFFFFFFFE. Bytes 12 to 15 of the block are left as they
// were.
std::int32_t AutotestsReader::mifDebit(std::uint32_t block, std::uint32_t value) {
    Sector* sector = sectorOf(block);
    if (!sector) return 0;
    std::uint8_t* p = sector->data() + (block & 3) * 16;
    std::uint32_t current = 0;
    if (!readValue(p, current)) return 0;
    const std::uint32_t next = current - value;
    writeLe32(p, next);
    writeLe32(p + 4, ~next);
    writeLe32(p + 8, next);
    return 1;
}

// The source must hold a valid value block. The destination sector is created zero-filled if
// absent, and all 16 bytes are copied.
std::int32_t AutotestsReader::mifBackup(std::uint32_t sourceBlock, std::uint32_t destinationBlock) {
    const Sector* source = sectorOf(sourceBlock);
    if (!source) return 0;
    std::uint8_t copy[16];
    std::memcpy(copy, source->data() + (sourceBlock & 3) * 16, 16);
    std::uint32_t value = 0;
    if (!readValue(copy, value)) return 0;
    auto target = sectors_.emplace(static_cast<std::uint8_t>((destinationBlock >> 2) & 0xFF), Sector{});
    std::memcpy(target.first->second.data() + (destinationBlock & 3) * 16, copy, 16);
    return 1;
}

std::int32_t AutotestsReader::mpsInit(boost::string_view) { return 1; }

std::tuple<std::int32_t, std::int32_t, std::vector<std::uint8_t>> AutotestsReader::makeMpsTransaction(
    const std::vector<std::uint8_t>&) {
    // Stays 106 when there is no parsed dump or EMV_STATUS is missing, because the throw comes
    // before the assignment.
    std::int32_t emvStatus = 106;
    try {
        if (!testData_) throw std::runtime_error("no test data");
        emvStatus = testData_->get<std::int32_t>("EMV_STATUS");
        std::vector<std::uint8_t> tlv;
        for (const auto& element : testData_->get_child("EMV_TAGS")) {
            const std::vector<std::uint8_t> tag = decodeHex(element.second.get<std::string>("TAG"));
            const std::string valueText = element.second.get<std::string>("VALUE");
            const std::vector<std::uint8_t> value = decodeHex(valueText);
            // The length uses the BER forms. Under 128 it is one byte; 200 is written 81 C8, and
            // 300 is written 82 01 2C.
            const std::uint32_t length = static_cast<std::uint32_t>(valueText.size() / 2) % 65536;
            tlv.insert(tlv.end(), tag.begin(), tag.end());
            if (length < 128) {
                tlv.push_back(static_cast<std::uint8_t>(length));
            } else if (length < 256) {
                tlv.push_back(0x81);
                tlv.push_back(static_cast<std::uint8_t>(length));
            } else {
                tlv.push_back(0x82);
                tlv.push_back(static_cast<std::uint8_t>(length >> 8));
                tlv.push_back(static_cast<std::uint8_t>(length));
            }
            tlv.insert(tlv.end(), value.begin(), value.end());
        }
        return std::make_tuple(1, emvStatus, std::move(tlv));
    } catch (const std::exception&) {
        return std::make_tuple(0, emvStatus, std::vector<std::uint8_t>());
    }
}

// Always fails with an empty reply.
std::pair<std::int32_t, std::vector<std::uint8_t>> AutotestsReader::exchangeApdu(const std::vector<std::uint8_t>&) {
    return {0, {}};
}

}  // namespace reader

#include <gtest/gtest.h>

#include <cstring>

#include "card_sim.h"
#include "t1_engine.h"

using namespace bkr_emvl1_ct;

TEST(T1Edc, CrcMatchesItsCheckValue) {
    const char* check = "123456789";
    const auto* p = reinterpret_cast<const std::uint8_t*>(check);
    EXPECT_EQ(t1_crc(p, 9), 0x6F91);
    EXPECT_EQ(cardsim::crc16(cardsim::bytes(p, p + 9)), 0x6F91);  // the simulator's own bitwise CRC
    EXPECT_EQ(t1_crc(p, 0), 0xFFFF);
}

TEST(T1Edc, LrcIsTheXorOfTheBlock) {
    const cardsim::bytes b = cardsim::hex("00 C1 01 FE");
    EXPECT_EQ(t1_lrc(b.data(), b.size()), 0x3E);
    EXPECT_EQ(cardsim::block(0xC1, cardsim::hex("FE")), cardsim::hex("00 C1 01 FE 3E"));
}

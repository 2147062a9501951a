#pragma once

#include <string>
#include <vector>

#include <zu/tq/abstract_sam.h>

namespace zu {
namespace tq {

// A virtual SAM for the automatic test rig: VERIFY, READ BINARY of its
// identifier, and one-block two-key triple-DES encipher/decipher under a
// fixed test key. Made only when both test variables are set.
class AutotestsSAM : public AbstractSAM {
public:
    AutotestsSAM();
    // For tests of the decoding failure.
    explicit AutotestsSAM(std::string keyHex);

    int samOpen(int slot) override;
    void samClose(int) override {}
    int samWriteRead(int slot, const std::vector<std::uint8_t>& command,
                     std::vector<std::uint8_t>& answer) override;
    int samGetCardSlotCount() override { return 1; }

    static const char* const kTestKeyHex;

private:
    std::string keyHex_;
    std::vector<std::uint8_t> key_;
    std::string identifier_;
};

}  // namespace tq
}  // namespace zu

#pragma once
// A simulated card as the field sees it.
#include <cstdint>

#include "cardsim/bytes.h"
#include "zu_cardsim_export.h"

namespace cardsim {

class MifareClassic;

class ZU_CARDSIM_EXPORT Card {
public:
    virtual ~Card();
    virtual Bytes uid() const = 0;
    virtual std::uint8_t sak() const = 0;
    // True for a card that speaks ISO 14443-4 (takes APDUs).
    virtual bool isoDep() const { return (sak() & 0x20) != 0; }
    // One command APDU in, one response APDU (data and SW1 SW2) out.
    virtual Bytes apdu(const Bytes& command);
    // The card lost power or was activated again: session state is gone,
    // persistent state (counters, written data) stays.
    virtual void reset() {}
    virtual MifareClassic* mifare() { return nullptr; }
    // A card whose identifier the reader cannot read (random or missing).
    bool hidesUid() const { return hidesUid_; }
    void setHidesUid(bool hide) { hidesUid_ = hide; }

private:
    bool hidesUid_ = false;
};

}  // namespace cardsim

#pragma once
// A scenario file: the cards in the field and the scripted behaviour of the
// level-1 interface (see tools/cardsim/README.md for the format).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cardsim/card.h"
#include "cardsim/emv_profile.h"
#include "cardsim/field.h"
#include "zu_cardsim_export.h"

namespace cardsim {

struct ScenarioFault {
    unsigned at = 1;
    Fault fault;
};

struct Scenario {
    std::vector<std::shared_ptr<Card>> cards;
    std::vector<int> probeScript, mifareProbeScript;
    unsigned commandDelayUs = 0;
    std::map<std::uint8_t, unsigned> insDelayUs;  // by instruction byte
    int probeIntervalMs = 20;
    std::vector<ScenarioFault> faults;
    unsigned tearAt = 0;
    int tearAtIns = -1;
    unsigned tornReturnsAfterProbes = 0;
    unsigned removeAfterProbes = 0;
    bool stopWaitsForRemoval = false;
};

// Throws ProfileError on any fault in the document or in a file it names.
ZU_CARDSIM_EXPORT Scenario loadScenario(const std::string& json, const std::string& baseDir, const FileSource& files);
ZU_CARDSIM_EXPORT Scenario loadScenarioFile(const std::string& path);
// Puts the scenario into a fresh field.
ZU_CARDSIM_EXPORT void applyScenario(Field& field, const Scenario& scenario);

}  // namespace cardsim

#pragma once
// Test control of the simulated contactless interface: the field behind the
// level-1 functions, where tests put cards, script results and read events.
#include <string>

#include "bkr_contactless_l1_export.h"
#include "cardsim/field.h"

namespace bkr {

// The process-wide field the level-1 functions work on.
BKR_CONTACTLESS_L1_EXPORT cardsim::Field& contactlessField();

// Environment variables read by the interface on first use:
//   BKR_CONTACTLESS_SCENARIO   a scenario file to load into the field
//   BKR_CONTACTLESS_EVENT_LOG  a file that receives the event log as text
constexpr const char* kScenarioVariable = "BKR_CONTACTLESS_SCENARIO";
constexpr const char* kEventLogVariable = "BKR_CONTACTLESS_EVENT_LOG";

// (Re)loads the field from the environment. Returns false, with the reason
// in `error`, when the scenario cannot be loaded; the field is then empty.
BKR_CONTACTLESS_L1_EXPORT bool loadScenarioFromEnvironment(std::string* error = nullptr);

}  // namespace bkr

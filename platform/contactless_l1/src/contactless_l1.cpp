// The contactless level-1 interface over the simulated field.
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <mutex>

#include "bkr_contactless_l1.h"
#include "bkr_contactless_l1_control.h"
#include "cardsim/scenario.h"

namespace bkr {

namespace detail {
// Set while the last scenario load has failed; contactless_open reports CONTACTLESS_ERR_INIT as
// long as it stays true. It is atomic so a reload and an open on different threads do not race on
// it.
std::atomic<bool> scenarioBroken{false};

// One field per process, built on the first call. It skips the scenario load, so
// loadScenarioFromEnvironment can use it from inside the call_once in field() without entering
// that call_once again.
cardsim::Field& rawField() {
    static cardsim::Field field;
    return field;
}

// The first use loads the scenario, so a daemon started with the variable
// set finds its cards without any code of its own.
cardsim::Field& field() {
    static std::once_flag once;
    // Only the first caller loads, even when several threads arrive together; later reloads go
    // through loadScenarioFromEnvironment directly. A failure is only printed: the field stays
    // empty and scenarioBroken stays set.
    std::call_once(once, [] {
        std::string error;
        if (!loadScenarioFromEnvironment(&error)) std::fprintf(stderr, "contactless scenario: %s\n", error.c_str());
    });
    return rawField();
}

// Nothing may escape through the C interface.
template <typename F>
int guarded(F&& f) {
    try {
        return f();
    } catch (...) {
        // Any exception becomes the code the header gives for a level-1 fault, so the caller sees
        // a failed call instead of an exception crossing the C boundary.
        return CONTACTLESS_ERR_COLLISION;
    }
}
}  // namespace detail
using detail::field;
using detail::rawField;
using detail::scenarioBroken;

// Goes through field(), so a test that touches the field first also triggers the environment load.
cardsim::Field& contactlessField() { return field(); }

bool loadScenarioFromEnvironment(std::string* error) {
    auto& f = rawField();
    const char* log = std::getenv(kEventLogVariable);
    const char* path = std::getenv(kScenarioVariable);
    // Cleared before the attempt, so a successful reload undoes an earlier failure.
    scenarioBroken = false;
    try {
        // With the variable unset or empty, no scenario is applied and the field keeps what it
        // holds.
        if (path != nullptr && *path != '\0') cardsim::applyScenario(f, cardsim::loadScenarioFile(path));
        f.setEventLogFile(log != nullptr ? log : "");
        return true;
    } catch (const std::exception& e) {
        // Emptied so that a partly applied scenario leaves no cards behind, as the control header
        // promises.
        f.resetAll();
        f.setEventLogFile(log != nullptr ? log : "");
        scenarioBroken = true;
        if (error != nullptr) *error = e.what();
        return false;
    }
}

}  // namespace bkr

using bkr::detail::field;
using bkr::detail::guarded;

extern "C" {

int contactless_open(void) {
    return guarded([] {
        const int r = field().open();
        // The field's open still runs, so scripted results and events happen; only its result is
        // overridden while the scenario is broken.
        return bkr::detail::scenarioBroken ? CONTACTLESS_ERR_INIT : r;
    });
}
int contactless_close(void) { return guarded([] { return field().close(); }); }
int contactless_start(void) { return guarded([] { return field().start(); }); }
int contactless_stop(int timeout_ms) { return guarded([&] { return field().stop(timeout_ms); }); }
int contactless_probe(void) { return guarded([] { return field().probe(); }); }
int contactless_poweron(void) { return guarded([] { return field().powerOn(); }); }
int contactless_poweroff(void) { return guarded([] { return field().powerOff(); }); }

int contactless_apdu(const uint8_t* command, uint32_t command_length, uint8_t* answer, uint32_t* answer_length) {
    return guarded([&] { return field().apdu(command, command_length, answer, answer_length); });
}

int contactless_beep(bool pay) { return guarded([&] { return field().beep(pay); }); }
int contactless_setled(int leds) { return guarded([&] { return field().setLed(leds); }); }
int contactless_set_log_level(uint8_t level) { return guarded([&] { return field().setLogLevel(level); }); }
int contactless_mifare_sam_disable(void) { return guarded([] { return field().samDisable(); }); }
int contactless_mifare_probe(uint8_t* record) { return guarded([&] { return field().mifareProbe(record, false); }); }
int contactless_mifare_reprobe(uint8_t* record) { return guarded([&] { return field().mifareProbe(record, true); }); }

int contactless_mifare_auth_key(int block, char key_letter, const uint8_t* key, const uint8_t* uid, uint8_t uid_length) {
    return guarded([&] { return field().mifareAuth(block, key_letter, key, uid, uid_length); });
}
int contactless_mifare_read_block(int block, uint8_t* data16) {
    return guarded([&] { return field().mifareRead(block, data16); });
}
int contactless_mifare_write_block(int block, const uint8_t* data16) {
    return guarded([&] { return field().mifareWrite(block, data16); });
}
int contactless_mifare_operate(char operation, int block, int32_t value, int transfer_block) {
    return guarded([&] { return field().mifareOperate(operation, block, value, transfer_block); });
}
int contactless_mifare_restore_transfer(int source, int destination) {
    return guarded([&] { return field().mifareRestoreTransfer(source, destination); });
}

}  // extern "C"

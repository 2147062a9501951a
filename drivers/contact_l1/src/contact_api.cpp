// The plain functions: each one forwards to the backend and catches every
// exception at this boundary.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "bkr/contact_l1.h"
#include "bkr_scr.h"
#include "wrappers.h"

namespace bkr_emvl1_ct {
namespace sys {
namespace hardware {

// Builds one backend for the whole process on the first call, using the environment as it is then,
// so later changes to the variables are not seen. The static is initialised once even if first
// calls run concurrently.
abstract& device() {
    static bkr::bkr_scr scr(board_settings::from_environment());
    return scr;
}

}  // namespace hardware
}  // namespace sys

// Presence maps to 0 and absence to -9. An exception, such as a failed GPIO read, becomes -8 like
// in the other wrappers.
int probe_scr(abstract& backend, std::uint8_t slot) {
    try {
        return backend.probe_scr(slot) ? 0 : -9;
    } catch (...) {
        return -8;
    }
}

int open_scr(abstract& backend, std::uint8_t slot) {
    try {
        return backend.open_scr(slot);
    } catch (...) {
        return -8;
    }
}

int close_scr(abstract& backend, std::uint8_t slot) {
    try {
        return backend.close_scr(slot);
    } catch (...) {
        return -8;  // the lines may be left as they were: not a success
    }
}

int start_scr(abstract& backend, std::uint8_t slot) {
    try {
        return backend.start_scr(slot);
    } catch (...) {
        return -8;
    }
}

int stop_scr(abstract& backend, std::uint8_t slot) {
    try {
        return backend.stop_scr(slot);
    } catch (...) {
        return -8;  // the lines may be left as they were: not a success
    }
}

int apdu(abstract& backend, std::uint8_t slot, const std::uint8_t* command, int length, std::uint8_t* response,
         int* response_length) {
    try {
        return backend.apdu(slot, command, length, response, response_length);
    } catch (...) {
        return -8;
    }
}

int get_atr(abstract& backend, std::uint8_t slot, std::uint8_t* buffer, int* length) {
    try {
        return backend.get_atr(slot, buffer, length);
    } catch (...) {
        return -8;
    }
}

namespace {

// Callers check is_sam_valid first, so only 1 or 2 reach this cast.
std::uint8_t sam(int slot) { return static_cast<std::uint8_t>(slot); }

}  // namespace

// Tries to raise the priority to -20 and ignores the result. It then sleeps five times at each of
// 1, 2, 4 ms and so on up to 512 ms, about 5.1 s in all. Finally it restores the priority read at
// the start and returns that call's 0 or -1.
int test() {
    errno = 0;
    const int old = ::getpriority(PRIO_PROCESS, 0);
    ::setpriority(PRIO_PROCESS, 0, -20);
    for (int pass = 0; pass < 10; ++pass) {
        const long us = 1000L << pass;
        for (int i = 0; i < 5; ++i) std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    return ::setpriority(PRIO_PROCESS, 0, old);
}

}  // namespace bkr_emvl1_ct

int contact_getversion() { return 0x000B0001; }

// Slot 0 is the card slot and is reached only through the contact_ functions.
bool is_sam_valid(int slot) { return slot == 1 || slot == 2; }

namespace {

// Every exported function goes through this one backend, so the card slot and both SAMs share one
// board and one set of slot records.
bkr_emvl1_ct::abstract& dev() { return bkr_emvl1_ct::sys::hardware::device(); }

}  // namespace

extern "C" {

// The contact_ functions always address slot 0.
int contact_open() { return bkr_emvl1_ct::open_scr(dev(), 0); }
int contact_close() { return bkr_emvl1_ct::close_scr(dev(), 0); }
int contact_start() { return bkr_emvl1_ct::start_scr(dev(), 0); }
int contact_stop() { return bkr_emvl1_ct::stop_scr(dev(), 0); }
int contact_probe() { return bkr_emvl1_ct::probe_scr(dev(), 0); }
int contact_apdu(const std::uint8_t* command, int length, std::uint8_t* response, int* response_length) {
    return bkr_emvl1_ct::apdu(dev(), 0, command, length, response, response_length);
}
int contact_get_atr(std::uint8_t* buffer, int* length) { return bkr_emvl1_ct::get_atr(dev(), 0, buffer, length); }

// An invalid slot returns -8 before dev() is called, so the backend is never built for it.
int sam_open(int slot) { return is_sam_valid(slot) ? bkr_emvl1_ct::open_scr(dev(), bkr_emvl1_ct::sam(slot)) : -8; }
int sam_close(int slot) { return is_sam_valid(slot) ? bkr_emvl1_ct::close_scr(dev(), bkr_emvl1_ct::sam(slot)) : -8; }
int sam_start(int slot) { return is_sam_valid(slot) ? bkr_emvl1_ct::start_scr(dev(), bkr_emvl1_ct::sam(slot)) : -8; }
int sam_stop(int slot) { return is_sam_valid(slot) ? bkr_emvl1_ct::stop_scr(dev(), bkr_emvl1_ct::sam(slot)) : -8; }
int sam_apdu(int slot, const std::uint8_t* command, int length, std::uint8_t* response, int* response_length) {
    return is_sam_valid(slot) ? bkr_emvl1_ct::apdu(dev(), bkr_emvl1_ct::sam(slot), command, length, response, response_length)
                              : -8;
}
int sam_get_atr(int slot, std::uint8_t* buffer, int* length) {
    return is_sam_valid(slot) ? bkr_emvl1_ct::get_atr(dev(), bkr_emvl1_ct::sam(slot), buffer, length) : -8;
}

}  // extern "C"

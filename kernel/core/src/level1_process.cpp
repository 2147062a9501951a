/*
 * ProcessP, for contactless, and ProcessContactP, for contact, answer a CA signal by passing its
 * bytes to the apdu callback of contactless_api or contact_api. They send back to the signal's
 * source an RA holding the response, or an L1RSP carrying an error code. ProcessP also switches
 * the field off and on when asked. ProcessD passes a UIRD, as TLV, to terminal_api.message. The
 * API tables start zeroed, so each callback stays null until set, and each process checks its
 * callback before calling it.
 */
#include "kernel_core/level1_process.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <climits>

#include "kernel_core/apdu.h"
#include "kernel_core/crypto.h"
#include "kernel_core/logging.h"

_L1_API contact_api = {};
_L1_API contactless_api = {};
_TERMINAL_API terminal_api = {};
_L1_API2 contact_api2 = {};
_L1_API2 contactless_api2 = {};
_TERMINAL_API2 terminal_api2 = {};

namespace {

const std::string kDF8129("\xDF\x81\x29", 3);
// This byte of the DF8129 value holds the field-off time in units of 100 ms, where 0xFF asks for
// none. The kL1 values are the codes passed to CreateL1RSP.
constexpr int kFieldOffByte = 6;
constexpr int kL1Timeout = 1;
constexpr int kL1Transmission = 2;
constexpr int kL1Protocol = 3;

void debug(const char* line) {
    LX2_DEBUG("%s", line);
}

// Maps a CLA and INS pair to a banner line. Any other pair returns null, and the banner then shows
// only its star lines.
const char* bannerLine(std::uint8_t cla, std::uint8_t ins) {
    if (cla == 0x00) {
        if (ins == 0xA4) return "*  SELECT                *\n";
        if (ins == 0xB2) return "*  RR                    *\n";
    } else if (cla == 0x80) {
        switch (ins) {
            case 0xA8: return "*  GPO                   *\n";
            case 0x2A: return "*  CCC                   *\n";
            case 0xAE: return "*  GENERATE AC           *\n";
            case 0xCA: return "*  GET DATA              *\n";
            case 0xD0: return "*  RECOVER AC            *\n";
            case 0xDA: return "*  PUT DATA              *\n";
            case 0xEA: return "*  ERRD                  *\n";
            default: break;
        }
    }
    return nullptr;
}

// Raises the calling thread to the top priority of its scheduling policy.
void raiseCallingThreadPriority() {
    int policy = 0;
    sched_param param{};
    // If the current policy cannot be read, the priority is left as it is.
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
    param.sched_priority = sched_get_priority_max(policy);
    pthread_setschedparam(pthread_self(), policy, &param);
}

// At trace level the whole response is printed. Otherwise only its length and the last two bytes
// as SW are shown, and fewer than two bytes show an SW of 0000.
void dumpResponse(const char* label, const ByteVector& response) {
    if (!SpdDebugEnabled) return;
    if (lx2_trace_enabled()) {
        lx2_debug_print_hex(label, response.data(), unsigned(response.size()));
        return;
    }
    const std::size_t n = response.size();
    const unsigned sw = n >= 2 ? (unsigned(response[n - 2]) << 8) | response[n - 1] : 0;
    lx2_debug_print_helper("%s length = %d, SW = %04X\n", label, int(n), sw);
}

void banner(const ByteVector& command) {
    if (!SpdDebugEnabled) return;
    lx2_dump_command("APDU REQ:  ", command);
    debug("**************************\n");
    if (command.size() >= 2) {
        if (const char* line = bannerLine(command[0], command[1])) debug(line);
    }
    debug("**************************\n");
}

}  // namespace

// ------------------------------------------------------------ contactless P

ProcessP::ProcessP(int processId, _PROCESS_MANAGER_INTERFACE* mgr) : Process(processId, mgr) {
    // The priority change acts on the thread running this constructor.
    LendWorker();
    raiseCallingThreadPriority();
    Apdu::Init();
}

ProcessP::~ProcessP() {
    debug("CLOSING_PROCESS_P\n");
    Process::Done();  // the worker ends before this object's parts do
    CardStop();
    Apdu::Done();
}

void ProcessP::CardStart() {}
void ProcessP::CardStop() {}

// Only the first of ACT, STOP, CA and FIELD_OFF that the arguments carry is handled, and anything
// else is ignored.
void ProcessP::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    if (args->TagOf(tagname::ACT)) {
        debug("Card Start\n");
        CardStart();
    } else if (args->TagOf(tagname::STOP)) {
        CardStop();
    } else if (args->TagOf(tagname::CA)) {
        debug("SEND APDU\n");
        Tag* reply = sendRequest(args);
        debug("RECEIVE APDU\n");
        Send(signal->GetSource(), reply);
    } else if (args->TagOf(tagname::FIELD_OFF)) {
        debug("FIELD_OFF\n");
        // A missing or short outcome parameter set asks for nothing.
        Tag* ops = args->Find(kDF8129);
        if (ops == nullptr || ops->IsConstructed() || ops->value.size() <= std::size_t(kFieldOffByte)) return;
        const std::uint8_t units = ops->value[kFieldOffByte];
        // A value of 0x05 at that byte turns the field off for 500 ms, while 0xFF leaves it on.
        if (units == 0xFF) return;
        LX2_DEBUG("Field OFF %d\n", units);
        FieldOff(unsigned(units) * 100u);
    }
}

void ProcessP::FieldOff(unsigned milliseconds) {
    // Without both callbacks the field is not touched.
    if (contactless_api.poweroff == nullptr || contactless_api.poweron == nullptr) return;
    contactless_api.poweroff();
    sleep_ms(int(milliseconds));
    contactless_api.poweron();
}

void ProcessP::DumpRequest(Tag* ca) { banner(ca->value); }

Tag* ProcessP::sendRequest(Tag* ca) {
    auto apdu = contactless_api.apdu;
    if (apdu == nullptr) return Tag::CreateL1RSP(kL1Transmission);
    DumpRequest(ca);
    // Timing starts after the request dump and covers the second callback read and the exchange.
    const auto start = std::chrono::steady_clock::now();
    debug("LINUX CLESS APDU\r\n");
    // Read again where the exchange begins: the host may have replaced the table.
    apdu = contactless_api.apdu;
    if (apdu == nullptr) {
        debug("nfc apdu callback is not installed");
        return Tag::CreateL1RSP(kL1Transmission);
    }
    ByteVector response;
    const int status = apdu(ca->value, response);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // Capped so that the int conversion below cannot overflow.
    const long elapsed = us.count() > INT_MAX ? long(INT_MAX) : long(us.count());
    if (SpdDebugEnabled) {
        lx2_debug_print_helper("TIME = %lu us\n", elapsed);
        dumpResponse("APDU RSP: ", response);
        lx2_debug_print_helper("STATUS = %d\n", status);
    }
    // The measured time, as the relay-resistance check needs it.
    Apdu::TimeTaken = int(elapsed);
    // A status of -1 maps to the timeout code, -10 to the transmission code, and any other nonzero
    // status to the protocol code.
    if (status == -1) {
        debug("nfc apdu error1 {}");
        return Tag::CreateL1RSP(kL1Timeout);
    }
    if (status == -10) {
        debug("nfc apdu error2 {}");
        return Tag::CreateL1RSP(kL1Transmission);
    }
    if (status != 0) {
        debug("nfc apdu error3 {}");
        return Tag::CreateL1RSP(kL1Protocol);
    }
    // Every RA carries at least SW1 SW2, so kernels may read them.
    if (response.size() < 2) return Tag::CreateL1RSP(kL1Transmission);
    return Tag::Create(tagname::RA, response, true);
}

// ------------------------------------------------------------ contact P

ProcessContactP::ProcessContactP(int processId, _PROCESS_MANAGER_INTERFACE* mgr) : Process(processId, mgr) {
    LendWorker();
    raiseCallingThreadPriority();
}

ProcessContactP::~ProcessContactP() {
    Process::Done();
    CardStop();
}

void ProcessContactP::CardStart() {}
void ProcessContactP::CardStop() {}

void ProcessContactP::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr) return;
    if (args->TagOf(tagname::ACT)) {
        debug("Card Start\n");
        CardStart();
    } else if (args->TagOf(tagname::STOP)) {
        CardStop();
    } else if (args->TagOf(tagname::CA)) {
        Send(signal->GetSource(), SendApdu(args));
    }
}

Tag* ProcessContactP::SendApdu(Tag* ca) {
    // An empty command is never passed to the callback.
    if (ca->value.empty()) return Tag::CreateL1RSP(kL1Transmission);
    banner(ca->value);
    auto apdu = contact_api.apdu;
    if (apdu == nullptr) {
        debug("chip apdu callback is not installed");
        debug("chip apdu error1 -1");
        return Tag::CreateL1RSP(kL1Timeout);
    }
    ByteVector response;
    const int rc = apdu(ca->value, response);
    if (rc == -1) {
        debug("chip apdu error1 -1");
        return Tag::CreateL1RSP(kL1Timeout);
    }
    // A return of -2 answers with STOP instead of an L1 error, and any other negative return maps
    // to the protocol code. A positive return counts as success.
    if (rc == -2) return Tag::Create(tagname::STOP, true);
    if (rc < 0) {
        LX2_DEBUG("chip apdu error2 %d", rc);
        return Tag::CreateL1RSP(kL1Protocol);
    }
    dumpResponse("resp", response);
    if (response.size() < 2) return Tag::CreateL1RSP(kL1Transmission);
    return Tag::Create(tagname::RA, response, true);
}

// ------------------------------------------------------------ display D

ProcessD::~ProcessD() { Process::Done(); }

// Only MSG signals are handled. The UIRD is passed whole as tag, length and value, and only when
// its value is longer than two bytes. The callback's result is ignored.
void ProcessD::OnSignal(SignalPtr& signal) {
    Tag* args = signal->GetArgs();
    if (args == nullptr || !args->TagOf(tagname::MSG)) return;
    static const char kStars[] = "****************************************************\n";
    Tag* uird = args->Find(tagname::UIRD);
    debug(kStars);
    if (uird == nullptr) {
        debug(kStars);
        return;
    }
    auto message = terminal_api.message;
    if (uird->value.size() > 2 && message != nullptr) {
        const ByteVector tlv = uird->GetTLV();
        if (SpdDebugEnabled) lx2_debug_print_hex("MESSAGE TLV:", tlv.data(), unsigned(tlv.size()));
        (void)message(tlv);
        debug("MESSAGE PROCESSED\r\n");
    }
    debug(kStars);
}

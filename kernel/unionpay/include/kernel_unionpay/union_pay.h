// UnionPay: the UnionPay contactless kernel (kernel id 7), a passive state
// machine driven by the kernel process: state_started_upay on activation
// (it sends GET PROCESSING OPTIONS at once), dispatch for every later signal
// while the state is not 0, reset between transactions. A transaction ends
// from the GET PROCESSING OPTIONS answer (the quick path) or after the
// records, fast DDA and the cardholder verification.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <list>
#include <vector>

#include "kernel_core/kernel_base.h"
#include "kernel_core/tag.h"
#include "kernel_unionpay_export.h"

class KERNEL_UNIONPAY_EXPORT UnionPay : public KernelBase {
public:
    typedef std::vector<std::uint8_t> Bytes;

    // Kernel state values held in the kernel process's state int.
    enum State : int {
        IDLE = 0,
        WAIT_GPO = 1,          // upay_state_appinit
        WAIT_READ_RECORD = 2,  // upay_state_rad
    };

    // Index of the working byte strings of the kernel base, after the
    // card's keys (KeyList).
    enum WorkList : int {
        STATIC_DATA = 5,
        AFL_WORK = 6,
    };

    // ---- entry points of the kernel process ----
    void state_started_upay(Tag* act);
    void dispatch(int state, Tag* signal) override;
    void reset() override;

    // ---- outcomes ----
    void upay_try_again();
    void upay_try_again2();
    void upay_declined();
    void upay_try_another_interface();
    void upay_select_next();
    void upay_end_application();
    void upay_approved();
    void upay_online_request();
    void upay_make_data_record();

    // ---- card data ----
    int parseAndStoreFci(Tag* fci);
    int parseCardResponseTags(const std::uint8_t* data, int length, std::list<Tag*>& out);
    int parseCardResponseHelper(const std::uint8_t* data, int length, std::list<Tag*>& out);
    // The same for callers holding a writable buffer.
    int parseCardResponseHelper(std::uint8_t* data, int length, std::list<Tag*>& out);
    int parseAndStoreCardResponse(const Bytes& response);

    // ---- the transaction ----
    void upay_state_appinit(Tag* signal);
    void upay_state_rad(Tag* signal);
    void upay_read_complete();
    void upay_oda();
    void upay_online_processing();
    int upay_cvm();
    int upay_fdda();
    int retrieveKeys();

    // ---- members ----
    Bytes m_pdol_related_data;
    std::uint8_t m_quick_path = 0;

    // The local clock for 9A and 9F21 when the terminal gives none; unset:
    // the system clock. A seam for the kernel process stand-in.
    std::function<std::time_t()> localClock;

private:
    // True once an outcome has been sent for this transaction: every step
    // stops there, so no command or second outcome follows it.
    bool ended_ = false;
    void setState(int state);
    // Sends the outcome with these children and ends the transaction.
    void finish(std::initializer_list<Tag*> children);
    // Sends a command to the card and waits in the given state; a command
    // that could not be built ends the transaction instead.
    void sendCommand(int state, Tag* command);
    void restartOutcome(std::uint8_t message);
    // The AFL check of the GPO answer, then the first READ RECORD.
    void startReading();
    void sendReadRecord();
    // The card's expiry against the transaction date after each record.
    void checkExpiry();
    // The authentication failed: online, the other interface or a decline,
    // as the card and terminal qualifiers say.
    void odaFailed();
};

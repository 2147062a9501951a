#pragma once
// The level-2 payment stack as the built-in reader uses it: set-up of the
// host callbacks, configuration from the XML files and one contactless
// payment. The kernel facade stands behind it in the product; tests put
// canned outcomes behind it (they link the library's objects: the seam is
// not exported).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kernel_api/kernel_api.h"

namespace reader {

class PaymentStack {
public:
    virtual ~PaymentStack();

    // Switches the stack's own log on.
    virtual void initLog(int level) = 0;
    // Installs these host callbacks; 0 on success.
    virtual int init(const KernelApi::_L2Events& events) = 0;
    // The CA key database as XML text; 0 on success.
    virtual int configurePublicKeys(const std::string& xmlText) = 0;
    virtual int setCardRemovalTimeout(int timeout) = 0;
    // The contactless configuration as XML text; 0 on success.
    virtual int configureEmvContactless(const std::string& xmlText) = 0;
    // One contactless payment: the final outcome (DF8129, FF8105, FF8106 as
    // whole TLVs), empty when the attempt failed.
    virtual std::vector<std::uint8_t> contactlessKernelPayment(const std::vector<std::uint8_t>& request) = 0;
};

// The kernel stack: the reader's host callbacks installed in the kernel
// facade, configuration texts converted by the facade's XML readers.
std::shared_ptr<PaymentStack> makeKernelPaymentStack();

}  // namespace reader

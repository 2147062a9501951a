#include "zu/reader/payment_stack.h"

#include "kernel_api/kernel_api.h"
#include "kernel_api/xml_config.h"

namespace reader {

PaymentStack::~PaymentStack() = default;

namespace {

// The kernel facade of this build. The facade is process-wide: every stack
// made here drives the same one, and init may be repeated (it reinitialises
// the entry point and its tables).
class KernelPaymentStack : public PaymentStack {
public:
    void initLog(int level) override { KernelApi::initLog(level); }

    int init(const KernelApi::_L2Events& events) override { return KernelApi::init(events); }

    int configurePublicKeys(const std::string& xmlText) override {
        return KernelApi::configurePublicKeys(KernelApi::parsePublicKeys(xmlText));
    }

    int setCardRemovalTimeout(int timeout) override { return KernelApi::contactlessSetCardRemovalTimeout(timeout); }

    int configureEmvContactless(const std::string& xmlText) override {
        return KernelApi::configureEmvContactless(KernelApi::parseEmvContactlessConfig(xmlText));
    }

    std::vector<std::uint8_t> contactlessKernelPayment(const std::vector<std::uint8_t>& request) override {
        return KernelApi::contactlessKernelPayment(request);
    }
};

}  // namespace

std::shared_ptr<PaymentStack> makeKernelPaymentStack() { return std::make_shared<KernelPaymentStack>(); }

}  // namespace reader

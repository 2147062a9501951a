#include "zu/reader/payment_stack.h"

namespace reader {

PaymentStack::~PaymentStack() = default;

namespace {

// A build without the kernel facade: every set-up step fails, so mpsInit
// answers 100 and no payment is attempted.
class UnavailablePaymentStack : public PaymentStack {
public:
    void initLog(int) override {}
    int init() override { return -1; }
    int configurePublicKeys(const std::string&) override { return -1; }
    int setCardRemovalTimeout(int) override { return -1; }
    int configureEmvContactless(const std::string&) override { return -1; }
    std::vector<std::uint8_t> contactlessKernelPayment(const std::vector<std::uint8_t>&) override { return {}; }
};

}  // namespace

std::shared_ptr<PaymentStack> makeKernelPaymentStack() {
    return std::make_shared<UnavailablePaymentStack>();
}

}  // namespace reader

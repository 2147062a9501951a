#include "zu/reader/payment_stack.h"

#include "zu/reader/belvo_reader.h"
#include "zu/reader/construct_reader.h"

#include <boost/make_shared.hpp>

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

boost::shared_ptr<AbstractReader> constructReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal) {
    return constructReader(pauseMs, logSteps, journal, makeKernelPaymentStack());
}

boost::shared_ptr<AbstractReader> constructReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal,
                                                  std::shared_ptr<PaymentStack> stack) {
    return boost::make_shared<BELVOReader>(pauseMs, logSteps, journal, std::move(stack));
}

}  // namespace reader

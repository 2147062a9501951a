/*
 * Makes the reader as a boost::shared_ptr, which BELVOReader::waitCard needs for shared_from_this;
 * the overload without a stack lets the reader build the kernel payment stack itself.
 */
#include "zu/reader/construct_reader.h"

#include <boost/make_shared.hpp>

#include "zu/reader/belvo_reader.h"

namespace reader {

boost::shared_ptr<AbstractReader> constructReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal) {
    return boost::make_shared<BELVOReader>(pauseMs, logSteps, journal);
}

boost::shared_ptr<AbstractReader> constructReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal,
                                                  std::shared_ptr<PaymentStack> stack) {
    return boost::make_shared<BELVOReader>(pauseMs, logSteps, journal, std::move(stack));
}

}  // namespace reader

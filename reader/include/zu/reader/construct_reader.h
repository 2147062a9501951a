#pragma once
// Factory of the built-in terminal's card reader.

#include <cstdint>
#include <memory>

#include <boost/shared_ptr.hpp>

#include <zu/journal/file_journal.h>
#include <zu/reader/abstract_reader.h>
#include <zu/reader/payment_stack.h>

#include "card_reader_export.h"

namespace reader {

// The built-in reader on this build's kernel stack.
CARD_READER_EXPORT boost::shared_ptr<AbstractReader> constructReader(std::uint32_t pauseMs, bool logSteps,
                                                                     zu::FileJournalPtr journal);
// The same on a given payment stack: the tests' seam, not exported.
boost::shared_ptr<AbstractReader> constructReader(std::uint32_t pauseMs, bool logSteps, zu::FileJournalPtr journal,
                                                  std::shared_ptr<PaymentStack> stack);

}  // namespace reader

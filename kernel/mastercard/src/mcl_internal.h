// Helpers of the Mastercard kernel's source files: the kernels' shared
// database reads and writes, under the names the sources use.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "kernel_common/database.h"
#include "kernel_core/logging.h"
#include "kernel_core/tag.h"
#include "kernel_core/tag_base.h"
#include "kernel_core/tag_index.h"

namespace mcl_detail {

typedef std::vector<std::uint8_t> Bytes;

using kernel_common::kSlotDF8115;
using kernel_common::kSlotDF8116;
using kernel_common::kSlotDF8129;
using kernel_common::kSlotFF8106;

using kernel_common::addName;
using kernel_common::addTag;
using kernel_common::bitSet;
using kernel_common::byteAt;
using kernel_common::find;
using kernel_common::notEmpty;
using kernel_common::present;
using kernel_common::put;
using kernel_common::putBits;
using kernel_common::putSlotBits;
using kernel_common::tagNames;
using kernel_common::tn;
using kernel_common::u16;
using kernel_common::valueOf;

}  // namespace mcl_detail

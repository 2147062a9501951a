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

// The level-1 error code of an L1RSP signal.
inline std::uint8_t l1Code(const Tag* signal) { return signal->value.empty() ? 0 : signal->value[0]; }
using kernel_common::present;
using kernel_common::put;
using kernel_common::putBits;
using kernel_common::putSlotBits;
using kernel_common::tagNames;
using kernel_common::tn;
using kernel_common::u16;
using kernel_common::valueOf;

// a > b for two packed-BCD numbers of any length (the terminal may give any).
inline bool bcdGreater(const Bytes& a, const Bytes& b) {
    auto strip = [](const Bytes& v) {
        std::size_t i = 0;
        while (i < v.size() && v[i] == 0) ++i;
        return Bytes(v.begin() + std::ptrdiff_t(i), v.end());
    };
    const Bytes x = strip(a), y = strip(b);
    if (x.size() != y.size()) return x.size() > y.size();
    return x > y;
}

}  // namespace mcl_detail

#pragma once
// Contactless pre-processing: compares the request's amount with each
// combination's limits and stores the result as a DF14 indicator object
// (indicator byte and the adjusted terminal transaction qualifiers) in the
// combination, where selection and the kernel read it.
#include <kernel_core/tag.h>

namespace entry {

class Preprocessing {
public:
    // Indicator bits of DF14 byte 0.
    static constexpr std::uint8_t kStatusCheck = 0x01;
    static constexpr std::uint8_t kNotAllowed = 0x02;
    static constexpr std::uint8_t kZeroAmount = 0x04;
    static constexpr std::uint8_t kCvmLimitExceeded = 0x08;
    static constexpr std::uint8_t kFloorLimitExceeded = 0x10;

    // 1 when at least one combination of the request's transaction type is allowed.
    static int preprocessing(Tag* request, Tag* combinations);
    // Each returns a new unpooled DF14.
    static Tag* combination_preprocessing(Tag* request, Tag* ttq, Tag* cfg);
    static Tag* combination_preprocessing_cup(Tag* request, Tag* ttq, Tag* cfg);
    static Tag* combination_preprocessing_gmt(Tag* request, Tag* cfg);
    static Tag* combination_preprocessing_mir(Tag* request, Tag* cfg);
};

}  // namespace entry

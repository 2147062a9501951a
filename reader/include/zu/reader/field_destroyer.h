#pragma once
// Switches the RF field off when its holder lets it go.

#include <boost/shared_ptr.hpp>

#include "card_reader_export.h"

namespace reader {
class BELVOReader;
}  // namespace reader

namespace zu {
namespace reader {

class CARD_READER_EXPORT FieldDestroyer {
public:
    explicit FieldDestroyer(boost::shared_ptr<::reader::BELVOReader> reader);
    ~FieldDestroyer();
    FieldDestroyer(const FieldDestroyer&) = delete;
    FieldDestroyer& operator=(const FieldDestroyer&) = delete;

    // Keeps the reader alive until the field is off.
    boost::shared_ptr<::reader::BELVOReader> reader;
};

}  // namespace reader
}  // namespace zu

/*
 * Holds a reader and stops its field when destroyed, so the field stays up only as long as its
 * holder keeps this object.
 */
#include "zu/reader/field_destroyer.h"

#include "zu/reader/belvo_reader.h"

namespace zu {
namespace reader {

FieldDestroyer::FieldDestroyer(boost::shared_ptr<::reader::BELVOReader> r) : reader(std::move(r)) {}

FieldDestroyer::~FieldDestroyer() {
    if (reader) reader->deactivateField();
    reader.reset();
}

}  // namespace reader
}  // namespace zu

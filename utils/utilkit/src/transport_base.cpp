/*
 * Defines the defaulted destructor of TransportBase outside its class.
 */
#include "zu/utilkit/transport_base.h"

namespace transport {

TransportBase::~TransportBase() = default;

}  // namespace transport

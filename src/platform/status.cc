/*
 * Throws InternalFault out of line for the header's templates and macros.
 */
#include "platform/status.h"

namespace orvane {

void throw_internal_fault(const std::string& message) { throw InternalFault(message); }

}  // namespace orvane

/*
 * Registers no core operations: register_core_operations leaves the table unchanged.
 */
#include "platform/plugins.hpp"

namespace tessary::platform {
void register_core_operations(OperationTable&) {}
}  // namespace tessary::platform

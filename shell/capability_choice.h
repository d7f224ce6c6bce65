// Which of a device's capabilities the program asks for.
#pragma once

#include <cstdint>

#include "platform/capabilities.h"

namespace facescan::shell {

// The index of the first capability whose width equals captureWidth, or -1
// when none does (the device then keeps its own format).  Capabilities that
// give no single width are passed over.
int32_t chooseCapability(const platform::CapabilityList& capabilities, int32_t captureWidth);

} // namespace facescan::shell

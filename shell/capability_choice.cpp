/*
 * Searches a device's capability list in order for an exact width; no nearest width is
 * substituted.
 */
#include "shell/capability_choice.h"

namespace facescan::shell {

int32_t chooseCapability(const platform::CapabilityList& capabilities, int32_t captureWidth) {
    for (int32_t i = 0; i < capabilities.count; ++i)
        if (capabilities.entries[i].width == captureWidth) return i;
    return -1;
}

} // namespace facescan::shell

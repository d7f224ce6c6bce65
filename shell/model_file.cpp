/*
 * Picks the model path by priority, with the existence check passed in by the caller.
 */
#include "shell/model_file.h"

#include <sys/stat.h>

namespace facescan::shell {

std::string chooseModelFile(const std::string& option, const std::string& installed,
                            bool (*exists)(const std::string& path)) {
    // Returned without an existence check, so a mistyped path is not silently replaced by another
    // model.
    if (!option.empty()) return option;
    if (exists(kModelFileName)) return kModelFileName;
    if (!installed.empty() && exists(installed)) return installed;
    return {};
}

bool regularFileExists(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

} // namespace facescan::shell

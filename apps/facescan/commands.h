// The subcommands of the facescan tool.  Each returns the process exit code.
#pragma once

#include <string>

namespace facescan::cli {

enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1, // some input could not be processed
    kExitUsage = 2,   // bad arguments
    kExitModel = 3,   // the model could not be read or the detector not set up
};

struct ModelOptions {
    std::string file;
};

int runModelCommand(const ModelOptions& options);

} // namespace facescan::cli

// Which model file the live programs load.
#pragma once

#include <string>

namespace facescan::shell {

constexpr const char* kModelFileName = "korva.dat";

// The file named with --model when one is; else "korva.dat" in the working
// directory when it exists; else the installed model when it exists; else
// an empty string.
std::string chooseModelFile(const std::string& option, const std::string& installed,
                            bool (*exists)(const std::string& path));

bool regularFileExists(const std::string& path);

} // namespace facescan::shell

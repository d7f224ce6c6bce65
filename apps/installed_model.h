// Where the programs find the model installed with them.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace facescan {

// The model beside the running program's installation,
// PREFIX/share/facescan/korva.dat for PREFIX/bin/PROGRAM, so an installed
// tree works wherever it was put; else the path the build was configured
// to install it to.
inline std::string installedModelPath(const std::string& configuredPath) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = program.parent_path().parent_path() / "share" / "facescan" / "korva.dat";
        if (std::filesystem::is_regular_file(beside, error)) return beside.string();
    }
    return configuredPath;
}

} // namespace facescan

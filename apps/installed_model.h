// Where the programs find the model installed with them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>

namespace facescan {

// The model lookup as every program's help states it; the manual pages and
// README say the same.
inline constexpr const char* kModelLookupText =
    "korva.dat in the working directory, else the one installed with the program: "
    "PREFIX/share/facescan/korva.dat for PREFIX/bin/PROGRAM, or korva.dat beside the program in its build tree";

// The model installed with the running program: PREFIX/share/facescan/korva.dat
// for PREFIX/bin/PROGRAM, so an installed tree works wherever it was put;
// else korva.dat in the program's own folder, where the build puts a copy
// of the committed model, so that a program works from its build tree as
// it does installed; else the path the build was configured to install
// the model to.
inline std::string installedModelPath(const std::string& configuredPath) {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path folder = program.parent_path();
        for (const std::filesystem::path& candidate :
             {folder.parent_path() / "share" / "facescan" / "korva.dat", folder / "korva.dat"})
            if (std::filesystem::is_regular_file(candidate, error)) return candidate.string();
    }
    return configuredPath;
}

} // namespace facescan

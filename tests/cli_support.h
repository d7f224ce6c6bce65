// Running the facescan program from tests.
#pragma once

#include <string>
#include <vector>

namespace facescan::test {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// The text as one single-quoted shell word.
std::string quoted(const std::string& text);

std::string readText(const std::string& path);

// Runs facescan with the arguments in directory cwd, collecting its output,
// error output and exit code; standard input is the file input when given.
RunResult runFacescan(const std::vector<std::string>& args, const std::string& cwd, const std::string& input = "");

// The same with another copy of the program.
RunResult runProgram(const std::string& executable, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& input = "");

} // namespace facescan::test

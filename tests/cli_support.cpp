/*
 * Runs a program through the shell and gathers its exit code, output and error output. runFacescan
 * passes the configured executable to runProgram, which quotes every word, reads the output from a
 * pipe and sends the error output through stderr.txt in cwd. That name is fixed, so two runs must
 * not use one cwd at the same time.
 */
#include "tests/cli_support.h"

#include <cstdio>
#include <filesystem>

#include <sys/wait.h>

#include "tests/test_support.h"

namespace facescan::test {

std::string quoted(const std::string& text) {
    std::string result = "'";
    // Single quotes allow no escape inside, so the word is closed, \' added and the word reopened:
    // it's becomes 'it'\''s'.
    for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return result + "'";
}

std::string readText(const std::string& path) {
    const auto bytes = readBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

RunResult runFacescan(const std::vector<std::string>& args, const std::string& cwd, const std::string& input) {
    return runProgram(FACESCAN_FACESCAN_EXE, args, cwd, input);
}

RunResult runProgram(const std::string& executable, const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& input) {
    const std::string errPath = cwd + "/stderr.txt";
    std::string command = "cd " + quoted(cwd) + " && " + quoted(executable);
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " 2>" + quoted(errPath);
    if (!input.empty()) command += " <" + quoted(input);
    RunResult result;
    std::FILE* pipe = popen(command.c_str(), "r");
    // The result still has its exitCode of -1 here.
    if (pipe == nullptr) return result;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read only after pclose has waited for the shell, when the file is complete.
    result.err = readText(errPath);
    std::filesystem::remove(errPath);
    return result;
}

} // namespace facescan::test

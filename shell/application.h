// The live program: options, the model, the preview window with its title
// and wheel, the capture graph, the event loop and the orderly shutdown.
#pragma once

#include <cstdint>

namespace facescan::shell {

struct ProgramSettings {
    const char* programName;       // for messages and --help
    int32_t captureWidth;          // the frame width asked of the camera
    const char* installedModel;    // the model installed with the program, taken without --model when there is
                                   // no korva.dat in the working directory; "" for none
    const char* modelLookupText;   // where the model is looked for, as --help says it
};

constexpr int32_t kWindowWidth = 390;
constexpr int32_t kWindowHeight = 340;

enum ShellExitCode {
    kShellExitOk = 0,       // the window was closed, or capture could not start and said why
    kShellExitSetup = 1,    // the media framework, the display or the window could not be set up
    kShellExitUsage = 2,    // bad arguments
    kShellExitModel = 3,    // the model file is damaged or not a file that can be read
};

// Runs the program to its end and returns the exit code.
int runShell(int argc, char** argv, const ProgramSettings& settings);

} // namespace facescan::shell

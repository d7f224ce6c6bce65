// facescan320 for Windows: the live face detector, asking the camera for
// frames 320 pixels wide.
#include <windows.h>

#include <cstdlib>

#include "shell/application.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // The model is looked for in the working directory only.
    return facescan::shell::runShell(
        __argc, __argv,
        facescan::shell::ProgramSettings{"facescan320", 320, "", "korva.dat in the working directory"});
}

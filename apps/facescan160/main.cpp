// facescan160: the live face detector, asking the camera for frames 160 pixels wide.
#include "shell/application.h"

int main(int argc, char** argv) {
    return facescan::shell::runShell(argc, argv, facescan::shell::ProgramSettings{"facescan160", 160});
}

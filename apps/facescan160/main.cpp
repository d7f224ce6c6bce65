// facescan160: the live face detector, asking the camera for frames 160 pixels wide.
#include <string>

#include "apps/installed_model.h"
#include "shell/application.h"

int main(int argc, char** argv) {
    const std::string installed = facescan::installedModelPath(FACESCAN_INSTALLED_MODEL);
    return facescan::shell::runShell(
        argc, argv,
        facescan::shell::ProgramSettings{"facescan160", 160, installed.c_str(), facescan::kModelLookupText});
}

// facescan160 for Windows: the live face detector, asking the camera for
// frames 160 pixels wide.
#include "platform/win32/application.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int showCommand) {
    return facescan::win32::runPreviewProgram(instance, showCommand, 160);
}

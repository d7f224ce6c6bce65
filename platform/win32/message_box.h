// Every message box of the Windows programs goes through showMessageBox,
// so that all of them look alike and a test can find each by its text.
#pragma once

#include "platform/win32/directshow.h"
#include "shell/show_error.h"

namespace facescan::win32 {

// Shows a modal box and waits until it is closed; owner may be null.
int showMessageBox(HWND owner, const char* text, const char* caption, UINT type);

// The reporter through which shell::showError shows its texts: an error
// box without owner, with an empty caption, an OK button and the error icon.
const shell::Reporter& boxReporter();

} // namespace facescan::win32

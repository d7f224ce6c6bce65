#include "platform/win32/message_box.h"

namespace facescan::win32 {
namespace {

void boxSink(void*, shell::MessageKind kind, const char* caption, const char* text) {
    const UINT icon = kind == shell::MessageKind::error ? MB_ICONERROR : MB_ICONINFORMATION;
    showMessageBox(nullptr, text, caption, MB_OK | icon);
}

const shell::Reporter reporter{boxSink, nullptr};

} // namespace

int showMessageBox(HWND owner, const char* text, const char* caption, UINT type) {
    // The answer is not used: every box has only an OK button.
    return MessageBoxA(owner, text, caption, type);
}

const shell::Reporter& boxReporter() { return reporter; }

} // namespace facescan::win32

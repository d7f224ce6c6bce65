// Texts that only the Windows shell shows; the capture graph's texts are
// shared with the Linux shell (shell/error_texts.h).
#pragma once

namespace facescan::win32 {

constexpr const char* kWindowClassName = "PREVIEW_WND";
constexpr const char* kCoInitializeText = "CoInitialize Failed!\r\n";
constexpr const char* kRegisterClassText = "RegisterClass Failed! Error=0x%x\r\n";

} // namespace facescan::win32

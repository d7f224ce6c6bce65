// The Windows programs' entry: the preview window, its message loop, the
// title timer and the mouse wheel around the capture graph.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/win32/callback_class.h"
#include "platform/win32/directshow.h"

namespace facescan::win32 {

constexpr int kPreviewWidth = 390;    // outer size of the window
constexpr int kPreviewHeight = 340;
constexpr UINT_PTR kTitleTimerId = 74565;
constexpr WORD kIconResource = 100;
constexpr DWORD kPreviewStyle = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;

constexpr int kExitOk = 0;
constexpr int kExitSetupFailed = 1;   // COM or the window class could not be set up
constexpr int kExitDamagedModel = 3;  // korva.dat is there but damaged

extern CALLBACK_CLASS* frameCallback;
extern std::atomic<int32_t> userBias;   // changed by the wheel, read once a frame

// Runs the program, asking the camera for captureWidth-pixel frames; returns
// the exit code.
int runPreviewProgram(HINSTANCE instance, int showCommand, int32_t captureWidth);

LRESULT CALLBACK previewWindowProc(HWND window, UINT message, WPARAM first, LPARAM second);
void CALLBACK titleTimerProc(HWND window, UINT message, UINT_PTR timer, DWORD time);

} // namespace facescan::win32

// The DirectShow capture graph: first video input device at the build's
// capture width, through the sample grabber into the preview renderer,
// which draws into a child of the main window.  Everything here runs on
// the window thread, inside its single-threaded apartment.
#pragma once

#include <cstdint>

#include "platform/win32/callback_class.h"
#include "platform/win32/directshow.h"

namespace facescan::win32 {

// The posted message through which the graph reports queued events.
constexpr UINT kGraphEventMessage = WM_APP + 1;

constexpr int kPreviewStopped = 0;
constexpr int kPreviewRunning = 2;

// Held from buildCaptureGraph to releaseGraph; empty (null, 0) otherwise.
extern IGraphBuilder* graphBuilder;
extern ICaptureGraphBuilder2* captureBuilder;
extern IMediaControl* mediaControl;
extern IVideoWindow* videoWindow;
extern IMediaEventEx* mediaEvents;
extern DWORD rotRegistration;   // 0 when the graph is not in the Running Object Table
extern int previewState;
extern HWND mainWindow;   // the preview window, stored by the program's entry

HRESULT acquireGraphInterfaces();
HRESULT openFirstCaptureDevice(IBaseFilter** source);

// Builds and runs the graph; every failure has been shown in a box when
// this returns, and the caller then calls releaseGraph.
HRESULT buildCaptureGraph(int32_t captureWidth, CALLBACK_CLASS& callback);

HRESULT attachVideoWindow();
void fitVideoWindow();
HRESULT setPreviewRunning(bool run);
HRESULT registerGraphInRot(IUnknown* graph, DWORD* cookie);
HRESULT drainGraphEvents();
void releaseGraph();

// The Running Object Table's name for a graph: "FilterGraph %08x pid %08x"
// with the low 32 bits of the graph's address and the process identifier.
void rotItemName(const void* graph, DWORD processId, wchar_t (&name)[64]);

// Sets the device to its first capability whose input is captureWidth wide,
// at a frame time of 1 ms; returns that capability's index, or -1 when none
// matches or the capabilities cannot be read (the device keeps its format).
int32_t selectCaptureFormat(IAMStreamConfig& config, int32_t captureWidth);

// Frees a media type that the platform allocated: its format block, its
// interface and the record, all with the COM task allocator.
void deleteMediaType(AM_MEDIA_TYPE* type);

} // namespace facescan::win32

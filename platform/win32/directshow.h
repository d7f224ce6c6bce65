// The Windows headers of COM and DirectShow as the Windows shell needs them.
#pragma once

// Keeps the string helpers of the DirectShow headers usable.
#ifndef STRSAFE_NO_DEPRECATE
#define STRSAFE_NO_DEPRECATE
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <dshow.h>
#include <qedit.h>

// qedit.h declares the grabber's interfaces but not these class
// identifiers; libstrmiids defines them.
EXTERN_C const CLSID CLSID_SampleGrabber;
EXTERN_C const CLSID CLSID_NullRenderer;

// Platform header of the Windows build: the real Win32 headers and the wide-literal macro.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#define QMB_W(s) L##s

// Platform header of the host build: the Win32 names come from the host layer in platform/,
// and wide literals are UTF-16 literals.
#pragma once
#include <windows.h>

#define QMB_W(s) u##s

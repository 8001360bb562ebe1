// Host Win32 layer: the host's ANSI code page, Windows-1252, for the files that convert text.
// Not part of the layer's interface.
#pragma once
#include <windows.h>

namespace qmbplat {

// One byte of code page 1252 as a UTF-16 unit. The five bytes that 1252 leaves undefined map to
// the C1 controls of the same value, as Windows maps them.
WCHAR WideFromAnsi(unsigned char byte);

// One UTF-16 unit as a byte of code page 1252, '?' when 1252 has no such character.
char AnsiFromWide(WCHAR unit);

}  // namespace qmbplat

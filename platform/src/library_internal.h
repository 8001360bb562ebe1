// Host Win32 layer: what the library loader takes from the host's own version.dll. Not part of
// the layer's interface.
#pragma once
#include "qmb_test_cmdline.h"

namespace qmbplat {

// GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW of version.cpp by name.
const qmbtest::ModuleExports& VersionDllExports();

}  // namespace qmbplat

// Files in the core's terms: making a file deletable without touching a file that is not only
// ours. Part of base/, below launcher/ and container/.
#pragma once
#include "base/base.h"

// Clears FILE_ATTRIBUTE_READONLY (0x1) and FILE_ATTRIBUTE_SYSTEM (0x4) of the file at `path`, all
// other bits of `attributes` (what GetFileAttributesW gave for the path) kept, so that DeleteFileW
// may remove it; the result of SetFileAttributesW is not examined. A file with further names (hard
// links: GetFileInformationByHandle counts more than one) is left untouched, since its attributes
// belong to every one of its names and the name at `path` may be a link planted to a file of
// someone's choosing; deleting such a name may then fail, and the file stays. Where the system
// cannot tell the count (the file cannot be opened for the question, or the call fails), the two
// bits are cleared.
void ClearReadOnlyAndSystem(LPCWSTR path, DWORD attributes);

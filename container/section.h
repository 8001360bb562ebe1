// The section search over the headers of a PE image: where the raw data of a named section
// starts. The one search of the core: the launcher looks for its engine container in its own
// mapped image, the engines and the payload library look for the payload container in the first
// bytes of the setup file.
#pragma once
#include "base/base.h"

enum SectionSearch : DWORD {
  kSectionFound,        // *offset holds the PointerToRawData of the first section of that name
  kSectionNoSignature,  // "MZ" or "PE\0\0" missing
  kSectionMissing,      // no section of that name, or the first one has PointerToRawData 0
};

// Examines the headers of an executable image (or the first bytes of its file): `size` is how
// many bytes at `image` may be read; a header or section table that would reach past it counts
// as a missing signature or a missing section. `name` is the 8 bytes of the section name field.
SectionSearch FindImageSection(const BYTE* image, DWORD size, const char* name, DWORD* offset);

// FindImageSection over the first LAUNCHER_HEADER_BYTES of the file at `path` (fewer when the file
// is shorter; short reads are repeated), where the payload library and the reference engine look
// for the payload container. Results: 0 with *offset set; 193 (ERROR_BAD_EXE_FORMAT) for a file
// without the signatures or the section; 8 (ERROR_NOT_ENOUGH_MEMORY) when the block for the
// header page cannot be allocated; the error of CreateFileW or ReadFile. The file is opened for
// reading, shared for reading, and closed again.
DWORD FindFileSection(LPCWSTR path, const char* name, DWORD* offset);

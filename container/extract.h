// Entry search and extraction over an open container reader, and ExtractEngine, the one call
// the launch sequence makes. Every function returns a Win32 error number, 0 for success.
#pragma once
#include "launcher/base.h"

// Creates a reader, opens the container at `offset` of `container_path`, finds the first entry
// whose id is (`id_low`, `id_high`), writes its data to `output_path`, and destroys the reader.
// Returns 0 when the file is complete; otherwise the first failing step's error number, and
// whatever was created at `output_path` stays there for the caller to delete.
DWORD ExtractEngine(LPCWSTR container_path, DWORD offset, DWORD id_low, DWORD id_high,
                    LPCWSTR output_path);

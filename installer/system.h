// System libraries of the setup engine beyond kernel32, loaded at run time by full path from the
// system directory: the engine runs from the temporary folder with the altered search path, where
// a planted library of the same name would otherwise be found first. Part of installer/ (Windows).
#pragma once
#include "base/base.h"

// Loads `name` (e.g. L"user32.dll") from the folder GetSystemDirectoryW names. Returns the module
// or null with the last error set (that of LoadLibraryExW, or 206 when the path is too long).
HMODULE SystemLibrary(LPCWSTR name);

// GetProcAddress as a typed pointer: null when the module is null or the function is missing.
template <typename F>
F SystemFunction(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

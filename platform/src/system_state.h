// Host Win32 layer: the settings behind GetSystemDirectoryW and GetCommandLineW, shared by their
// files and the test controls. Not part of the layer's interface.
#pragma once
#include <mutex>
#include <string>

namespace qmbplat {

struct SystemState {
  std::mutex lock;
  std::u16string system_directory;
  bool command_line_set = false;
  std::u16string command_line;
};

SystemState& System();  // created on first use, never destroyed

// A copy of the current system directory text.
std::u16string SystemDirectory();

}  // namespace qmbplat

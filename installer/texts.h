// Every text the setup engine shows or writes for a person, in one table (texts.cpp): a
// translation is that one file. Part of installer/.
#pragma once
#include "base/base.h"

enum SetupTextId : DWORD {
  TEXT_TITLE,         // the window's caption
  TEXT_FOLDER_LABEL,  // above the folder's edit box
  TEXT_BROWSE,        // the button that opens the folder dialog
  TEXT_BROWSE_TITLE,  // the folder dialog's line of instructions
  TEXT_INSTALL,       // the button that starts
  TEXT_CANCEL,        // the button that stops
  TEXT_CLOSE,         // the button that ends once done or failed
  TEXT_INSTALLING,    // above the progress bar
  TEXT_DONE,          // the install succeeded
  TEXT_CANCELLED,     // the user cancelled; nothing was changed
  TEXT_FAILED,        // the install failed; nothing was changed; followed by the reason
  TEXT_DAMAGED,       // 13: the setup file is damaged
  TEXT_DISK_FULL,     // 112: not enough space; followed by the folder and the figures
  TEXT_NEEDED,        // "needed" in the disk-space message
  TEXT_FREE,          // "free" in the disk-space message
  TEXT_IN_USE,        // 32: a file of the folder is in use
  TEXT_DENIED,        // 5: the folder may not be written
  TEXT_BAD_NAME,      // 123: a name in the setup file is not allowed
  TEXT_ERROR_CODE,    // "Error code" before the number
  TEXT_VERSION,       // "Version" before the product version
  TEXT_COUNT
};

LPCWSTR SetupText(SetupTextId id);

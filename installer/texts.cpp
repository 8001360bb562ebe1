// The setup engine's texts (English). To translate, replace this table.
#include "installer/texts.h"

namespace {

// Holds the engine's wording in one constant table, which SetupText indexes directly with the id.
// The entries must therefore stand in the order of SetupTextId: one inserted here but not in the
// enum would shift the texts after it.
const WCHAR* const kTexts[TEXT_COUNT] = {
    QMB_W("Setup"),
    QMB_W("Install into this folder:"),
    QMB_W("Browse\x2026"),
    QMB_W("Choose the folder to install into."),
    QMB_W("&Install"),
    QMB_W("Cancel"),
    QMB_W("Close"),
    QMB_W("Installing\x2026"),
    QMB_W("The installation is complete."),
    QMB_W("The installation was cancelled. Nothing was changed."),
    QMB_W("The installation failed. Nothing was changed."),
    QMB_W("The setup file is damaged. Download it again."),
    QMB_W("There is not enough space on the disk for"),
    QMB_W("needed"),
    QMB_W("free"),
    QMB_W("A file in the folder is in use by another program. Close it and try again."),
    QMB_W("You may not write to this folder. Choose another one."),
    QMB_W("The setup file holds a name that is not allowed."),
    QMB_W("Error code"),
    QMB_W("Version"),
};

}  // namespace

// An id outside the table gives an empty string, so callers get a valid pointer either way.
LPCWSTR SetupText(SetupTextId id) { return id < TEXT_COUNT ? kTexts[id] : QMB_W(""); }

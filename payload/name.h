// Payload names: the check that a relative path from a setup (UTF-8, `/` between components) is
// one Windows can hold and that stays inside the install folder, and the name key under which two
// names that Windows would take for the same file compare equal. Part of the payload library;
// freestanding (no C runtime, no system call, no allocation), for qmbpack, the library and the
// engine alike, so that the build refuses exactly what a reader refuses.
#pragma once
#include <base/base.h>

// The longest payload path in bytes and the longest component in UTF-16 units.
constexpr DWORD PAYLOAD_NAME_MAX_BYTES = 4096;
constexpr DWORD PAYLOAD_NAME_MAX_COMPONENT_UNITS = 255;

// Why a name is refused: the first rule it breaks, scanning from its first byte.
enum PayloadNameProblem : DWORD {
  PAYLOAD_NAME_OK = 0,
  PAYLOAD_NAME_EMPTY,               // no bytes at all
  PAYLOAD_NAME_TOO_LONG,            // more than PAYLOAD_NAME_MAX_BYTES bytes
  PAYLOAD_NAME_ABSOLUTE,            // begins with `/` or `\`
  PAYLOAD_NAME_BACKSLASH,           // `\` anywhere else
  PAYLOAD_NAME_EMPTY_COMPONENT,     // `//`, or a `/` at the end
  PAYLOAD_NAME_DOT_COMPONENT,       // a component that is `.` or `..`
  PAYLOAD_NAME_COLON,               // `:` anywhere (drive letters, streams)
  PAYLOAD_NAME_RESERVED_CHARACTER,  // one of < > " | ? *
  PAYLOAD_NAME_CONTROL_CHARACTER,   // 0x00-0x1F or 0x7F
  PAYLOAD_NAME_INVALID_UTF8,        // not well-formed UTF-8 (overlong, surrogate, beyond U+10FFFF)
  PAYLOAD_NAME_TRAILING_DOT_OR_BLANK,  // a component ending with `.` or ` `
  PAYLOAD_NAME_DEVICE,                 // a reserved device name, with or without an extension
  PAYLOAD_NAME_COMPONENT_TOO_LONG,     // a component over PAYLOAD_NAME_MAX_COMPONENT_UNITS units
};

// Checks the `length` bytes at `name` (no terminator needed; a NUL among them is a control
// character). The name is a relative path: components separated by single `/`, none empty, `.`
// or `..`; no `\`, `:`, `< > " | ? *` or control character anywhere; well-formed UTF-8; no
// component that ends with a dot or a blank, is over 255 UTF-16 units once converted, or is a
// device name. Device names are CON PRN AUX NUL COM0-COM9 LPT0-LPT9 (also with the superscript
// digits ¹ ² ³) CONIN$ and CONOUT$, in any case, alone or before a dot (`con.txt`, `Com1.tar.gz`)
// and also with blanks before that dot (`nul .txt`), as Windows takes them.
// Returns 0 when the name passes, 123 ERROR_INVALID_NAME otherwise. When `problem` is not null,
// *problem receives PAYLOAD_NAME_OK or the first rule broken. Null `name` with `length` 0 is the
// empty name.
DWORD PayloadCheckName(const char* name, DWORD length, PayloadNameProblem* problem);

// A short English phrase for a problem ("a component is a device name"), for a one-line refusal.
// Never null; a value outside the enumeration gives "an invalid name".
const char* PayloadNameProblemText(PayloadNameProblem problem);

// The name key of a name: the name converted to UTF-16 with case folded as Windows folds it for
// file names, so that two names whose keys are equal (same length, same units) name one file.
// Folding is simple upper-casing: ASCII a-z, and every Basic Multilingual Plane character whose
// upper case is a single other BMP character that maps back to it (the one-to-one pairs of the
// Unicode 14 character data, payload/name_case_table.h). Characters without such a pair (the
// dotless i, the long s, the Kelvin sign, title-case letters, characters beyond the BMP) stay as
// they are. The key does not check the name's other rules: call PayloadCheckName first.
// Writes the key's units to key[0..*key_units) (no terminator) and returns 0; 123
// ERROR_INVALID_NAME when the bytes are not well-formed UTF-8; 122 ERROR_INSUFFICIENT_BUFFER when
// more than `capacity` units are needed (a name of n bytes needs at most n units). On failure
// *key_units is 0 and the contents of `key` are undefined.
DWORD PayloadNameKey(const char* name, DWORD length, WCHAR* key, DWORD capacity, DWORD* key_units);

// Payload names: the name check and the name key (payload/name.h). One forward pass over the
// bytes each; UTF-8 is decoded by one routine that accepts exactly the well-formed sequences.
#include "payload/name.h"

namespace {

struct NameCaseRun {
  WORD First;
  WORD Last;
  BYTE Stride;
  WORD Offset;  // added modulo 0x10000
};

#include "payload/name_case_table.h"

// Decodes the sequence at p (left >= 1 bytes) into *code_point. Returns its length in bytes, or 0
// when it is not well-formed: a stray continuation byte, a truncated or overlong sequence, a
// surrogate, a value beyond U+10FFFF.
DWORD DecodeUtf8(const BYTE* p, DWORD left, DWORD* code_point) {
  BYTE lead = p[0];
  if (lead < 0x80) {
    *code_point = lead;
    return 1;
  }
  DWORD length;
  DWORD value;
  BYTE low = 0x80;  // the bounds of the second byte, narrower after some lead bytes
  BYTE high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates U+D800-U+DFFF
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (left < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (DWORD k = 1; k < length; ++k) {
    if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    value = (value << 6) | (p[k] & 0x3Fu);
  }
  *code_point = value;
  return length;
}

BYTE AsciiUpper(BYTE c) { return (c >= 'a' && c <= 'z') ? static_cast<BYTE>(c - 32) : c; }

// Whether bytes [s, s+n) equal the upper-case ASCII `word` of length n, ignoring ASCII case.
bool EqualsUpper(const BYTE* s, DWORD n, const char* word) {
  for (DWORD k = 0; k < n; ++k) {
    if (word[k] == 0 || AsciiUpper(s[k]) != static_cast<BYTE>(word[k])) return false;
  }
  return word[n] == 0;
}

// Whether the component [s, s+n) is a device name: its part before the first dot, without the
// blanks that end that part, is one of the names Windows keeps for devices in every folder.
bool IsDeviceName(const BYTE* s, DWORD n) {
  DWORD base = 0;
  while (base < n && s[base] != '.') ++base;
  while (base > 0 && s[base - 1] == ' ') --base;
  static const char* const kWords[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* word : kWords) {
    if (EqualsUpper(s, base, word)) return true;
  }
  if (base < 4 || !(EqualsUpper(s, 3, "COM") || EqualsUpper(s, 3, "LPT"))) return false;
  if (base == 4) return s[3] >= '0' && s[3] <= '9';
  // COM¹ COM² COM³ and the LPT ones: U+00B9, U+00B2, U+00B3 are C2 B9, C2 B2, C2 B3.
  return base == 5 && s[3] == 0xC2 && (s[4] == 0xB9 || s[4] == 0xB2 || s[4] == 0xB3);
}

// The rules that need the whole component [s, s+n), n >= 1, of `units` UTF-16 units.
PayloadNameProblem CheckComponent(const BYTE* s, DWORD n, DWORD units) {
  if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) {
    return PAYLOAD_NAME_DOT_COMPONENT;
  }
  if (s[n - 1] == '.' || s[n - 1] == ' ') return PAYLOAD_NAME_TRAILING_DOT_OR_BLANK;
  if (IsDeviceName(s, n)) return PAYLOAD_NAME_DEVICE;
  if (units > PAYLOAD_NAME_MAX_COMPONENT_UNITS) return PAYLOAD_NAME_COMPONENT_TOO_LONG;
  return PAYLOAD_NAME_OK;
}

PayloadNameProblem FindProblem(const BYTE* name, DWORD length) {
  if (length == 0) return PAYLOAD_NAME_EMPTY;
  if (length > PAYLOAD_NAME_MAX_BYTES) return PAYLOAD_NAME_TOO_LONG;
  if (name[0] == '/' || name[0] == '\\') return PAYLOAD_NAME_ABSOLUTE;
  DWORD start = 0;  // first byte of the current component
  DWORD units = 0;  // its UTF-16 units so far
  DWORD i = 0;
  for (;;) {
    if (i == length || name[i] == '/') {
      if (i == start) return PAYLOAD_NAME_EMPTY_COMPONENT;
      PayloadNameProblem problem = CheckComponent(name + start, i - start, units);
      if (problem != PAYLOAD_NAME_OK) return problem;
      if (i == length) return PAYLOAD_NAME_OK;
      start = ++i;
      units = 0;
      continue;
    }
    BYTE c = name[i];
    if (c < 0x80) {
      if (c == '\\') return PAYLOAD_NAME_BACKSLASH;
      if (c == ':') return PAYLOAD_NAME_COLON;
      if (c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') {
        return PAYLOAD_NAME_RESERVED_CHARACTER;
      }
      if (c < 0x20 || c == 0x7F) return PAYLOAD_NAME_CONTROL_CHARACTER;
      ++units;
      ++i;
      continue;
    }
    DWORD code_point;
    DWORD size = DecodeUtf8(name + i, length - i, &code_point);
    if (size == 0) return PAYLOAD_NAME_INVALID_UTF8;
    units += code_point >= 0x10000 ? 2 : 1;
    i += size;
  }
}

WCHAR FoldUnit(DWORD c) {
  if (c < 0x80) return static_cast<WCHAR>(AsciiUpper(static_cast<BYTE>(c)));
  for (const NameCaseRun& run : kNameCaseRuns) {
    if (run.First > c) break;
    if (c <= run.Last && (c - run.First) % run.Stride == 0) {
      return static_cast<WCHAR>((c + run.Offset) & 0xFFFFu);
    }
  }
  return static_cast<WCHAR>(c);
}

}  // namespace

DWORD PayloadCheckName(const char* name, DWORD length, PayloadNameProblem* problem) {
  PayloadNameProblem found = name == nullptr && length != 0
                                 ? PAYLOAD_NAME_EMPTY
                                 : FindProblem(reinterpret_cast<const BYTE*>(name), length);
  if (problem != nullptr) *problem = found;
  return found == PAYLOAD_NAME_OK ? 0 : ERROR_INVALID_NAME;
}

const char* PayloadNameProblemText(PayloadNameProblem problem) {
  switch (problem) {
    case PAYLOAD_NAME_OK:
      return "a valid name";
    case PAYLOAD_NAME_EMPTY:
      return "an empty name";
    case PAYLOAD_NAME_TOO_LONG:
      return "a name over 4096 bytes";
    case PAYLOAD_NAME_ABSOLUTE:
      return "an absolute path";
    case PAYLOAD_NAME_BACKSLASH:
      return "a backslash in the name";
    case PAYLOAD_NAME_EMPTY_COMPONENT:
      return "an empty path component";
    case PAYLOAD_NAME_DOT_COMPONENT:
      return "a '.' or '..' component";
    case PAYLOAD_NAME_COLON:
      return "a ':' in the name (drive letter or stream)";
    case PAYLOAD_NAME_RESERVED_CHARACTER:
      return "one of < > \" | ? * in the name";
    case PAYLOAD_NAME_CONTROL_CHARACTER:
      return "a control character in the name";
    case PAYLOAD_NAME_INVALID_UTF8:
      return "a name that is not valid UTF-8";
    case PAYLOAD_NAME_TRAILING_DOT_OR_BLANK:
      return "a component that ends with a dot or a blank";
    case PAYLOAD_NAME_DEVICE:
      return "a reserved device name";
    case PAYLOAD_NAME_COMPONENT_TOO_LONG:
      return "a component over 255 UTF-16 units";
  }
  return "an invalid name";
}

DWORD PayloadNameKey(const char* name, DWORD length, WCHAR* key, DWORD capacity, DWORD* key_units) {
  *key_units = 0;
  const BYTE* bytes = reinterpret_cast<const BYTE*>(name);
  DWORD units = 0;
  for (DWORD i = 0; i < length;) {
    DWORD code_point;
    DWORD size = DecodeUtf8(bytes + i, length - i, &code_point);
    if (size == 0) return ERROR_INVALID_NAME;
    i += size;
    if (code_point >= 0x10000) {
      if (capacity - units < 2) return ERROR_INSUFFICIENT_BUFFER;
      DWORD v = code_point - 0x10000;
      key[units++] = static_cast<WCHAR>(0xD800 + (v >> 10));
      key[units++] = static_cast<WCHAR>(0xDC00 + (v & 0x3FF));
    } else {
      if (capacity - units < 1) return ERROR_INSUFFICIENT_BUFFER;
      key[units++] = FoldUnit(code_point);
    }
  }
  *key_units = units;
  return 0;
}

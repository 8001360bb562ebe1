// The setup engine's command line: the switches it knows and the arguments it passes on.
#include "installer/args.h"

#include "installer/text.h"

namespace {

bool Blank(WCHAR c) { return c == ' ' || c == '\t'; }

// Passes over the program token and the blanks behind it, as the launcher composed the line: a
// token that opens with a quote runs to the next quote, and what follows that quote up to a
// blank still belongs to it.
const WCHAR* SkipProgramToken(const WCHAR* p) {
  if (*p == '"') {
    ++p;
    while (*p && *p != '"') ++p;
    if (*p) ++p;
  }
  while (*p && !Blank(*p)) ++p;
  while (Blank(*p)) ++p;
  return p;
}

// Where the launcher's trailing /d:"path" begins (its blank in front excluded) in [start, end),
// with the path's range; `end` itself when there is none.
const WCHAR* FindSetupArgument(const WCHAR* start, const WCHAR* end, const WCHAR** path,
                               const WCHAR** path_end) {
  const WCHAR* last = end;
  while (last > start && Blank(last[-1])) --last;
  if (last - start < 6 || last[-1] != '"') return end;
  const WCHAR* open = last - 2;
  while (open >= start && *open != '"') --open;
  if (open < start + 3 || open[-1] != ':' || (open[-2] != 'd' && open[-2] != 'D') ||
      open[-3] != '/')
    return end;
  const WCHAR* argument = open - 3;
  if (argument > start && !Blank(argument[-1])) return end;
  *path = open + 1;
  *path_end = last - 1;
  return argument;
}

// A copy of [start, end) without its double quotes.
WCHAR* Unquoted(const WCHAR* start, const WCHAR* end) {
  Text value = {};
  for (const WCHAR* p = start; p < end; ++p) {
    if (*p != '"') TextAppendChar(&value, *p);
  }
  if (value.Failed) return nullptr;
  if (value.Chars == nullptr) return WideCopy(start, 0);
  return value.Chars;
}

DWORD SetValue(WCHAR** field, WCHAR* value) {
  if (value == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  if (value[0] == 0) {
    MemFree(value);
    return ERROR_INVALID_PARAMETER;
  }
  MemFree(*field);
  *field = value;
  return 0;
}

DWORD Parse(LPCWSTR command_line, SetupArgs* args, Text* passed) {
  const WCHAR* p = SkipProgramToken(command_line);
  const WCHAR* end = p;
  while (*end) ++end;
  const WCHAR* path = nullptr;
  const WCHAR* path_end = nullptr;
  end = FindSetupArgument(p, end, &path, &path_end);
  if (path != nullptr) {
    args->Setup = WideCopy(path, static_cast<DWORD>(path_end - path));
    if (args->Setup == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  }
  for (;;) {
    while (p < end && Blank(*p)) ++p;
    if (p == end) break;
    const WCHAR* start = p;
    bool quoted = false, any_quote = false;
    for (; p < end && (quoted || !Blank(*p)); ++p) {
      if (*p == '"') {
        quoted = !quoted;
        any_quote = true;
      }
    }
    // The switch's name is read with its quotes removed: "/D=..." and /D="..." alike.
    const WCHAR* name = start;
    const WCHAR* name_end = p;
    if (*name == '"') {
      ++name;
      if (name_end > name && name_end[-1] == '"') --name_end;
    }
    const DWORD length = static_cast<DWORD>(name_end - name);
    DWORD error = 0;
    if (length == 2 && StartsWithAscii(name, length, "/S")) {
      args->Silent = TRUE;
    } else if (length == 7 && StartsWithAscii(name, length, "/VERIFY")) {
      args->Verify = TRUE;
    } else if (StartsWithAscii(name, length, "/LOG=")) {
      error = SetValue(&args->LogPath, Unquoted(name + 5, p));
    } else if (StartsWithAscii(name, length, "/D=")) {
      if (any_quote) {
        error = SetValue(&args->Folder, Unquoted(name + 3, p));
      } else {
        const WCHAR* value_end = end;
        while (value_end > name + 3 && Blank(value_end[-1])) --value_end;
        error =
            SetValue(&args->Folder, WideCopy(name + 3, static_cast<DWORD>(value_end - name - 3)));
        p = end;
      }
    } else {
      if (passed->Length) TextAppendChar(passed, ' ');
      TextAppendRange(passed, start, static_cast<DWORD>(p - start));
      ++args->PassedCount;
    }
    if (error) return error;
  }
  if (passed->Failed) return ERROR_NOT_ENOUGH_MEMORY;
  args->Passed = passed->Chars ? passed->Chars : WideCopy(p, 0);
  passed->Chars = nullptr;
  return args->Passed ? 0 : ERROR_NOT_ENOUGH_MEMORY;
}

}  // namespace

DWORD ParseSetupArgs(LPCWSTR command_line, SetupArgs* args) {
  SetupArgs parsed = {};
  Text passed = {};
  const DWORD error = Parse(command_line, &parsed, &passed);
  TextFree(&passed);
  if (error) {
    FreeSetupArgs(&parsed);
    return error;
  }
  *args = parsed;
  return 0;
}

void FreeSetupArgs(SetupArgs* args) {
  MemFree(args->Folder);
  MemFree(args->LogPath);
  MemFree(args->Setup);
  MemFree(args->Passed);
  *args = SetupArgs{};
}

// Host Win32 layer: wsprintfW and wvsprintfA, the user32 formatters, with the directives of
// wsprintf: %c %C %d %i %u %x %X %s %S and %%, the flags '-', '0' and '#', a width, a precision,
// and the size prefixes h, l (32-bit, as on Windows) and I64. In the wide formatter %s is a wide
// string and %S an ANSI one, in the ANSI formatter the other way round; %hs is always ANSI and
// %ls always wide. An unknown directive prints its letter. Both write at most 1,024 characters,
// the terminator included; an output that fills them (1,023 characters and the terminator)
// returns 1,024, whether it was cut or fitted exactly, as the Windows build's user32 does.
#include <stdarg.h>

#include "codepage.h"
#include "internal.h"

namespace {

constexpr int kMaxOutput = 1024;  // characters, terminator included

template <typename Char>
class Output {
 public:
  explicit Output(Char* out) : out_(out) {}
  void Put(Char c) {
    if (count_ < kMaxOutput - 1) out_[count_++] = c;
  }
  // A full buffer counts as cut, also when the text fitted exactly.
  int Finish() {
    out_[count_] = 0;
    return count_ == kMaxOutput - 1 ? kMaxOutput : count_;
  }

 private:
  Char* out_;
  int count_ = 0;
};

template <typename Char>
Char FromAnsi(char c) {
  if constexpr (sizeof(Char) == 1) {
    return c;
  } else {
    return qmbplat::WideFromAnsi(static_cast<unsigned char>(c));
  }
}

template <typename Char>
Char FromWide(WCHAR c) {
  if constexpr (sizeof(Char) == 1) {
    return qmbplat::AnsiFromWide(c);
  } else {
    return c;
  }
}

struct Directive {
  bool left = false;
  bool zero = false;
  bool alternate = false;
  int width = 0;
  int precision = -1;
  bool wide_arg = false;  // the argument is a wide string or character
  bool wide64 = false;    // I64
};

template <typename Char>
void Pad(Output<Char>& out, int count, Char fill) {
  for (int i = 0; i < count; ++i) out.Put(fill);
}

template <typename Char>
void PutNumber(Output<Char>& out, const Directive& directive, uint64_t magnitude, bool negative,
               unsigned base, bool upper) {
  char digits[24];
  int n = 0;
  do {
    const unsigned d = static_cast<unsigned>(magnitude % base);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
    magnitude /= base;
  } while (magnitude != 0);
  int precision_zeros = directive.precision > n ? directive.precision - n : 0;
  const char* prefix = negative ? "-" : "";
  if (directive.alternate && base == 16 && !(n == 1 && digits[0] == '0'))
    prefix = upper ? "0X" : "0x";
  int prefix_length = 0;
  while (prefix[prefix_length]) ++prefix_length;
  const int length = prefix_length + precision_zeros + n;
  const int fill = directive.width > length ? directive.width - length : 0;
  if (!directive.left && !directive.zero) Pad(out, fill, static_cast<Char>(' '));
  for (int i = 0; i < prefix_length; ++i) out.Put(static_cast<Char>(prefix[i]));
  if (!directive.left && directive.zero) Pad(out, fill, static_cast<Char>('0'));
  Pad(out, precision_zeros, static_cast<Char>('0'));
  while (n > 0) out.Put(static_cast<Char>(digits[--n]));
  if (directive.left) Pad(out, fill, static_cast<Char>(' '));
}

template <typename Char>
void PutString(Output<Char>& out, const Directive& directive, const void* text) {
  static const char kNull[] = "(null)";
  const bool wide = text != nullptr && directive.wide_arg;
  if (text == nullptr) text = kNull;
  int length = 0;
  if (wide) {
    const WCHAR* w = static_cast<const WCHAR*>(text);
    while (w[length] && (directive.precision < 0 || length < directive.precision)) ++length;
  } else {
    const char* a = static_cast<const char*>(text);
    while (a[length] && (directive.precision < 0 || length < directive.precision)) ++length;
  }
  const int fill = directive.width > length ? directive.width - length : 0;
  if (!directive.left) Pad(out, fill, static_cast<Char>(directive.zero ? '0' : ' '));
  for (int i = 0; i < length; ++i) {
    out.Put(wide ? FromWide<Char>(static_cast<const WCHAR*>(text)[i])
                 : FromAnsi<Char>(static_cast<const char*>(text)[i]));
  }
  if (directive.left) Pad(out, fill, static_cast<Char>(' '));
}

template <typename Char>
int Format(Char* buffer, const Char* format, va_list args) {
  Output<Char> out(buffer);
  const bool wide_output = sizeof(Char) != 1;
  for (const Char* f = format; *f;) {
    if (*f != '%') {
      out.Put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.Put(*f++);
      continue;
    }
    Directive directive;
    for (;; ++f) {
      if (*f == '-')
        directive.left = true;
      else if (*f == '0')
        directive.zero = true;
      else if (*f == '#')
        directive.alternate = true;
      else
        break;
    }
    while (*f >= '0' && *f <= '9') directive.width = directive.width * 10 + (*f++ - '0');
    if (*f == '.') {
      ++f;
      directive.precision = 0;
      while (*f >= '0' && *f <= '9') directive.precision = directive.precision * 10 + (*f++ - '0');
    }
    int size = 0;  // -1 h, +1 l, 0 none
    if (*f == 'h') {
      size = -1;
      ++f;
    } else if (*f == 'l' || *f == 'w') {
      size = 1;
      ++f;
    } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
      directive.wide64 = true;
      f += 3;
    }
    const Char type = *f;
    if (type == 0) break;
    ++f;
    switch (type) {
      case 'c':
      case 'C': {
        // %c is the output's own width, %C the other one; h and l override both.
        const bool upper = type == 'C';
        directive.wide_arg = size > 0 || (size == 0 && (upper != wide_output));
        const int value = va_arg(args, int);
        const Char c = directive.wide_arg ? FromWide<Char>(static_cast<WCHAR>(value))
                                          : FromAnsi<Char>(static_cast<char>(value));
        const int fill = directive.width > 1 ? directive.width - 1 : 0;
        if (!directive.left) Pad(out, fill, static_cast<Char>(' '));
        out.Put(c);
        if (directive.left) Pad(out, fill, static_cast<Char>(' '));
        break;
      }
      case 's':
      case 'S': {
        const bool upper = type == 'S';
        directive.wide_arg = size > 0 || (size == 0 && (upper != wide_output));
        PutString(out, directive, va_arg(args, const void*));
        break;
      }
      case 'd':
      case 'i': {
        const int64_t v = directive.wide64 ? va_arg(args, int64_t) : va_arg(args, int32_t);
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        PutNumber(out, directive, magnitude, v < 0, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        const uint64_t v = directive.wide64 ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        PutNumber(out, directive, v, false, type == 'u' ? 10 : 16, type == 'X');
        break;
      }
      default:
        out.Put(type);
        break;
    }
  }
  return out.Finish();
}

}  // namespace

int wsprintfW(LPWSTR out, LPCWSTR format, ...) {
  qmbplat::Note(qmbplat::Call::wsprintfW, qmbplat::Utf8FromWide(format));
  va_list args;
  va_start(args, format);
  const int n = Format<WCHAR>(out, format, args);
  va_end(args);
  return n;
}

int wvsprintfA(LPSTR out, LPCSTR format, va_list args) {
  qmbplat::Note(qmbplat::Call::wvsprintfA, format);
  return Format<char>(out, format, args);
}

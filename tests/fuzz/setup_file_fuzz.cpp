// Fuzz target of qmbpack's reading commands: the input is a setup executable, and `info` and
// `verify` (text and JSON), `list` (both containers, text and JSON) and `extract --all` run on it
// in this process, their standard output and error captured. Each must exit with 0 or 1; what a
// --json run prints, whatever its exit code, must be valid UTF-8 and one valid JSON document; no
// text output may carry a control character from the file (C0 but line feed and tab, DEL, C1, nor
// a byte that a terminal could take for C1); `extract` leaves only the entries' files (named
// <id>.bin, or by a manifest under names that pass the payload name check), and nothing is left
// beside the input; the host layer holds no more handles, heap blocks or views than
// before. HeapAlloc refuses blocks above kHeapBlockLimit (a container may announce any
// dictionary).
#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "payload/name.h"
#include "support/files.h"
#include "tools/qmbpack/commands.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kHeapBlockLimit = 64u << 20;

// Standard output and standard error of one call, through files of the scratch folder.
struct Captured {
  int code = 0;
  std::string out;
  std::string err;
};

std::string Slurp(const std::string& path) {
  FUZZ_CHECK(std::filesystem::is_regular_file(path));
  const std::vector<uint8_t> bytes = qmbtest::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

template <typename Command>
Captured Capture(const Command& command) {
  static const std::string out_path = qmbfuzz::ScratchDir() + "/stdout.txt";
  static const std::string err_path = qmbfuzz::ScratchDir() + "/stderr.txt";
  fflush(stdout);
  fflush(stderr);
  const int saved_out = dup(1), saved_err = dup(2);
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FUZZ_CHECK(saved_out >= 0 && saved_err >= 0 && out >= 0 && err >= 0);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  Captured c;
  c.code = qmbpack::RunGuarded(command);
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  c.out = Slurp(out_path);
  c.err = Slurp(err_path);
  return c;
}

// The length of the UTF-8 sequence at text[i] and its code point, or 0 when it is not valid.
size_t Utf8At(const std::string& text, size_t i, uint32_t* point) {
  const unsigned char c = static_cast<unsigned char>(text[i]);
  size_t n;
  uint32_t v, least;
  if (c < 0x80) {
    *point = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char d = static_cast<unsigned char>(text[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *point = v;
  return n;
}

bool ValidUtf8(const std::string& text) {
  uint32_t point;
  for (size_t i = 0, n; i < text.size(); i += n) {
    if ((n = Utf8At(text, i, &point)) == 0) return false;
  }
  return true;
}

// No C0 control but line feed and tab, no DEL, no C1 as a code point, and no lone byte of the C1
// range (a terminal in an 8-bit mode takes 0x9B for CSI).
bool TerminalSafe(const std::string& text) {
  uint32_t point;
  for (size_t i = 0, n; i < text.size(); i += n) {
    n = Utf8At(text, i, &point);
    if (n == 0) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80 && c <= 0x9F) return false;
      n = 1;
      continue;
    }
    if (point < 0x20 && point != '\n' && point != '\t') return false;
    if (point >= 0x7F && point <= 0x9F) return false;
  }
  return true;
}

// A JSON value (RFC 8259) over the whole text, with a bound on nesting.
class JsonCheck {
 public:
  explicit JsonCheck(const std::string& text) : t_(text) {}
  bool Valid() {
    Blank();
    if (!Value(0)) return false;
    Blank();
    return i_ == t_.size();
  }

 private:
  bool Value(int depth) {
    if (depth > 64 || i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '{') return Members(depth);
    if (c == '[') return Elements(depth);
    if (c == '"') return String();
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return Word("true") || Word("false") || Word("null");
  }
  bool Members(int depth) {
    ++i_;
    Blank();
    if (Take('}')) return true;
    do {
      Blank();
      if (!String()) return false;
      Blank();
      if (!Take(':')) return false;
      Blank();
      if (!Value(depth + 1)) return false;
      Blank();
    } while (Take(','));
    return Take('}');
  }
  bool Elements(int depth) {
    ++i_;
    Blank();
    if (Take(']')) return true;
    do {
      Blank();
      if (!Value(depth + 1)) return false;
      Blank();
    } while (Take(','));
    return Take(']');
  }
  bool String() {
    if (!Take('"')) return false;
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (i_ >= t_.size()) return false;
        const char e = t_[i_++];
        if (e == 'u') {
          for (int k = 0; k < 4; ++k, ++i_) {
            if (i_ >= t_.size() || !isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
          }
        } else if (std::string("\"\\/bfnrt").find(e) == std::string::npos) {
          return false;
        }
        continue;
      }
      ++i_;
    }
    return false;
  }
  bool Number() {
    Take('-');
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool Digits() {
    const size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Word(const char* w) {
    const size_t n = strlen(w);
    if (t_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  bool Take(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  void Blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  const std::string& t_;
  size_t i_ = 0;
};

void CheckCommand(const Captured& c, bool json) {
  FUZZ_CHECK(c.code == qmbpack::kExitOk || c.code == qmbpack::kExitInput);
  FUZZ_CHECK(TerminalSafe(c.err));
  if (json && !c.out.empty()) {
    FUZZ_CHECK(ValidUtf8(c.out));
    FUZZ_CHECK(JsonCheck(c.out).Valid());
  } else {
    FUZZ_CHECK(TerminalSafe(c.out));
  }
}

// The names in `dir`.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  return names;
}

// "<16 hexadecimal digits>.bin", the name extract gives an entry.
bool EntryFileName(const std::string& name) {
  if (name.size() != 20 || name.compare(16, 4, ".bin") != 0) return false;
  for (size_t i = 0; i < 16; ++i) {
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmbfuzz::SetUp(kHeapBlockLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in_dir = qmbfuzz::ScratchDir() + "/in";
  static const std::string out_dir = qmbfuzz::ScratchDir() + "/out";
  static const std::string file = in_dir + "/setup.exe";
  static const bool made = fs::create_directories(in_dir) && fs::create_directories(out_dir);
  (void)made;
  FUZZ_CHECK(qmbtest::WriteBytes(file, data, size));
  const qmbfuzz::HostHoldings before = qmbfuzz::HostHoldings::Now();

  for (const bool json : {false, true}) {
    qmbpack::InfoOptions info;
    info.files = {file};
    info.json = json;
    CheckCommand(Capture([&] { return qmbpack::RunInfo(info); }), json);
    qmbpack::VerifyOptions verify;
    verify.files = {file};
    verify.json = json;
    CheckCommand(Capture([&] { return qmbpack::RunVerify(verify); }), json);
  }
  for (const char* container : {"payload", "engine"}) {
    for (const bool json : {false, true}) {
      qmbpack::ListOptions list;
      list.files = {file};
      list.container = container;
      list.json = json;
      CheckCommand(Capture([&] { return qmbpack::RunList(list); }), json);
    }
  }
  for (const char* container : {"payload", "engine"}) {
    qmbpack::ExtractOptions extract;
    extract.file = file;
    extract.container = container;
    extract.all = true;
    extract.output_dir = out_dir;
    CheckCommand(Capture([&] { return qmbpack::RunExtract(extract); }), false);
    for (const auto& e : fs::recursive_directory_iterator(out_dir)) {
      const std::string path = fs::relative(e.path(), out_dir).generic_string();
      FUZZ_CHECK(EntryFileName(path) ||
                 PayloadCheckName(path.data(), static_cast<DWORD>(path.size()), nullptr) == 0);
    }
    for (const std::string& name : Names(out_dir)) fs::remove_all(out_dir + "/" + name);
  }
  FUZZ_CHECK(qmbfuzz::HostHoldings::Now() == before);
  const std::vector<std::string> beside = Names(in_dir);
  FUZZ_CHECK(beside.size() == 1 && beside[0] == "setup.exe");
  return 0;
}

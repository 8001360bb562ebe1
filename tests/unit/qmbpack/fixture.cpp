// The qmbpack tests' inputs and program runner.
#include "unit/qmbpack/fixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "pack/pe_image.h"
#include "support/child_process.h"
#include "unit/pe/pe_fixture.h"

namespace qmbpack_test {
namespace {

using qmbfixture::Put16;
using qmbfixture::Put32;

// Builds small PE images in memory as test inputs and runs the pack tool on them as a child
// process. Each image starts as a bare frame of sections; a version resource or an export table is
// then assembled in its own buffer, copied into the section's raw data and announced in the data
// directory. Version data starts as a tree of nodes that is flattened into one blob. One shared
// setting picks the host or the Wine binary, and both the command line and the environment follow
// it, so it must be set before the run it should affect.
void Put16v(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
// Lowest byte first, as PE structures need: 0x80000018 becomes 18 00 00 80.
void Put32v(std::vector<uint8_t>* b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b->push_back(static_cast<uint8_t>(v >> (8 * k)));
}
void Align4(std::vector<uint8_t>* b, size_t base) {
  while ((b->size() - base) % 4 != 0) b->push_back(0);
}

// A node of a version resource: wLength, wValueLength, wType, key, padding, value, padding,
// children; wLength leaves out the padding behind the node.
struct Node {
  std::u16string key;
  uint16_t type = 1;
  uint16_t value_length = 0;  // characters for text, bytes for binary
  std::vector<uint8_t> value;
  std::vector<Node> children;
};

// Children are written inside their parent's span, so a parent's length covers them and the
// padding between them. Example: "Translation" takes 6 bytes of header, 22 of key and 2 of
// terminator, is padded from 30 to 32, and with its 4-byte value has wLength 36.
void Serialize(const Node& n, std::vector<uint8_t>* out) {
  // Pads before `start` is taken, so these bytes count towards the parent but not towards this
  // node.
  Align4(out, 0);
  const size_t start = out->size();
  // Placeholder for wLength, patched at the end once the children's size is known. The field has
  // 16 bits, so a whole tree must stay below 64 KiB.
  Put16v(out, 0);
  Put16v(out, n.value_length);
  Put16v(out, n.type);
  for (char16_t c : n.key) Put16v(out, c);
  Put16v(out, 0);
  Align4(out, 0);
  out->insert(out->end(), n.value.begin(), n.value.end());
  for (const Node& child : n.children) Serialize(child, out);
  const size_t length = out->size() - start;
  (*out)[start] = static_cast<uint8_t>(length);
  (*out)[start + 1] = static_cast<uint8_t>(length >> 8);
}

// `slot` is the value's full width in characters, including the terminator, and wValueLength
// reports it whatever the text's length. Shorter text is filled up with zeros; text of `slot`
// characters or more is cut there and has no terminator.
Node Text(const std::u16string& key, size_t slot, const std::u16string& text = u"") {
  Node n;
  n.key = key;
  n.value_length = static_cast<uint16_t>(slot);
  for (size_t i = 0; i < slot; ++i) Put16v(&n.value, i < text.size() ? text[i] : 0);
  return n;
}

std::vector<uint8_t> VersionBlob(uint64_t file_version, uint64_t product_version,
                                 size_t extra_strings = 0) {
  Node root;
  root.key = u"VS_VERSION_INFO";
  root.type = 0;
  // Bytes, not characters, because the type is binary: the 13 words below at 4 bytes each.
  root.value_length = 52;
  // The fixed version record. Each 64-bit version goes in as two words, high half first:
  // 0x0009000000000000 gives 0x00090000 and 0, which reads as 9.0.0.0.
  for (uint32_t w :
       {0xFEEF04BDu, 0x00010000u, static_cast<uint32_t>(file_version >> 32),
        static_cast<uint32_t>(file_version), static_cast<uint32_t>(product_version >> 32),
        static_cast<uint32_t>(product_version), 0x3Fu, 0x20u, 0x40004u, 1u, 0u, 0u, 0u}) {
    Put32v(&root.value, w);
  }
  Node table;
  // Language 0 and code page 0x04B0 (UTF-16) in hex; the Translation value below must name the
  // same pair for readers to find this table.
  table.key = u"000004b0";
  for (const char16_t* key :
       {u"ProductName", u"ProductVersion", u"CompanyName", u"LegalCopyright", u"Email", u"WebSite",
        u"FileDescription", u"FileVersion", u"OriginalFilename"}) {
    table.children.push_back(Text(key, 64));
  }
  // The slot is an exact fit: six letters and the terminator.
  table.children.push_back(Text(u"InternalName", 7, u"loader"));
  table.children.push_back(Text(u"Comments", 15, u"Setup launcher"));
  table.children.push_back(Text(u"ProductCode", 39));
  table.children.push_back(Text(u"PackageCode", 39));
  table.children.push_back(Text(u"Arguments", 64));
  table.children.push_back(Text(u"SpecialBuild", 64));
  for (size_t i = 1; i <= extra_strings; ++i) {
    const std::string number = std::to_string(i);
    const std::u16string digits(number.begin(), number.end());
    // For i = 12 this adds key "X12" with value "v12" in a slot of 4: the letter, two digits and
    // the terminator.
    table.children.push_back(Text(u"X" + digits, digits.size() + 2, u"v" + digits));
  }
  Node strings;
  strings.key = u"StringFileInfo";
  // Copies the table, so strings added to it after this point would not reach the blob.
  strings.children.push_back(table);
  Node translation;
  translation.key = u"Translation";
  translation.type = 0;
  translation.value_length = 4;
  Put16v(&translation.value, 0x0000);
  Put16v(&translation.value, 0x04B0);
  Node vars;
  vars.key = u"VarFileInfo";
  vars.children.push_back(translation);
  root.children = {strings, vars};
  std::vector<uint8_t> blob;
  Serialize(root, &blob);
  return blob;
}

// The file offset and address of the section named `name`.
qmb::pack::PeSection SectionOf(const std::vector<uint8_t>& pe, const std::string& name) {
  qmb::pack::PeImage image;
  qmb::pack::ParsePe(pe, &image);
  for (const qmb::pack::PeSection& s : image.sections) {
    if (s.name == name) return s;
  }
  return {};
}

// Puts a resource directory with one RT_VERSION resource (name 1, language 0) holding `blob`
// into the section `.rsrc` and points the resource data directory at it.
void PutVersionResource(std::vector<uint8_t>* pe, const std::vector<uint8_t>& blob) {
  const qmb::pack::PeSection rsrc = SectionOf(*pe, ".rsrc");
  std::vector<uint8_t> d;
  auto directory = [&d](uint32_t id, uint32_t target) {
    for (uint32_t w : {0u, 0u, 0u}) Put32v(&d, w);
    Put16v(&d, 0);  // named entries
    Put16v(&d, 1);  // id entries
    Put32v(&d, id);
    Put32v(&d, target);
  };
  // Three levels follow: type, name, language. Each directory is 16 bytes plus one 8-byte entry,
  // so they lie at 0, 24 and 48. The high bit marks a target as another directory; the last entry
  // lacks it and leads to the data entry at 72.
  directory(16, 0x80000000u | 24);
  directory(1, 0x80000000u | 48);
  directory(0, 72);
  // Unlike the directory targets, which count from the section's start, the data entry holds an
  // image-relative address. The entry is 16 bytes long, so the blob begins at 72 + 16 = 88.
  Put32v(&d, rsrc.virtual_address + 88);
  Put32v(&d, static_cast<uint32_t>(blob.size()));
  Put32v(&d, 0);
  Put32v(&d, 0);
  d.insert(d.end(), blob.begin(), blob.end());
  std::fill(pe->begin() + rsrc.pointer_to_raw_data,
            pe->begin() + rsrc.pointer_to_raw_data + rsrc.size_of_raw_data, 0);
  std::copy(d.begin(), d.end(), pe->begin() + rsrc.pointer_to_raw_data);
  // Data directory entry 2, the resource table: address first, then size.
  Put32(pe, qmbfixture::kOptionalOffset + 96 + 2 * 8, rsrc.virtual_address);
  Put32(pe, qmbfixture::kOptionalOffset + 96 + 2 * 8 + 4, static_cast<uint32_t>(d.size()));
}

}  // namespace

std::vector<uint8_t> MakeLauncher(size_t extra_strings) {
  const std::vector<uint8_t> blob =
      VersionBlob(0x0009000000000000ull, 0x0009000000000000ull, extra_strings);
  // Room for the directories and the blob, rounded up to 0x200 and at least 0xA00. A blob of 3000
  // bytes needs 3088 and gets 3584.
  const uint32_t rsrc =
      std::max<uint32_t>(0xA00, (static_cast<uint32_t>(blob.size()) + 88 + 0x1FF) & ~0x1FFu);
  std::vector<uint8_t> pe = qmbfixture::MakePe({{".text", 0x600, 0x5F0, 0x60000020},
                                                {".rsrc", rsrc, rsrc - 0x10, 0x40000040},
                                                {".reloc", 0x200, 0x20, 0x42000040}});
  PutVersionResource(&pe, blob);
  return pe;
}

std::vector<uint8_t> MakeEngine(const std::string& export_name, bool dll) {
  std::vector<uint8_t> pe = qmbfixture::MakePe({{".text", 0x400, 0x3F0, 0x60000020},
                                                {".edata", 0x200, 0x100, 0x40000040},
                                                {".reloc", 0x200, 0x20, 0x42000040}});
  // The COFF characteristics: executable, 32-bit machine and DLL.
  if (dll) Put16(&pe, qmbfixture::kPeOffset + 22, 0x2102);
  const qmb::pack::PeSection edata = SectionOf(pe, ".edata");
  const qmb::pack::PeSection text = SectionOf(pe, ".text");
  const uint32_t va = edata.virtual_address;
  std::vector<uint8_t> e;
  // Export directory (40 bytes), then the three tables and the two names.
  const uint32_t functions = va + 40, names = va + 44, ordinals = va + 48, name = va + 52;
  const uint32_t dll_name = name + static_cast<uint32_t>(export_name.size()) + 1;
  for (uint32_t w : {0u, 0u, 0u, dll_name, 1u, 1u, 1u, functions, names, ordinals}) Put32v(&e, w);
  // The export points at the start of .text. An address inside the export directory's own range
  // would be read as a forwarder string.
  Put32v(&e, text.virtual_address);
  Put32v(&e, name);
  // An index into the function table, not the public ordinal; with the base of 1 the export has
  // ordinal 1.
  Put16v(&e, 0);
  Put16v(&e, 0);
  e.insert(e.end(), export_name.begin(), export_name.end());
  e.push_back(0);
  for (char c : std::string("QMB.DLL")) e.push_back(static_cast<uint8_t>(c));
  e.push_back(0);
  std::fill(pe.begin() + edata.pointer_to_raw_data,
            pe.begin() + edata.pointer_to_raw_data + edata.size_of_raw_data, 0);
  std::copy(e.begin(), e.end(), pe.begin() + edata.pointer_to_raw_data);
  Put32(&pe, qmbfixture::kOptionalOffset + 96, va);
  Put32(&pe, qmbfixture::kOptionalOffset + 100, static_cast<uint32_t>(e.size()));
  return pe;
}

std::vector<uint8_t> MakeVersioned(uint64_t file_version, uint64_t product_version) {
  std::vector<uint8_t> pe = qmbfixture::MakePe(
      {{".text", 0x200, 0x100, 0x60000020}, {".rsrc", 0xA00, 0x9F0, 0x40000040}});
  Put16(&pe, qmbfixture::kPeOffset + 22, 0x2102);
  PutVersionResource(&pe, VersionBlob(file_version, product_version));
  return pe;
}

// The same size and seed give the same bytes on every run; text and code-like stretches alternate
// at random.
std::vector<uint8_t> MixedBytes(size_t size, uint32_t seed) {
  static const char* kWords[] = {"the ",       "setup ", "launcher ", "engine ", "payload ",
                                 "container ", "entry ", "section ",  "file ",   "version ",
                                 "\n",         "of ",    "and "};
  std::vector<uint8_t> out;
  out.reserve(size);
  // A xorshift state of zero stays zero forever, so seed 0 is replaced and gives the same bytes as
  // seed 1.
  uint32_t x = seed ? seed : 1;
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  while (out.size() < size) {
    if ((next() & 3) == 0) {
      // A stretch of "machine code": opcodes from a small set with random operands.
      for (int i = 0; i < 64; ++i) {
        const uint32_t r = next();
        out.push_back(static_cast<uint8_t>((r & 7) == 0 ? 0x8B : (r & 7) == 1 ? 0xE8 : r >> 24));
      }
    } else {
      const char* w = kWords[next() % (sizeof kWords / sizeof *kWords)];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  // The last word or stretch may overshoot, so the excess is cut off.
  out.resize(size);
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult Run(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env) {
  qmbtest::ChildResult child = qmbtest::RunChild(args, env);
  RunResult result;
  result.status = child.status;
  result.out = std::move(child.out);
  result.err = std::move(child.err);
  return result;
}

namespace {
Binary g_binary = Binary::kHost;
}  // namespace

// Stays in force for all later runs in this process. It does not check that the binary exists;
// WineBinaryAvailable answers that. In builds without QMB_WINDOWS_BIN the host tool runs whatever
// is chosen.
void UseBinary(Binary binary) { g_binary = binary; }

bool WineBinaryAvailable() {
#ifdef QMB_WINDOWS_BIN
  std::error_code error;
  // The overload with an error code makes a missing path return false instead of throwing.
  return std::filesystem::is_regular_file(QMB_WINDOWS_BIN "/qmbpack.exe", error);
#else
  return false;
#endif
}

std::vector<std::string> QmbpackCommand() {
#ifdef QMB_WINDOWS_BIN
  if (g_binary == Binary::kWine) return {QMB_WINE_RUN, QMB_WINDOWS_BIN "/qmbpack.exe"};
#endif
  return {QMBPACK_BIN};
}

std::vector<std::pair<std::string, std::string>> QmbpackEnvironment() {
#ifdef QMB_WINDOWS_BIN
  // Wine reads the arguments' bytes in the locale's character set: UTF-8, as the host tool does.
  if (g_binary == Binary::kWine)
    return {{"QMB_WINE_PREFIX", QMB_WINE_PREFIX}, {"LC_ALL", "C.UTF-8"}};
#endif
  return {};
}

// The caller's variables follow the defaults, and a name given in both stays in the list twice.
RunResult Qmbpack(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> all = QmbpackCommand();
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> both = QmbpackEnvironment();
  both.insert(both.end(), env.begin(), env.end());
  return Run(all, both);
}

// Looks at the folder itself, not its subfolders, and returns bare names in no fixed order. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = e.path().filename().string();
    // "a.tmp" matches; a file named just ".tmp" does not, because something must precede the
    // suffix.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
  }
  return found;
}

}  // namespace qmbpack_test

// The qmbpack tests' inputs, program runner, read-back checks and the Tool fixture.
#include "support/tool_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "container/extract.h"
#include "container/reader.h"
#include "pack/container_marks.h"
#include "pack/entry_ids.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "support/child_process.h"
#include "support/pe_fixture.h"
#ifdef QMB_WINDOWS_BIN
#include "support/wine_run.h"
#endif

namespace qmbtest {
namespace {

using qmbtest::Put16;
using qmbtest::Put32;

// Appends the low byte first and grows the vector, while Put16 overwrites bytes that must already
// exist. The blobs below are built by appending; Put16 and Put32 then patch the finished image.
void Put16v(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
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
  // 1 marks a text value and 0 a binary one, so only the root and Translation change it.
  uint16_t type = 1;
  uint16_t value_length = 0;  // characters for text, bytes for binary
  std::vector<uint8_t> value;
  std::vector<Node> children;
};

// Writes the node and its children depth first. Alignment is counted from the start of `out`, so
// the blob must later sit at a multiple of four in its section; PutVersionResource puts it at 88.
// Padding before a child falls inside the parent's length but not in the child's own.
void Serialize(const Node& n, std::vector<uint8_t>* out) {
  Align4(out, 0);
  const size_t start = out->size();
  // A placeholder for wLength, which is known only once all children are written.
  Put16v(out, 0);
  Put16v(out, n.value_length);
  Put16v(out, n.type);
  for (char16_t c : n.key) Put16v(out, c);
  Put16v(out, 0);
  Align4(out, 0);
  out->insert(out->end(), n.value.begin(), n.value.end());
  for (const Node& child : n.children) Serialize(child, out);
  // Taken before the next sibling adds its padding. The field has 16 bits, so the whole tree must
  // stay below 65,536 bytes.
  const size_t length = out->size() - start;
  (*out)[start] = static_cast<uint8_t>(length);
  (*out)[start + 1] = static_cast<uint8_t>(length >> 8);
}

// A text node with a value of exactly `slot` UTF-16 units, filled up with zeros. The slot must
// count the terminating zero, as longer text is cut without one: "loader" in a slot of 7 gives six
// letters and a zero, value_length 7 and 14 bytes.
Node Text(const std::u16string& key, size_t slot, const std::u16string& text = u"") {
  Node n;
  n.key = key;
  n.value_length = static_cast<uint16_t>(slot);
  for (size_t i = 0; i < slot; ++i) Put16v(&n.value, i < text.size() ? text[i] : 0);
  return n;
}

// Builds the tree from the leaves upwards, because push_back copies a node: children added to
// `table` after it went into `strings` would be lost.
std::vector<uint8_t> VersionBlob(uint64_t file_version, uint64_t product_version,
                                 size_t extra_strings = 0) {
  Node root;
  root.key = u"VS_VERSION_INFO";
  root.type = 0;
  // The 13 values of the fixed file information below, four bytes each.
  root.value_length = 52;
  // Each version goes in as two halves, the high one first: 0x0002000100000007 becomes 0x00020001
  // and 0x00000007, which reads as 2.1.0.7.
  for (uint32_t w :
       {0xFEEF04BDu, 0x00010000u, static_cast<uint32_t>(file_version >> 32),
        static_cast<uint32_t>(file_version), static_cast<uint32_t>(product_version >> 32),
        static_cast<uint32_t>(product_version), 0x3Fu, 0x20u, 0x40004u, 1u, 0u, 0u, 0u}) {
    Put32v(&root.value, w);
  }
  Node table;
  // Language 0000 and code page 04b0 (1200, UTF-16) in hex; the Translation value below must name
  // the same pair, since readers use it to find this table.
  table.key = u"000004b0";
  for (const char16_t* key :
       {u"ProductName", u"ProductVersion", u"CompanyName", u"LegalCopyright", u"Email", u"WebSite",
        u"FileDescription", u"FileVersion", u"OriginalFilename"}) {
    table.children.push_back(Text(key, 64));
  }
  table.children.push_back(Text(u"InternalName", 7, u"loader"));
  table.children.push_back(Text(u"Comments", 15, u"Setup launcher"));
  // 39 units hold 38 characters and the zero, the length of a GUID written with braces and dashes.
  table.children.push_back(Text(u"ProductCode", 39));
  table.children.push_back(Text(u"PackageCode", 39));
  table.children.push_back(Text(u"Arguments", 64));
  table.children.push_back(Text(u"SpecialBuild", 64));
  // Small strings that make the blob larger on request. For i = 12 the key is X12 and the value
  // v12, in a slot of 4 units: three characters and the zero.
  for (size_t i = 1; i <= extra_strings; ++i) {
    const std::string number = std::to_string(i);
    const std::u16string digits(number.begin(), number.end());
    table.children.push_back(Text(u"X" + digits, digits.size() + 2, u"v" + digits));
  }
  Node strings;
  strings.key = u"StringFileInfo";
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
  // A name that is not found gives a default section rather than an error, so callers must ask
  // only for sections they gave to MakePe.
  return {};
}

// Puts a resource directory with one RT_VERSION resource (name 1, language 0) holding `blob`
// into the section `.rsrc` and points the resource data directory at it.
void PutVersionResource(std::vector<uint8_t>* pe, const std::vector<uint8_t>& blob) {
  // The bytes are laid out as three directories of 24 bytes at 0, 24 and 48, the data entry of 16
  // bytes at 72 and the blob at 88. The section's raw data must have room for 88 bytes and the
  // blob, as nothing here checks it.
  const qmb::pack::PeSection rsrc = SectionOf(*pe, ".rsrc");
  std::vector<uint8_t> d;
  // One directory with a single entry: a header of 16 bytes and an entry of 8. `target` counts
  // from the start of the resource data, and its high bit says that another directory lies there.
  auto directory = [&d](uint32_t id, uint32_t target) {
    for (uint32_t w : {0u, 0u, 0u}) Put32v(&d, w);
    Put16v(&d, 0);  // named entries
    Put16v(&d, 1);  // id entries
    Put32v(&d, id);
    Put32v(&d, target);
  };
  directory(16, 0x80000000u | 24);
  directory(1, 0x80000000u | 48);
  // Without the high bit the target is the data entry, which ends the path of type, name and
  // language.
  directory(0, 72);
  // Unlike the directory offsets, the data entry holds an address relative to the image base,
  // hence the section's address is added.
  Put32v(&d, rsrc.virtual_address + 88);
  Put32v(&d, static_cast<uint32_t>(blob.size()));
  Put32v(&d, 0);
  Put32v(&d, 0);
  d.insert(d.end(), blob.begin(), blob.end());
  // Clears MakePe's fill pattern, so that only zeros follow the blob.
  std::fill(pe->begin() + rsrc.pointer_to_raw_data,
            pe->begin() + rsrc.pointer_to_raw_data + rsrc.size_of_raw_data, 0);
  std::copy(d.begin(), d.end(), pe->begin() + rsrc.pointer_to_raw_data);
  // The data directories start 96 bytes into a PE32 optional header, 8 bytes each; index 2 is the
  // resource directory. Its size is the bytes used, not the section's raw size.
  Put32(pe, qmbtest::kOptionalOffset + 96 + 2 * 8, rsrc.virtual_address);
  Put32(pe, qmbtest::kOptionalOffset + 96 + 2 * 8 + 4, static_cast<uint32_t>(d.size()));
}

}  // namespace

std::vector<uint8_t> MakeLauncher(size_t extra_strings) {
  const std::vector<uint8_t> blob =
      VersionBlob(0x0009000000000000ull, 0x0009000000000000ull, extra_strings);
  // Rounds the blob and the 88 bytes before it up to the file alignment of 0x200, with 0xA00 as
  // the least. A blob of 3,000 bytes gives 3,088, rounded up to 3,584 (0xE00).
  const uint32_t rsrc =
      std::max<uint32_t>(0xA00, (static_cast<uint32_t>(blob.size()) + 88 + 0x1FF) & ~0x1FFu);
  std::vector<uint8_t> pe = qmbtest::MakePe({{".text", 0x600, 0x5F0, 0x60000020},
                                             {".rsrc", rsrc, rsrc - 0x10, 0x40000040},
                                             {".reloc", 0x200, 0x20, 0x42000040}});
  PutVersionResource(&pe, blob);
  return pe;
}

// An image with one export by name. Its address is the start of `.text`, which holds only MakePe's
// fill pattern, so the export can be looked up but there is no real code to call.
std::vector<uint8_t> MakeEngine(const std::string& export_name, bool dll) {
  std::vector<uint8_t> pe = qmbtest::MakePe({{".text", 0x400, 0x3F0, 0x60000020},
                                             {".edata", 0x200, 0x100, 0x40000040},
                                             {".reloc", 0x200, 0x20, 0x42000040}});
  // MakePe's 0x0102 with the DLL bit 0x2000 added.
  if (dll) Put16(&pe, qmbtest::kPeOffset + 22, 0x2102);
  const qmb::pack::PeSection edata = SectionOf(pe, ".edata");
  const qmb::pack::PeSection text = SectionOf(pe, ".text");
  const uint32_t va = edata.virtual_address;
  std::vector<uint8_t> e;
  // Export directory (40 bytes), then the three tables and the two names.
  const uint32_t functions = va + 40, names = va + 44, ordinals = va + 48, name = va + 52;
  const uint32_t dll_name = name + static_cast<uint32_t>(export_name.size()) + 1;
  // Ten values make the 40 bytes of the directory. The three ones are the ordinal base, the number
  // of functions and the number of names.
  for (uint32_t w : {0u, 0u, 0u, dll_name, 1u, 1u, 1u, functions, names, ordinals}) Put32v(&e, w);
  Put32v(&e, text.virtual_address);
  Put32v(&e, name);
  // The index into the function table, not the public ordinal: index 0 plus the base 1 makes
  // ordinal 1. The second zero is the padding.
  Put16v(&e, 0);
  Put16v(&e, 0);
  e.insert(e.end(), export_name.begin(), export_name.end());
  e.push_back(0);
  for (char c : std::string("QMB.DLL")) e.push_back(static_cast<uint8_t>(c));
  e.push_back(0);
  std::fill(pe.begin() + edata.pointer_to_raw_data,
            pe.begin() + edata.pointer_to_raw_data + edata.size_of_raw_data, 0);
  // The raw section has 0x200 bytes. The tables take 52 and the two terminators and "QMB.DLL" 9
  // more, so `export_name` may have at most 451 bytes.
  std::copy(e.begin(), e.end(), pe.begin() + edata.pointer_to_raw_data);
  // Data directory 0 is the export directory: its address at 96, its size at 100.
  Put32(&pe, qmbtest::kOptionalOffset + 96, va);
  Put32(&pe, qmbtest::kOptionalOffset + 100, static_cast<uint32_t>(e.size()));
  return pe;
}

// A DLL with nothing but a version resource to read. The resource section is fixed at 0xA00 bytes,
// which is why no extra strings are offered here.
std::vector<uint8_t> MakeVersioned(uint64_t file_version, uint64_t product_version) {
  std::vector<uint8_t> pe =
      qmbtest::MakePe({{".text", 0x200, 0x100, 0x60000020}, {".rsrc", 0xA00, 0x9F0, 0x40000040}});
  Put16(&pe, qmbtest::kPeOffset + 22, 0x2102);
  PutVersionResource(&pe, VersionBlob(file_version, product_version));
  return pe;
}

// Fills in all but the payload entries, which the caller adds. It stops at the first problem and
// returns it; `*request` is then only partly filled.
std::string StartSetupRequest(const std::string& launcher, const std::string& engine,
                              uint32_t dictionary, qmb::pack::SetupRequest* request) {
  namespace pack = qmb::pack;
  *request = pack::SetupRequest{};
  request->launcher_path = launcher;
  pack::FileFacts facts;
  std::string problem = pack::ReadFileFacts(engine, &facts);
  if (!problem.empty()) return problem;
  // 5 is the read-only bit (1) and the system bit (4).
  request->engine = pack::EntryFromFile(ENGINE_ENTRY_ID, engine, 5, facts);
  problem = pack::ParseGuid(kPackageId, &request->package_id);
  if (!problem.empty()) return problem;
  pack::DefaultContainerOptions(request->package_id, &request->engine_options,
                                &request->payload_options);
  // Must follow DefaultContainerOptions, which fills in both sets of options; this replaces its
  // dictionary sizes.
  request->engine_options.dictionary_size = request->payload_options.dictionary_size = dictionary;
  return "";
}

RunResult Run(const std::vector<std::string>& args,
              const std::vector<std::pair<std::string, std::string>>& env,
              const std::string& workdir) {
  ChildResult child = RunChild(args, env, workdir);
  RunResult result;
  result.status = child.status;
  result.out = std::move(child.out);
  result.err = std::move(child.err);
  return result;
}

namespace {
// Which qmbpack the helpers below start. Tool::SetUp sets it from the test's parameter and
// TearDown puts it back to the host tool. It has no lock, so it must not change while another
// thread starts programs.
Binary g_binary = Binary::kHost;
}  // namespace

void UseBinary(Binary binary) { g_binary = binary; }

// Tells only whether the Windows program was built, not whether Wine works. With the error_code a
// missing or unreadable folder gives false instead of an exception.
bool WineBinaryAvailable() {
#ifdef QMB_WINDOWS_BIN
  std::error_code error;
  return std::filesystem::is_regular_file(QMB_WINDOWS_BIN "/qmbpack.exe", error);
#else
  return false;
#endif
}

// The words that go before the tool's arguments. In a build without QMB_WINDOWS_BIN this is the
// host tool whatever UseBinary was given, so a Wine test has to be skipped there, as SetUp does.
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

RunResult Qmbpack(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& env,
                  const std::string& workdir) {
#ifdef QMB_WINDOWS_BIN
  // qmbpack.exe runs as every Windows program of the tests does (support/wine_run.h), in the
  // test's folder unless told otherwise.
  if (g_binary == Binary::kWine) {
    // RunWine is given the program itself, without the runner that QmbpackCommand puts before it.
    std::vector<std::string> all = {QMB_WINDOWS_BIN "/qmbpack.exe"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<std::pair<std::string, std::string>> both = {{"LC_ALL", "C.UTF-8"}};
    both.insert(both.end(), env.begin(), env.end());
    // The caller's folder comes first, then the current one; if getcwd fails, RunWine gets an
    // empty string.
    char here[4096];
    const std::string cwd = !workdir.empty()                       ? workdir
                            : getcwd(here, sizeof here) != nullptr ? std::string(here)
                                                                   : std::string();
    WineResult wine = RunWine(all, both, 120, cwd);
    return {wine.status, std::move(wine.out), std::move(wine.err)};
  }
#endif
  // Reached only for the host tool, so QmbpackEnvironment adds nothing here and the child gets
  // just the variables in `env`.
  std::vector<std::string> all = QmbpackCommand();
  all.insert(all.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> both = QmbpackEnvironment();
  both.insert(both.end(), env.begin(), env.end());
  return Run(all, both, workdir);
}

// Looks at the folder itself, not at those inside it. A folder that cannot be opened gives an
// empty list too, so an empty result does not prove that the folder exists.
std::vector<std::string> TemporaryFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = e.path().filename().string();
    // A file called just ".tmp" is not counted: something must stand before the ending.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) found.push_back(name);
  }
  return found;
}

// Inserts 0x1000 zero bytes behind the 64-byte DOS header and raises each file offset that points
// past them. For a MakePe image the PE header moves from 0x80 to 0x1080 and the first section's
// data from 0x400 to 0x1400. The shift is a multiple of the file alignment 0x200, so raw data stay
// aligned; addresses in the loaded image are left alone.
std::vector<uint8_t> HeadersMovedPastTheFirstPage(const std::vector<uint8_t>& pe) {
  qmb::pack::PeImage image;
  EXPECT_EQ("", qmb::pack::ParsePe(pe, &image));
  constexpr uint32_t kShift = 0x1000;
  auto add32 = [](std::vector<uint8_t>* b, size_t at, uint32_t add) {
    const uint32_t v = ReadLe32(b->data() + at) + add;
    WriteLe32(b->data() + at, v);
  };
  std::vector<uint8_t> out = pe;
  // The fields are changed at their old places, before the insertion below moves all but this one.
  add32(&out, 0x3C, kShift);
  add32(&out, image.optional_offset + 60, kShift);  // SizeOfHeaders
  for (const qmb::pack::PeSection& s : image.sections) {
    // Zero means that the section has no data in the file, and must stay zero.
    if (s.pointer_to_raw_data != 0) add32(&out, s.header_offset + 20, kShift);
  }
  out.insert(out.begin() + 0x40, kShift, 0);
  return out;
}

// Copies byte for byte, zeros included and with no terminator added; Text below is the way back.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

std::string Text(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Counts line ends, so a last line without one does not count. ExpectUsageErrors relies on this to
// demand one finished line.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// An empty `part` is found in every text.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each line is an id, a tab and an escaped name. The escapes let a name hold a tab or a line end
// without breaking the line format. When an id comes twice, the later line wins.
std::map<std::string, std::string> ReadIdMapFile(const std::string& path) {
  std::map<std::string, std::string> map;
  std::istringstream in(Text(ReadBytes(path)));
  std::string id, escaped;
  while (std::getline(in, id, '\t') && std::getline(in, escaped)) {
    std::string name;
    for (size_t i = 0; i < escaped.size(); ++i) {
      // A lone backslash at the very end has nothing to escape and is kept as it is.
      if (escaped[i] != '\\' || i + 1 == escaped.size()) {
        name.push_back(escaped[i]);
        continue;
      }
      const char c = escaped[++i];
      // For a character other than t, n and r the backslash is dropped and the character kept, so
      // two backslashes give one.
      name.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c);
    }
    map[id] = name;
  }
  return map;
}

// Lets Python's parser judge the text, which also accepts NaN and Infinity. `scratch` is
// overwritten and left behind. False can also mean that the file could not be written or that
// Python failed to run.
bool ValidJson(const std::string& text, const std::string& scratch) {
  if (!WriteText(scratch, text)) return false;
  return Run({"python3", "-c", "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))",
              scratch})
             .status == 0;
}

// Steps through whole sequences and accepts only the shortest form of each character. Surrogates,
// values above U+10FFFF and sequences cut off at the end are refused; an empty text is valid.
bool ValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // Tests the end before it reads, and the conditions below check the bytes in order, so a cut
  // sequence fails without a read past the text.
  auto tail = [&](const unsigned char* q, unsigned lo, unsigned hi) {
    return q < end && *q >= lo && *q <= hi;
  };
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      p += 1;
      continue;
    }
    // The lead bytes C0 and C1 are left out: they could only encode ASCII in two bytes.
    if (c >= 0xC2 && c <= 0xDF && tail(p + 1, 0x80, 0xBF)) {
      p += 2;
      continue;
    }
    // After E0 a second byte below A0 would be a longer form of something under U+0800; after ED
    // one above 9F would be a surrogate, U+D800 to U+DFFF.
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (c >= 0xE0 && c <= 0xEF && tail(p + 1, lo, hi) && tail(p + 2, 0x80, 0xBF)) {
      p += 3;
      continue;
    }
    // After F0 a second byte below 90 would encode a value that fits in three bytes; after F4 one
    // above 8F would pass U+10FFFF.
    const unsigned lo4 = c == 0xF0 ? 0x90 : 0x80, hi4 = c == 0xF4 ? 0x8F : 0xBF;
    if (c >= 0xF0 && c <= 0xF4 && tail(p + 1, lo4, hi4) && tail(p + 2, 0x80, 0xBF) &&
        tail(p + 3, 0x80, 0xBF)) {
      p += 4;
      continue;
    }
    return false;
  }
  return true;
}

// The byte index of the first control character other than a line end, or npos. A tab counts:
// "ab\tc" gives 2.
size_t FirstControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return i;
    // The controls U+0080 to U+009F are two bytes in UTF-8, C2 and then 80 to 9F; the index is
    // that of the C2.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      return i;
    }
  }
  return std::string::npos;
}

ReadBack ReadContainer(const std::string& path, uint32_t offset) {
  ReadBack r;
  ContainerReader* reader = ReaderCreate();
  const WString wide = WidePath(path);
  r.open = ReaderOpen(reader, wide.c_str(), offset);
  if (r.open == 0) {
    // Copied out, because the reader is destroyed before the result is returned.
    r.header = reader->Header;
    EntryHeader h;
    // An entry is kept only if its data could be skipped as well. The end of the container and an
    // error both just end the loop, so a test must check how many entries it got.
    while (ReaderReadEntryHeader(reader, &h) == 0 && ReaderSkipEntry(reader, &h) == 0)
      r.entries.push_back(h);
  }
  ReaderDestroy(reader);
  return r;
}

// Unlike SectionOf, this points into the caller's `image`, so the result is valid only while its
// section list lives unchanged. Null when there is no such section.
const qmb::pack::PeSection* Section(const qmb::pack::PeImage& image, const std::string& name) {
  for (const qmb::pack::PeSection& s : image.sections) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

void Tool::SetUp() {
  UseBinary(GetParam());
  if (OnWine() && !WineBinaryAvailable()) {
    // Leaves SetUp at once and the test body is not run; googletest still calls TearDown, which
    // resets the binary.
    GTEST_SKIP() << "no Windows build with qmbpack.exe: configure the host build with "
                    "-DQMB_WINDOWS_DIR=<folder>";
  }
  namespace fs = std::filesystem;
  launcher_ = dir_.File("loader.exe");
  engine_ = dir_.File("QMB.DLL");
  license_ = dir_.File("license.txt");
  payload_ = dir_.File("payload");
  ASSERT_TRUE(WriteBytes(launcher_, MakeLauncher()));
  ASSERT_TRUE(WriteBytes(engine_, MakeEngine()));
  ASSERT_TRUE(WriteBytes(license_, Bytes("Licence: use it well.\n")));
  fs::create_directories(payload_ + "/bin");
  fs::create_directories(payload_ + "/data");
  ASSERT_TRUE(WriteBytes(payload_ + "/a.txt", Bytes("hello\n")));
  // An empty file, so that builds also meet an entry without data.
  ASSERT_TRUE(WriteBytes(payload_ + "/empty.dat", {}));
  ASSERT_TRUE(WriteBytes(payload_ + "/bin/tool.dll",
                         MakeVersioned(0x0002000100000007ull, 0x0002000000000000ull)));
  ASSERT_TRUE(WriteBytes(payload_ + "/data/mixed.bin", MixedBytes(300000, 3)));
  // Bytes that do not compress: the setup executable exceeds 64 KiB.
  ASSERT_TRUE(WriteBytes(payload_ + "/data/noise.bin", NoiseBytes(80000, 99)));
  // The first time is the last access, the second the last change. Fixed values let tests expect
  // an exact time for the engine.
  const timespec times[2] = {{1600000000, 0}, {1650000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, engine_.c_str(), times, 0));
}

// Tests outside this fixture would otherwise go on with the Wine program.
void Tool::TearDown() { UseBinary(Binary::kHost); }

// The command line of a normal build from the files SetUp made. With `defaults` the two dictionary
// options are left out and the tool's own sizes apply. Builds in one test share ids.txt, so the
// map describes the latest of them.
std::vector<std::string> Tool::BuildArgs(const std::string& output, bool defaults) const {
  std::vector<std::string> args = {"build",
                                   "--launcher",
                                   launcher_,
                                   "--engine",
                                   engine_,
                                   "-o",
                                   output,
                                   "--folder",
                                   payload_,
                                   "--entry",
                                   "fixed:1=" + license_,
                                   "--package-id",
                                   kPackageId,
                                   "--id-map",
                                   dir_.File("ids.txt")};
  if (!defaults) {
    args.insert(args.end(), {"--engine-dictionary", "1MiB", "--payload-dictionary", "1MiB"});
  }
  return args;
}

// The check does not stop the test: the path is returned even when the build failed, and the
// tool's error text is in the failure message.
std::string Tool::Built(const std::string& name) {
  const std::string out = dir_.File(name);
  const RunResult r = Qmbpack(BuildArgs(out));
  EXPECT_EQ(0, r.status) << r.err;
  return out;
}

// Calls the packaging library in this process instead of the tool, so the result does not depend
// on the chosen binary. The entries are the files that BuildArgs names, and ids.txt is written
// here for IdMap to read.
std::string Tool::BuiltWithoutManifest(const std::string& name) {
  namespace pack = qmb::pack;
  const std::string out = dir_.File(name);
  pack::SetupRequest request;
  std::string problem = StartSetupRequest(launcher_, engine_, 1u << 20, &request);
  EXPECT_EQ("", problem);
  std::string ids;
  // Adds one payload entry and its line in the id map. `path` is where the file is read from,
  // `shown` the name that goes into the map.
  const auto add = [&](uint64_t id, const std::string& path, const std::string& shown) {
    pack::FileFacts facts;
    EXPECT_EQ("", pack::ReadFileFacts(path, &facts));
    request.payload.push_back(
        pack::EntryFromFile(id, path, pack::PayloadEntryAttributes(id), facts));
    // Room for an id of up to 22 characters, the tab and the terminating zero.
    char line[24];
    std::snprintf(line, sizeof line, "%s\t", pack::FormatEntryId(id).c_str());
    ids += line + shown + "\n";
  };
  add(pack::FixedPatternId(1), license_, license_);
  // Has to list the same files that SetUp puts into the payload folder; a file added there is not
  // picked up here.
  for (const char* file :
       {"a.txt", "bin/tool.dll", "data/mixed.bin", "data/noise.bin", "empty.dat"})
    add(pack::FolderEntryId(file), payload_ + "/" + file, file);
  pack::SetupResult result;
  EXPECT_EQ("", pack::BuildSetupFile(request, out, &result));
  EXPECT_TRUE(WriteBytes(dir_.File("ids.txt"), Bytes(ids)));
  return out;
}

// Maps each id to the file on disk its data came from. The licence is listed by its full path and
// the others relative to the payload folder. Names are not unescaped, unlike in ReadIdMapFile,
// which does for the fixture's plain names.
std::map<std::string, std::string> Tool::IdMap() const {
  std::map<std::string, std::string> map;
  std::istringstream in(Text(ReadBytes(dir_.File("ids.txt"))));
  std::string id, path;
  while (std::getline(in, id, '\t') && std::getline(in, path)) {
    map[id] = path == license_ ? license_ : payload_ + "/" + path;
  }
  return map;
}

// Each case must end with status 2 and one line on the error output that starts with "qmbpack: "
// and holds the case's message. `untouched` is compared once, after all cases.
void Tool::ExpectUsageErrors(const std::vector<UsageCase>& cases, const std::string& untouched) {
  const std::vector<uint8_t> before = ReadBytes(untouched);
  for (const UsageCase& c : cases) {
    if (c.host_only && OnWine()) continue;
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    const RunResult r = Qmbpack(c.args);
    EXPECT_EQ(2, r.status) << joined << "\n" << r.err;
    EXPECT_EQ(1u, Lines(r.err)) << joined << "\n" << r.err;
    // Position 0, so the line has to begin with the prefix and not merely contain it.
    EXPECT_EQ(0u, r.err.find("qmbpack: ")) << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << joined << "\n" << r.err;
  }
  EXPECT_EQ(before, ReadBytes(untouched));
  // A dash must not be taken for the name of a file to write; this looks in the current folder.
  EXPECT_FALSE(std::filesystem::exists("-"));
  // The only output path checked here, so a case that names an output should use this one.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("x.exe")));
}

// Becomes the end of each test's name, where googletest allows only letters, digits and
// underscores and wants a different text for each parameter.
std::string BinaryName(const ::testing::TestParamInfo<Binary>& which) {
  return which.param == Binary::kHost ? "host" : "wine";
}

}  // namespace qmbtest

// The resources that loader.exe carries, read back out of a linked executable field by field:
// the set of resources and their languages, the manifest's elements and attributes, the icon
// group and the three images. In the Windows build, the system's own resource, icon and
// activation-context calls cross-check the same bytes.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "support/pack_in_memory.h"
#include "support/windows_files.h"

namespace {

using qmb::pack::PeResource;

// The executables that link the resources (QMB_RESOURCE_FILES, separated by ','); a name that
// ends in '?' counts only when the file is there.
std::vector<std::string> Files() {
  // Splits the list at commas by hand, so "a.exe,b.exe?" gives "a.exe" and, when b.exe can be read
  // and isn't empty, "b.exe". Names without the mark are kept unchecked, so a missing one makes
  // the loading test fail rather than go unnoticed.
  std::vector<std::string> names;
  std::string list = QMB_RESOURCE_FILES;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(',', start);
    // The last name has no comma after it. Using the list's length as its end also moves start
    // past the length, which ends the loop.
    if (end == std::string::npos) end = list.size();
    std::string name = list.substr(start, end - start);
    // Advanced before the optional-file check, because the loop header has no step of its own and
    // the continue below would otherwise read the same name again.
    start = end + 1;
    // back() reads the last character, so an entry must have at least one.
    if (name.back() == '?') {
      name.pop_back();
      std::vector<uint8_t> bytes;
      const std::string path = qmbtest::WindowsBinary(name);
      // An unknown build folder, an unreadable file and an empty file are treated alike: the
      // optional name is dropped without a message.
      if (path.empty() || !qmb::pack::ReadWholeFile(path, &bytes) || bytes.empty()) continue;
    }
    names.push_back(name);
  }
  return names;
}

// One executable held in memory. The resources store offsets into bytes rather than copies of
// their data, so the two belong together and bytes must stay as it was read.
struct Loaded {
  std::string path;
  std::vector<uint8_t> bytes;
  std::vector<PeResource> resources;
};

// Loads one file with its resources; skips the test when the Windows build is not known.
#define LOAD_OR_SKIP(name, loaded)                                \
  const std::string path_##loaded = qmbtest::WindowsBinary(name); \
  if (path_##loaded.empty()) GTEST_SKIP() << "no Windows build";  \
  Loaded loaded;                                                  \
  ASSERT_TRUE(Load(path_##loaded, &loaded)) << path_##loaded;

// ParsePe and ReadResources report through a string in which empty means success. The error text
// is dropped here, so a caller learns only that loading failed, and out may then be partly filled.
bool Load(const std::string& path, Loaded* out) {
  out->path = path;
  if (!qmb::pack::ReadWholeFile(path, &out->bytes)) return false;
  qmb::pack::PeImage image;
  if (!qmb::pack::ParsePe(out->bytes, &image).empty()) return false;
  return qmb::pack::ReadResources(out->bytes, image, &out->resources).empty();
}

// Copies one resource's bytes out of the file image. A resource that isn't found gives an empty
// vector, so callers check the size before they read fields from it.
std::vector<uint8_t> Data(const Loaded& l, uint32_t type, uint32_t id) {
  const PeResource* r = qmbtest::FindPeResource(l.resources, type, id, 0);
  if (r == nullptr) return {};
  return std::vector<uint8_t>(l.bytes.begin() + r->data_offset,
                              l.bytes.begin() + r->data_offset + r->size);
}

// Little-endian read without a bounds check: the caller must know that at + 1 is inside the
// vector. Bytes 0x20 0x01 give 0x0120.
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  // Le16 returns an unsigned 32-bit value, so moving the upper half up by 16 bits can't run into a
  // sign bit.
  return Le16(b, at) | (Le16(b, at + 2) << 16);
}

// ---- the manifest as a list of elements --------------------------------------------------------
struct Element {
  std::string path;  // names from the root, joined by '/'
  // Values are kept as written between the quotes, with entities left undecoded. If a name is
  // repeated in one tag, the last value wins.
  std::map<std::string, std::string> attributes;
  std::string text;  // character data up to the next tag
};

// Enough XML for a manifest: declarations and comments skipped, attributes in double quotes.
std::vector<Element> Elements(const std::string& xml) {
  std::vector<Element> out;
  // Names of the elements open at this point, outermost first. An element's path is this stack
  // joined, which lets tests tell apart elements that share a name under different parents.
  std::vector<std::string> stack;
  const std::regex attribute(R"(([A-Za-z_:][\w:.-]*)\s*=\s*\"([^\"]*)\")");
  for (size_t at = xml.find('<'); at != std::string::npos; at = xml.find('<', at + 1)) {
    if (xml.compare(at, 4, "<!--") == 0) {
      // Moves to the comment's end, so that a '<' inside the comment isn't taken for a tag when
      // the loop searches on.
      at = xml.find("-->", at);
      continue;
    }
    // The first '>' ends the tag, so this reader relies on attribute values that don't contain
    // one.
    const size_t end = xml.find('>', at);
    if (end == std::string::npos) break;
    std::string tag = xml.substr(at + 1, end - at - 1);
    if (tag.empty() || tag[0] == '?') continue;
    if (tag[0] == '/') {
      // The closing name isn't compared with the open one; correct paths depend on well-formed
      // nesting. The check keeps a stray closing tag from popping an empty stack.
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    // The slash of a self-closing tag is removed before the name is cut, so "<a/>" is named "a"
    // and not "a/". Such an element is still pushed, to get its full path, and popped once it is
    // stored.
    const bool closed = tag.back() == '/';
    if (closed) tag.pop_back();
    const size_t name_end = tag.find_first_of(" \t\r\n");
    stack.push_back(tag.substr(0, name_end));
    Element e;
    for (const std::string& part : stack) e.path += (e.path.empty() ? "" : "/") + part;
    // substr would throw for a start of npos, so a tag without blanks after its name needs its own
    // case. The result must be a named string, because the regex iterators below point into it.
    const std::string rest = name_end == std::string::npos ? "" : tag.substr(name_end);
    for (std::sregex_iterator it(rest.begin(), rest.end(), attribute), last; it != last; ++it) {
      e.attributes[(*it)[1]] = (*it)[2];
    }
    const size_t next = xml.find('<', end);
    // For an element with children this is just what stands before the first child, usually white
    // space. Without a further '<' it runs to the end of the input.
    e.text = xml.substr(end + 1, (next == std::string::npos ? xml.size() : next) - end - 1);
    out.push_back(e);
    if (closed) stack.pop_back();
  }
  return out;
}

// Matches the whole path and keeps document order. Repeated elements are all returned, so a count
// check of 1 catches both a missing and a doubled element. The pointers refer into the given
// vector, which must outlive them unchanged.
std::vector<const Element*> All(const std::vector<Element>& elements, const std::string& path) {
  std::vector<const Element*> found;
  for (const Element& e : elements) {
    if (e.path == path) found.push_back(&e);
  }
  return found;
}

// ---- tests -------------------------------------------------------------------------------------
TEST(LoaderResources, ExactlyTheseAllLanguageNeutral) {
  for (const std::string& name : Files()) {
    LOAD_OR_SKIP(name, l);
    // Both sets are declared here; found starts empty and takes (type, id, language) triples from
    // the file.
    std::set<std::tuple<uint32_t, uint32_t, uint32_t>> found,
        expected = {{qmb::pack::kRtManifest, 1, 0},  {qmb::pack::kRtIcon, 1, 0},
                    {qmb::pack::kRtIcon, 2, 0},      {qmb::pack::kRtIcon, 3, 0},
                    {qmb::pack::kRtGroupIcon, 1, 0}, {qmb::pack::kRtVersion, 1, 0}};
    for (const PeResource& r : l.resources) {
      EXPECT_FALSE(r.type.is_name || r.name.is_name) << name;
      found.insert({r.type.id, r.name.id, r.language});
    }
    EXPECT_EQ(expected, found) << name;
    // A set swallows duplicates, so the plain count is compared too: a second entry with the same
    // triple would pass the set comparison but fail here.
    EXPECT_EQ(expected.size(), l.resources.size()) << name;
  }
}

TEST(LoaderResources, ManifestFieldByField) {
  for (const std::string& name : Files()) {
    LOAD_OR_SKIP(name, l);
    const std::vector<uint8_t> data = Data(l, qmb::pack::kRtManifest, 1);
    const std::string xml(data.begin(), data.end());
    // The declaration is checked in the raw text because Elements skips it. It must start at
    // position 0; a UTF-8 byte order mark, for instance, would move it to 3.
    ASSERT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"))
        << name;
    const std::vector<Element> e = Elements(xml);

    auto root = All(e, "assembly");
    ASSERT_EQ(1u, root.size());
    EXPECT_EQ("urn:schemas-microsoft-com:asm.v1", root[0]->attributes.at("xmlns"));
    EXPECT_EQ("1.0", root[0]->attributes.at("manifestVersion"));

    auto identity = All(e, "assembly/assemblyIdentity");
    ASSERT_EQ(1u, identity.size());
    EXPECT_TRUE(std::regex_match(identity[0]->attributes.at("name"),
                                 std::regex(R"([A-Za-z]+\.[A-Za-z]+\.Loader)")))
        << identity[0]->attributes.at("name");
    // The name was matched by pattern above and is put into the expected map from the file itself.
    // Comparing whole maps means that an additional attribute fails as well as a wrong one.
    EXPECT_EQ((std::map<std::string, std::string>{{"name", identity[0]->attributes.at("name")},
                                                  {"version", "9.0.0.0"},
                                                  {"type", "win32"},
                                                  {"processorArchitecture", "*"}}),
              identity[0]->attributes);

    auto description = All(e, "assembly/description");
    ASSERT_EQ(1u, description.size());
    EXPECT_FALSE(description[0]->text.empty());
    EXPECT_EQ(std::string::npos, description[0]->text.find('\n'));

    auto controls = All(e, "assembly/dependency/dependentAssembly/assemblyIdentity");
    ASSERT_EQ(1u, controls.size());
    EXPECT_EQ((std::map<std::string, std::string>{{"name", "Microsoft.Windows.Common-Controls"},
                                                  {"version", "6.0.0.0"},
                                                  {"type", "win32"},
                                                  {"processorArchitecture", "*"},
                                                  {"publicKeyToken", "6595b64144ccf1df"},
                                                  {"language", "*"}}),
              controls[0]->attributes);

    auto trust = All(e, "assembly/trustInfo");
    ASSERT_EQ(1u, trust.size());
    EXPECT_EQ("urn:schemas-microsoft-com:asm.v3", trust[0]->attributes.at("xmlns"));
    auto level = All(e, "assembly/trustInfo/security/requestedPrivileges/requestedExecutionLevel");
    ASSERT_EQ(1u, level.size());
    // The level must be the sole attribute, so adding something like uiAccess to the manifest also
    // means changing this map.
    EXPECT_EQ((std::map<std::string, std::string>{{"level", "requireAdministrator"}}),
              level[0]->attributes);

    auto compatibility = All(e, "assembly/compatibility");
    ASSERT_EQ(1u, compatibility.size());
    EXPECT_EQ("urn:schemas-microsoft-com:compatibility.v1",
              compatibility[0]->attributes.at("xmlns"));
    std::vector<std::string> os;
    for (const Element* s : All(e, "assembly/compatibility/application/supportedOS"))
      os.push_back(s->attributes.at("Id"));
    // Compared as a vector, so the order of the entries in the manifest counts as well as their
    // values.
    EXPECT_EQ((std::vector<std::string>{
                  "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // Windows 10
                  "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // Windows 8.1
                  "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // Windows 8
                  "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
                  "{e2011457-1546-43c5-a5fe-008deee3d3f0}",  // Windows Vista
              }),
              os);

    auto dpi = All(e, "assembly/application/windowsSettings/dpiAware");
    ASSERT_EQ(1u, dpi.size());
    // The text is compared untrimmed; a line break or blank around the value in the manifest would
    // fail.
    EXPECT_EQ("true", dpi[0]->text);
    EXPECT_EQ("http://schemas.microsoft.com/SMI/2005/WindowsSettings",
              dpi[0]->attributes.at("xmlns"));
    auto application = All(e, "assembly/application");
    ASSERT_EQ(1u, application.size());
    EXPECT_EQ("urn:schemas-microsoft-com:asm.v3", application[0]->attributes.at("xmlns"));
  }
}

// What one icon resource should hold. The images are square, so size stands for width and height
// in pixels, without the mask; bits is the colour depth per pixel.
struct IconImage {
  uint32_t id, size, bits;
};

TEST(LoaderResources, IconGroupAndImages) {
  for (const std::string& name : Files()) {
    LOAD_OR_SKIP(name, l);
    const std::vector<uint8_t> group = Data(l, qmb::pack::kRtGroupIcon, 1);
    // A 6-byte header and one 14-byte entry. The file carries three icon images, but this group
    // lists just the first; the other two are checked by their own ids below.
    ASSERT_EQ(6u + 14u, group.size()) << name;
    EXPECT_EQ(0u, Le16(group, 0));                                      // idReserved
    EXPECT_EQ(1u, Le16(group, 2));                                      // idType: icon
    EXPECT_EQ(1u, Le16(group, 4));                                      // idCount
    EXPECT_EQ(32, group[6]);                                            // bWidth
    EXPECT_EQ(32, group[7]);                                            // bHeight
    EXPECT_EQ(0, group[8]);                                             // bColorCount: no palette
    EXPECT_EQ(0, group[9]);                                             // bReserved
    EXPECT_EQ(1u, Le16(group, 10));                                     // wPlanes
    EXPECT_EQ(32u, Le16(group, 12));                                    // wBitCount
    EXPECT_EQ(Data(l, qmb::pack::kRtIcon, 1).size(), Le32(group, 14));  // dwBytesInRes
    EXPECT_EQ(1u, Le16(group, 18));                                     // nID

    for (IconImage want : {IconImage{1, 32, 32}, IconImage{2, 16, 4}, IconImage{3, 48, 8}}) {
      const std::vector<uint8_t> dib = Data(l, qmb::pack::kRtIcon, want.id);
      // Stops here when the 40-byte header isn't complete, since the field reads below don't check
      // bounds.
      ASSERT_GE(dib.size(), 40u) << name << " icon " << want.id;
      EXPECT_EQ(40u, Le32(dib, 0));            // biSize
      EXPECT_EQ(want.size, Le32(dib, 4));      // biWidth
      EXPECT_EQ(2 * want.size, Le32(dib, 8));  // biHeight: colour rows and mask
      EXPECT_EQ(1u, Le16(dib, 12));            // biPlanes
      EXPECT_EQ(want.bits, Le16(dib, 14));     // biBitCount
      EXPECT_EQ(0u, Le32(dib, 16));            // biCompression: BI_RGB
      const uint32_t used = Le32(dib, 32);
      // A zero colour count in the header means the full palette for the depth: 16 entries at 4
      // bits, 256 at 8. The 32-bit image has none.
      const uint32_t palette = want.bits <= 8 ? (used ? used : 1u << want.bits) : 0;
      EXPECT_EQ(want.bits <= 8 ? 1u << want.bits : 0u, palette) << "16 or 256 colours";
      // Rows are padded to 4 bytes. At 48 pixels and 8 bits, (384 + 31) / 32 * 4 = 48 bytes per
      // colour row, and the 1-bit mask takes (48 + 31) / 32 * 4 = 8.
      const uint32_t stride = (want.size * want.bits + 31) / 32 * 4;
      const uint32_t mask_stride = (want.size + 31) / 32 * 4;
      const uint32_t pixels = stride * want.size + mask_stride * want.size;
      // Header, 4 bytes per palette entry, colour rows, then mask, with nothing left over. The
      // three images come to 4264, 296 and 3752 bytes.
      EXPECT_EQ(40 + 4 * palette + pixels, dib.size()) << name << " icon " << want.id;
      // A picture, not an empty image: more than one colour among the rows.
      std::set<std::vector<uint8_t>> colours;
      // Sampling starts after the palette and ends before the mask. A step is one pixel at 32 and
      // 8 bits, but a pair of pixels at 4 bits.
      const size_t first = 40 + 4 * palette, step = want.bits == 32 ? 4 : 1;
      for (size_t i = first; i < first + stride * want.size; i += step) {
        colours.insert(std::vector<uint8_t>(dib.begin() + i, dib.begin() + i + step));
      }
      EXPECT_GT(colours.size(), 2u) << name << " icon " << want.id;
    }
  }
}

#ifdef _WIN32
// The system's resource calls find the same bytes, accept each icon image and build an
// activation context from the manifest; the probe starts and ends with 0.
TEST(LoaderResources, SystemAgrees) {
  for (const std::string& name : Files()) {
    LOAD_OR_SKIP(name, l);
    // Each char becomes one wchar_t, which is exact for ASCII paths.
    const std::wstring wide(l.path.begin(), l.path.end());
    // Maps the file as data, so none of its code runs and its imports aren't resolved.
    HMODULE module = LoadLibraryExW(wide.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, module) << GetLastError();
    for (const PeResource& r : l.resources) {
      HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(r.type.id),
                                    MAKEINTRESOURCEW(r.name.id), static_cast<WORD>(r.language));
      ASSERT_NE(nullptr, found) << r.type.id << "/" << r.name.id;
      ASSERT_EQ(r.size, SizeofResource(module, found));
      // LockResource returns a pointer into the mapped module, with nothing to unlock. It is valid
      // until FreeLibrary, so the comparison and the copy must come first.
      const uint8_t* bytes = static_cast<const uint8_t*>(LockResource(LoadResource(module, found)));
      EXPECT_TRUE(std::equal(bytes, bytes + r.size, l.bytes.begin() + r.data_offset));
      if (r.type.id == qmb::pack::kRtIcon) {
        // CreateIconFromResourceEx takes a pointer to non-const bytes, hence the copy. With zero
        // width, height and flags it uses the image's own size.
        std::vector<uint8_t> copy(bytes, bytes + r.size);
        HICON icon = CreateIconFromResourceEx(copy.data(), r.size, TRUE, 0x00030000, 0, 0, 0);
        EXPECT_NE(nullptr, icon) << "icon " << r.name.id << " " << GetLastError();
        if (icon) DestroyIcon(icon);
      }
    }
    FreeLibrary(module);

    ACTCTXW context = {};
    context.cbSize = sizeof context;
    // Without this flag the resource name field is ignored. Resource 1 is the manifest's id in the
    // expected set above.
    context.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
    context.lpSource = wide.c_str();
    context.lpResourceName = MAKEINTRESOURCEW(1);
    HANDLE actctx = CreateActCtxW(&context);
    // CreateActCtxW signals failure with INVALID_HANDLE_VALUE, not with null.
    EXPECT_NE(INVALID_HANDLE_VALUE, actctx) << GetLastError();
    if (actctx != INVALID_HANDLE_VALUE) ReleaseActCtx(actctx);
  }
}

TEST(LoaderResources, ProbeStarts) {
  const std::string path = qmbtest::WindowsBinary("resources_probe.exe");
  std::wstring wide(path.begin(), path.end());
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  // CreateProcessW doesn't raise rights: if a program's manifest asks for requireAdministrator,
  // starting it from a process without elevated rights fails instead of prompting.
  ASSERT_TRUE(
      CreateProcessW(wide.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  // Waits at most 60 seconds, so a probe that hangs fails the test instead of blocking the run.
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
  // Starts at a nonzero value so that a failed GetExitCodeProcess can't look like the expected 0.
  DWORD code = 99;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(0u, code);
}
#endif

}  // namespace

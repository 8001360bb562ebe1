// Fuzz target of the packaging library's readers of a PE file in memory: the headers, imports,
// exports, resources, the version resource's nodes and a write into a version slot (which must
// change the slot's bytes and nothing else), the certificate table, the placement plan of the two
// containers (checked against the launcher's own search for `.qmbstub` in the planned headers),
// and the appended-block locator of pack/ checked against the launcher's ScanAppendedBlock: the
// two must agree on every input.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cmdline/appended_args.h"
#include "container/format.h"
#include "fuzz/fuzz_support.h"
#include "launcher/launch.h"
#include "pack/appended_args.h"
#include "pack/pe_image.h"
#include "pack/pe_resources.h"
#include "pack/pe_sections.h"
#include "pack/signature.h"
#include "pack/version_resource.h"
#include "support/pack_in_memory.h"

namespace pack = qmb::pack;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kNameBudget = 1u << 20;  // resource name characters read per input

bool Within(uint64_t offset, uint64_t length, uint64_t size) {
  return length <= size && offset <= size - length;
}

void Resources(const Bytes& file, const pack::PeImage& image) {
  std::vector<pack::PeResource> resources;
  if (!pack::ReadResources(file, image, &resources).empty()) {
    FUZZ_CHECK(resources.empty());
    return;
  }
  // Names are read up to a budget of characters, as the commands read what they show: the list
  // keeps a name's place, not a copy, and a directory may give one long name to each of its 65,536
  // resources, which read every time would take billions of characters. Past the budget only the
  // name's bounds are checked.
  size_t budget = kNameBudget;
  for (const pack::PeResource& r : resources) {
    FUZZ_CHECK(Within(r.data_offset, r.size, file.size()));
    for (const pack::PeResourceKey* key : {&r.type, &r.name}) {
      if (key->is_name && key->name_length > budget) {
        FUZZ_CHECK(Within(key->name_offset, 2 * size_t{key->name_length}, file.size()));
        continue;
      }
      const std::u16string name = pack::PeResourceName(file, *key);
      FUZZ_CHECK(name.size() == (key->is_name ? key->name_length : 0));
      budget -= name.size();
    }
  }
  const pack::PeResource* picked = pack::PickPeResource(resources, pack::kRtVersion, 1);
  if (picked != nullptr) FUZZ_CHECK(!picked->type.is_name && picked->type.id == pack::kRtVersion);
}

void Certificates(const Bytes& file, const pack::PeImage& image) {
  uint64_t offset = 0, size = 0;
  if (!pack::CertificateTableRange(image, &offset, &size) || !Within(offset, size, file.size()))
    return;
  if (size > (1u << 20)) return;
  const Bytes table(file.begin() + offset, file.begin() + offset + size);
  pack::CertificateTable parsed;
  if (!pack::ParseCertificateTable(table, &parsed).empty()) return;
  uint64_t total = 0;
  for (const pack::CertificateEntry& e : parsed.entries) {
    FUZZ_CHECK(e.length >= 8);
    total += (e.length + 7u) & ~7ull;
  }
  FUZZ_CHECK(total == size);
}

// Planned headers: the launcher's bytes with two more section headers, the engine container's
// section found by the launcher's own search where the plan puts it.
void Placement(const Bytes& file, size_t seed) {
  const uint64_t stub_length = CONTAINER_STREAM_OFFSET + seed % 50000;
  const uint64_t arch_length = CONTAINER_STREAM_OFFSET + (seed * 7919) % 300000;
  pack::ContainerPlacement placement;
  Bytes headed;
  pack::PlacementOptions layout;
  layout.page_align = seed & 1;
  if (!pack::PlanContainers(file, stub_length, arch_length, &placement, &headed, layout).empty())
    return;
  if (layout.page_align) {
    FUZZ_CHECK(placement.engine_offset % pack::kPageAlignment == 0);
    FUZZ_CHECK(placement.payload_offset % pack::kPageAlignment == 0);
  }
  FUZZ_CHECK(headed.size() == file.size());
  FUZZ_CHECK(placement.engine_offset >= file.size());
  FUZZ_CHECK(placement.engine_raw_size >= stub_length && placement.payload_raw_size >= arch_length);
  FUZZ_CHECK(placement.payload_offset >= placement.engine_offset + placement.engine_raw_size);
  FUZZ_CHECK(placement.file_size == placement.payload_offset + placement.payload_raw_size);

  pack::PeImage planned;
  FUZZ_CHECK(pack::ParsePe(headed, &planned).empty());
  FUZZ_CHECK(planned.sections.size() >= 2);
  const pack::PeSection& stub = planned.sections[planned.sections.size() - 2];
  const pack::PeSection& arch = planned.sections.back();
  FUZZ_CHECK(stub.name == pack::kEngineSectionName && arch.name == pack::kPayloadSectionName);
  FUZZ_CHECK(stub.pointer_to_raw_data == placement.engine_offset);
  FUZZ_CHECK(arch.pointer_to_raw_data == placement.payload_offset);
  DWORD found = 0;
  FUZZ_CHECK(FindStubSection(headed.data(), static_cast<DWORD>(headed.size()), &found) ==
             kStubFound);
  FUZZ_CHECK(found == placement.engine_offset);

  // The offsets do not depend on the lengths that come after them.
  pack::ContainerPlacement other;
  Bytes other_headed;
  FUZZ_CHECK(
      pack::PlanContainers(file, stub_length, arch_length + 4096, &other, &other_headed, layout)
          .empty());
  FUZZ_CHECK(other.engine_offset == placement.engine_offset &&
             other.payload_offset == placement.payload_offset);
}

void Version(const Bytes& file, size_t seed) {
  std::vector<pack::VersionNode> nodes;
  if (!pack::ReadVersionNodes(file, &nodes).empty()) return;
  // The path of each string node, from the keys of the nodes above it.
  std::vector<std::u16string> keys;
  std::vector<std::vector<std::u16string>> strings;
  for (const pack::VersionNode& n : nodes) {
    FUZZ_CHECK(Within(n.offset, n.length, file.size()));
    FUZZ_CHECK(n.value_offset >= n.offset && Within(n.value_offset, n.value_room, file.size()));
    if (n.depth < 1) continue;
    keys.resize(static_cast<size_t>(n.depth));
    keys[n.depth - 1] = n.key;
    if (n.depth == 3 && keys[0] == u"StringFileInfo") strings.push_back(keys);
  }
  if (strings.empty()) return;
  const std::vector<std::u16string>& path = strings[seed % strings.size()];
  pack::VersionNode node;
  FUZZ_CHECK(pack::LookUpVersionNode(nodes, path, &node).empty());
  pack::VersionNode again;
  FUZZ_CHECK(pack::FindVersionNode(file, path, &again).empty() && again.offset == node.offset);
  std::u16string text;
  FUZZ_CHECK(pack::ReadVersionString(file, path[1], path[2], &text).empty());
  FUZZ_CHECK(text == pack::VersionNodeText(file, node));

  // A new text of a length the input picks: only the slot's bytes change.
  const size_t room = node.value_room / 2;
  const std::u16string value(seed % (room + 2), u'A' + static_cast<char16_t>(seed % 26));
  Bytes changed = file;
  const std::string problem = pack::WriteVersionString(&changed, path[1], path[2], value);
  FUZZ_CHECK(problem.empty() == (value.size() <= room));
  FUZZ_CHECK(changed.size() == file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    if (i < node.value_offset || i >= node.value_offset + node.value_room)
      FUZZ_CHECK(changed[i] == file[i]);
  }
  if (!problem.empty()) {
    FUZZ_CHECK(changed == file);
    return;
  }
  std::u16string read;
  FUZZ_CHECK(pack::ReadVersionString(changed, path[1], path[2], &read).empty());
  FUZZ_CHECK(value.compare(0, read.size(), read) == 0);
}

std::u16string Widened(const pack::AppendedBlock& block) {
  if (block.form == pack::ArgsForm::kUtf16) {
    std::u16string units;
    for (size_t i = 0; i + 1 < block.text.size(); i += 2) {
      units.push_back(static_cast<char16_t>(block.text[i] | (block.text[i + 1] << 8)));
    }
    return units;
  }
  const UINT code_page = block.form == pack::ArgsForm::kUtf8 ? CP_UTF8 : CP_ACP;
  const LPCSTR text = reinterpret_cast<LPCSTR>(block.text.data());
  const int bytes = static_cast<int>(block.text.size());
  if (bytes == 0) return std::u16string();
  const int units = MultiByteToWideChar(code_page, 0, text, bytes, nullptr, 0);
  std::u16string wide(static_cast<size_t>(units > 0 ? units : 0), u'\0');
  if (units > 0) MultiByteToWideChar(code_page, 0, text, bytes, &wide[0], units);
  return wide;
}

// The locator of pack/ and the launcher's scan over the same window agree.
void Appended(const Bytes& file) {
  pack::AppendedBlock block;
  pack::LocateAppendedBlock(file.data(), file.size(), 0, &block);
  WCHAR* scanned = ScanAppendedBlock(file.data(), file.data() + file.size());
  FUZZ_CHECK(block.present == (scanned != nullptr));
  if (scanned == nullptr) return;
  const size_t closing = block.form == pack::ArgsForm::kUtf16 ? 4 : 2;
  FUZZ_CHECK(block.text_offset + block.text.size() + closing == file.size());
  FUZZ_CHECK(block.start < block.text_offset && block.start > 0);
  // Text and launcher agree up to the first NUL unit, where the scanned string reads as ending.
  std::u16string expected = Widened(block);
  expected = expected.substr(0, expected.find(u'\0'));
  FUZZ_CHECK(expected == std::u16string(scanned));
  MemFree(scanned);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qmbfuzz::SetUp(qmbfuzz::kNoHeapLimit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes file(data, data + size);
  const size_t seed = size ? data[size / 2] * 131u + size : 0;
  Appended(file);
  Version(file, seed);
  pack::PeImage image;
  if (!pack::ParsePe(file, &image).empty()) return 0;
  std::vector<qmbtest::PeImport> imports;
  qmbtest::ReadImports(file, image, &imports);
  std::vector<pack::PeExport> exports;
  pack::ReadExports(file, image, &exports);
  Resources(file, image);
  Certificates(file, image);
  Placement(file, seed);
  return 0;
}

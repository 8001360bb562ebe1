// The version resource of a PE file: locating it through the resource directory walk, walking its
// nodes with bounds checks, reading and writing string slots in place, and the slots' limits.
#include "pack/version_resource.h"

#include <cstdio>
#include <cstring>
#include <tuple>

#include "pack/le_bytes.h"
#include "pack/pe_image.h"
#include "pack/pe_resources.h"

namespace qmb::pack {
namespace {

// Finds a PE file's version resource, flattens its tree into a list of nodes tagged with their
// depth, and serves lookups and in-place edits from that list. FindVersionResource gives the byte
// range, ReadVersionNodes fills the list through ReadNode and Walk, and LookUpVersionNode follows
// a path of keys to a node that holds file offsets. Writing stays inside the room a value already
// has, so no node moves and offsets found earlier remain usable. ApplyVersionValues joins these
// steps: it finds the string table, checks the slots, then writes.
constexpr uint32_t kNameVersion = 1;
constexpr int kMaxDepth = 8;

// A key for messages: its ASCII characters, '?' for the others.
std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

constexpr uint32_t kFixedSignature = 0xFEEF04BDu;
constexpr size_t kFixedSize = 52;  // VS_FIXEDFILEINFO

// The file offset of the fixed version information, or false.
bool FixedInfoOffset(const std::vector<uint8_t>& file, size_t* offset) {
  std::vector<VersionNode> nodes;
  if (!ReadVersionNodes(file, &nodes).empty() || nodes.empty()) return false;
  const VersionNode& root = nodes.front();
  // `value_length` is what the node claims and `value_room` what really lies inside it; both must
  // cover the structure before its fields are read or written at fixed offsets.
  if (root.value_length < kFixedSize || root.value_room < kFixedSize) return false;
  if (Le32(file, root.value_offset) != kFixedSignature) return false;
  *offset = root.value_offset;
  return true;
}

// Rounds the distance from `base`, not the file offset, up to a multiple of 4: with base 0x1002
// and at 0x1009 the distance 7 becomes 8, giving 0x100A. `at` must not be below `base`.
size_t Align4(size_t base, size_t at) { return base + ((at - base + 3) & ~static_cast<size_t>(3)); }

// Reads the node at `at`, which must end by `limit`.
std::string ReadNode(const std::vector<uint8_t>& f, size_t at, size_t limit, int depth,
                     VersionNode* n) {
  // The first test keeps the subtraction from underflowing; 6 is the size of the three 16-bit
  // header fields read below.
  if (at > limit || limit - at < 6) return "version node outside its parent";
  *n = VersionNode{};
  n->depth = depth;
  n->offset = at;
  n->length = Le16(f, at);
  n->value_length = Le16(f, at + 2);
  n->type = Le16(f, at + 4);
  if (n->length < 6 || n->length > limit - at) return "bad version node length";
  const size_t end = at + n->length;
  size_t k = at + 6;
  for (;;) {
    // `k` advances by 2 only after two bytes are known to remain, so it never passes `end` and an
    // unterminated key stops at the node's edge.
    if (end - k < 2) return "version node key without terminator";
    const uint16_t c = Le16(f, k);
    k += 2;
    if (c == 0) break;
    n->key.push_back(static_cast<char16_t>(c));
  }
  n->value_offset = Align4(at, k);
  // A key of 5 characters ends at 6 + 12 = 18, so the value starts at 20; a node length of 40 then
  // leaves a room of 20 bytes. The room is 0 when the padding alone passes the end, and in a node
  // with children it includes them.
  n->value_room = n->value_offset <= end ? end - n->value_offset : 0;
  return "";
}

// What a node holds below its value: the format nests string tables in StringFileInfo and
// strings in a string table; strings and Var entries are leaves.
enum class Holds { kBlocks, kTables, kStrings, kVars, kNothing };

// `parent` says what kind of list the node stands in, and the result what its own children are.
// The key matters only at the top level: a string table is accepted under any name, and a block
// with an unknown key is kept without being entered.
Holds ChildrenOf(Holds parent, const std::u16string& key) {
  switch (parent) {
    case Holds::kBlocks:
      return key == u"StringFileInfo" ? Holds::kTables
             : key == u"VarFileInfo"  ? Holds::kVars
                                      : Holds::kNothing;
    case Holds::kTables:
      return Holds::kStrings;
    default:
      return Holds::kNothing;
  }
}

// Reads the children of a node from `start` up to `limit`. A child of length 0 ends the list, as
// it ends the search of VerQueryValue.
std::string Walk(const std::vector<uint8_t>& f, size_t start, size_t limit, int depth, Holds holds,
                 std::vector<VersionNode>* nodes) {
  if (depth > kMaxDepth) return "version resource nested too deeply";
  for (size_t at = start; at < limit;) {
    if (limit - at >= 2 && Le16(f, at) == 0) break;
    VersionNode n;
    const std::string error = ReadNode(f, at, limit, depth, &n);
    if (!error.empty()) return error;
    // Added before its children are walked, which gives the parent-first order that
    // LookUpVersionNode depends on.
    nodes->push_back(n);
    const Holds inner = ChildrenOf(holds, n.key);
    const size_t end = at + n.length;
    if (inner != Holds::kNothing) {
      // The length field counts UTF-16 units in a text node and bytes in a binary one, so a length
      // of 3 means 6 bytes or 3.
      const size_t value_bytes = static_cast<size_t>(n.value_length) * (n.type != 0 ? 2 : 1);
      const size_t children = Align4(at, n.value_offset + value_bytes);
      if (children < end) {
        // The child's own end becomes the new limit, so a nested node cannot reach into its
        // parent's next sibling.
        const std::string e = Walk(f, children, end, depth + 1, inner, nodes);
        if (!e.empty()) return e;
      }
    }
    // Padding may carry `at` past the limit, which simply ends the loop. ReadNode refuses lengths
    // below 6, so each round moves forward.
    at = Align4(at, end);
  }
  return "";
}

}  // namespace

std::string FindVersionResource(const std::vector<uint8_t>& file, size_t* offset, size_t* size) {
  PeImage image;
  std::string error = ParsePe(file, &image);
  if (!error.empty()) return error;
  std::vector<PeResource> resources;
  error = ReadResources(file, image, &resources);
  if (!error.empty()) return error;
  const PeResource* version = PickPeResource(resources, kRtVersion, kNameVersion);
  if (version == nullptr) return "no version resource";
  *offset = version->data_offset;
  *size = version->size;
  return "";
}

std::string ReadVersionNodes(const std::vector<uint8_t>& file, std::vector<VersionNode>* nodes) {
  nodes->clear();
  size_t offset = 0, size = 0;
  std::string error = FindVersionResource(file, &offset, &size);
  if (!error.empty()) return error;
  if (size < 6) return "version resource too short";
  const size_t root_length = Le16(file, offset);
  if (root_length > size) return "bad version node length";
  VersionNode root;
  // From here on the root's own length is the bound, not the resource's size, so bytes behind the
  // root are ignored.
  error = ReadNode(file, offset, offset + root_length, 0, &root);
  if (!error.empty()) return error;
  nodes->push_back(root);
  // The root's value is taken as a byte count whatever its type says, because it holds the binary
  // fixed version information.
  const size_t children = Align4(offset, root.value_offset + root.value_length);
  if (children >= offset + root_length) return "";
  return Walk(file, children, offset + root_length, 1, Holds::kBlocks, nodes);
}

std::string LookUpVersionNode(const std::vector<VersionNode>& nodes,
                              const std::vector<std::u16string>& path, VersionNode* node) {
  if (nodes.empty()) return "no version resource";
  // Follow the path through the flat, ordered list: the children of nodes[i] are the nodes behind
  // it of depth + 1, up to the next node of its own depth or less.
  size_t i = 0;
  for (size_t level = 0; level < path.size(); ++level) {
    const int depth = static_cast<int>(level) + 1;
    size_t j = i + 1;
    bool found = false;
    // With depths 0, 1, 2, 3, 3, 1, a search for depth 3 from index 2 looks at indexes 3 and 4 and
    // stops at 5, so a key of the same name in another branch cannot match. The first match wins,
    // the comparison is exact, and an empty path yields the root.
    for (; j < nodes.size() && nodes[j].depth >= depth; ++j) {
      if (nodes[j].depth == depth && nodes[j].key == path[level]) {
        found = true;
        break;
      }
    }
    if (!found) return "no version value " + std::string(path[level].begin(), path[level].end());
    i = j;
  }
  *node = nodes[i];
  return "";
}

std::string FindVersionNode(const std::vector<uint8_t>& file,
                            const std::vector<std::u16string>& path, VersionNode* node) {
  std::vector<VersionNode> nodes;
  std::string error = ReadVersionNodes(file, &nodes);
  if (!error.empty()) return error;
  return LookUpVersionNode(nodes, path, node);
}

std::u16string VersionNodeText(const std::vector<uint8_t>& file, const VersionNode& n) {
  std::u16string text;
  // Two bounds apply: the declared length in characters and the room in bytes. A length of 10 with
  // a room of 8 bytes reads at most 4 characters, and a zero character ends the text sooner.
  for (size_t i = 0; i < n.value_length && 2 * i + 2 <= n.value_room; ++i) {
    const uint16_t c = Le16(file, n.value_offset + 2 * i);
    if (c == 0) break;
    text.push_back(static_cast<char16_t>(c));
  }
  return text;
}

std::string ReadVersionString(const std::vector<uint8_t>& file, const std::u16string& table,
                              const std::u16string& key, std::u16string* text) {
  VersionNode n;
  std::string error = FindVersionNode(file, {u"StringFileInfo", table, key}, &n);
  if (!error.empty()) return error;
  *text = VersionNodeText(file, n);
  return "";
}

std::string WriteVersionString(std::vector<uint8_t>* file, const std::u16string& table,
                               const std::u16string& key, const std::u16string& text) {
  VersionNode n;
  std::string error = FindVersionNode(*file, {u"StringFileInfo", table, key}, &n);
  if (!error.empty()) return error;
  // This slot counts the terminator's place too, while VersionSlotLimit holds one unit back;
  // ApplyVersionValues checks that stricter limit first.
  const size_t slot = n.value_room / 2;
  if (text.size() > slot) {
    return "value longer than its slot of " + std::to_string(slot) + " characters";
  }
  // The loop covers the whole slot, so a shorter text is followed by zeros and nothing of a longer
  // old value remains.
  for (size_t i = 0; i < slot; ++i)
    Put16(file, n.value_offset + 2 * i, i < text.size() ? text[i] : 0);
  return "";
}

bool ReadFixedVersion(const std::vector<uint8_t>& file, uint64_t* product_version,
                      uint64_t* file_version) {
  *product_version = 0;
  *file_version = 0;
  size_t v = 0;
  // Both results are already 0 here, so a caller that ignores the return value still gets defined
  // numbers.
  if (!FixedInfoOffset(file, &v)) return false;
  // Signature, structure version, file version MS and LS, product version MS and LS, ...
  *file_version = (static_cast<uint64_t>(Le32(file, v + 8)) << 32) | Le32(file, v + 12);
  *product_version = (static_cast<uint64_t>(Le32(file, v + 16)) << 32) | Le32(file, v + 20);
  return true;
}

std::string WriteFixedVersions(std::vector<uint8_t>* file, const FixedVersions& versions) {
  // Comes before the lookup so that a file without fixed version information is accepted when
  // there is nothing to write.
  if (!versions.file_given && !versions.product_given) return "";
  size_t v = 0;
  if (!FixedInfoOffset(*file, &v)) return "its version resource has no fixed version information";
  for (const auto& [given, version, at] :
       {std::tuple<bool, uint64_t, size_t>{versions.file_given, versions.file_version, v + 8},
        {versions.product_given, versions.product_version, v + 16}}) {
    if (!given) continue;
    Put32(file, at, static_cast<uint32_t>(version >> 32));
    Put32(file, at + 4, static_cast<uint32_t>(version));
  }
  return "";
}

bool ParseVersionNumber(const std::string& text, uint64_t* version) {
  uint64_t parts[4] = {0, 0, 0, 0};
  size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    size_t digits = 0;
    uint64_t n = 0;
    // Six digits keep `n` at 999,999 or less, so it cannot overflow before the range test.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 6) {
      n = n * 10 + static_cast<uint64_t>(text[at] - '0');
      ++at, ++digits;
    }
    if (digits == 0 || n > 0xFFFF) return false;
    parts[part] = n;
    if (at >= text.size() || text[at] != '.' || part == 3) break;
    ++at;
    // A dot must be followed by a digit, so "1." is refused instead of being read as 1.0.
    if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
  }
  // Needed for leading zeros: "0000001" passes the range test with its first six digits as 0, and
  // would otherwise be accepted as version 0.
  if (at < text.size() && text[at] >= '0' && text[at] <= '9') return false;  // a seventh digit
  *version = (parts[0] << 48) | (parts[1] << 32) | (parts[2] << 16) | parts[3];
  return true;
}

std::string VersionStringTable(const std::vector<uint8_t>& file, std::u16string* table) {
  std::vector<VersionNode> nodes;
  const std::string problem = ReadVersionNodes(file, &nodes);
  if (!problem.empty()) return "its version resource has no translation table (" + problem + ")";
  return VersionStringTable(file, nodes, table);
}

std::string VersionStringTable(const std::vector<uint8_t>& file,
                               const std::vector<VersionNode>& nodes, std::u16string* table) {
  VersionNode node;
  std::string problem = LookUpVersionNode(nodes, {u"VarFileInfo", u"Translation"}, &node);
  if (!problem.empty()) return "its version resource has no translation table (" + problem + ")";
  // Four bytes hold one pair of language and code page. Only the first pair is used: 0x0409 and
  // 0x04B0 give the table name "040904b0".
  if (node.value_length < 4 || node.value_room < 4)
    return "its version resource's translation table is empty";
  char name[16];
  std::snprintf(name, sizeof name, "%04x%04x", static_cast<unsigned>(Le16(file, node.value_offset)),
                static_cast<unsigned>(Le16(file, node.value_offset + 2)));
  table->assign(name, name + std::strlen(name));
  return "";
}

std::string VersionSlotLimit(const std::vector<uint8_t>& file, const std::u16string& key,
                             size_t* limit) {
  std::u16string table;
  std::string problem = VersionStringTable(file, &table);
  if (!problem.empty()) return problem;
  VersionNode node;
  problem = FindVersionNode(file, {u"StringFileInfo", table, key}, &node);
  if (!problem.empty())
    return "its version resource has no " + Ascii(key) + " value (" + problem + ")";
  // One unit is kept for the terminating zero: a room of 80 bytes is 40 units, so the limit is 39
  // characters.
  const size_t slot = node.value_room / 2;
  *limit = slot > 0 ? slot - 1 : 0;
  return "";
}

std::string ApplyVersionValues(std::vector<uint8_t>* file,
                               const std::vector<VersionValue>& values) {
  std::u16string table;
  std::string problem = VersionStringTable(*file, &table);
  if (!problem.empty()) return problem;
  // Every value is checked before the first write, so one that is too long or has no slot is
  // reported while the file is still untouched.
  for (const VersionValue& v : values) {
    size_t limit = 0;
    problem = VersionSlotLimit(*file, v.key, &limit);
    if (!problem.empty()) return problem;
    if (v.text.size() > limit) {
      return Ascii(v.key) + ": " + std::to_string(v.text.size()) +
             " UTF-16 units, its slot holds at most " + std::to_string(limit);
    }
  }
  // Writing goes to a copy that is swapped in only after the last value succeeds, so a failure in
  // this loop also leaves `file` as it was. If a key occurs twice, the later value stays.
  std::vector<uint8_t> changed(*file);
  for (const VersionValue& v : values) {
    problem = WriteVersionString(&changed, table, v.key, v.text);
    if (!problem.empty()) return Ascii(v.key) + ": " + problem;
  }
  file->swap(changed);
  return "";
}

}  // namespace qmb::pack

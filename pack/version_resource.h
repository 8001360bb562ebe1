// The version resource of a 32-bit PE file held in memory, node by node, and its string values
// read and written in place: the launcher's template keeps every value in a fixed, NUL-padded
// slot, so a value is changed without moving a byte of the file; the slots' limits are checked
// before anything is written. Part of the packaging library
// (pack/); every offset is checked against the end of the bytes and against the node that holds
// it, so a damaged resource gives an error text, never a read or write out of bounds.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qmb::pack {

// One node of the version resource (VS_VERSIONINFO, StringFileInfo, a string table, a string,
// VarFileInfo, Translation), with file offsets.
struct VersionNode {
  int depth = 0;              // 0 for VS_VERSIONINFO, 1 for its children, ...
  size_t offset = 0;          // file offset of wLength
  uint16_t length = 0;        // wLength: bytes of the node with its children
  uint16_t value_length = 0;  // wValueLength: characters of a text value, bytes of a binary one
  uint16_t type = 0;          // wType: 1 text, 0 binary
  std::u16string key;
  size_t value_offset = 0;  // file offset of the value, behind the key and its padding
  size_t value_room = 0;    // bytes from the value to the end of the node (the slot)
};

// Locates the version resource (type 16, name 1; of its languages the neutral one, else US
// English, else the first, as version.dll picks it on an English system) through the resource
// directory walk of pe_resources.h and gives its file offset and size. Returns an empty string on
// success, else what is wrong ("no version resource", or the walk's problem).
std::string FindVersionResource(const std::vector<uint8_t>& file, size_t* offset, size_t* size);

// Every node of the version resource in file order (a node before its children). This is the
// parse; whoever reads several values parses once and looks them up with the functions over
// `nodes` below.
std::string ReadVersionNodes(const std::vector<uint8_t>& file, std::vector<VersionNode>* nodes);

// The node that `path` names below the root, e.g. {u"StringFileInfo", u"000004b0", u"Arguments"}
// or {u"VarFileInfo", u"Translation"}; keys compare exactly. The first form looks in nodes that
// ReadVersionNodes gave, the second parses `file` for this one lookup.
std::string LookUpVersionNode(const std::vector<VersionNode>& nodes,
                              const std::vector<std::u16string>& path, VersionNode* node);
std::string FindVersionNode(const std::vector<uint8_t>& file,
                            const std::vector<std::u16string>& path, VersionNode* node);

// The text of a string node of `file`: the value up to its first NUL, at most its reported length
// (wValueLength) and at most its slot.
std::u16string VersionNodeText(const std::vector<uint8_t>& file, const VersionNode& node);

// The text of string `key` in string table `table` (one parse of `file` per call).
std::string ReadVersionString(const std::vector<uint8_t>& file, const std::u16string& table,
                              const std::u16string& key, std::u16string* text);

// Writes `text` into the slot of string `key` in string table `table` and fills the rest of the
// slot with NULs; the node's lengths stay as they are. Fails when `text` has more characters than
// the slot holds (value_room / 2); a text that fills the slot leaves it without a terminator.
std::string WriteVersionString(std::vector<uint8_t>* file, const std::u16string& table,
                               const std::u16string& key, const std::u16string& text);

// A value of the version resource's string table, by its key ("ProductName", "Arguments", ...).
struct VersionValue {
  std::u16string key;
  std::u16string text;
};

// The string table the launcher reads (that of the first translation), e.g. u"000004b0"; the
// second form over nodes that ReadVersionNodes gave for `file`.
std::string VersionStringTable(const std::vector<uint8_t>& file, std::u16string* table);
std::string VersionStringTable(const std::vector<uint8_t>& file,
                               const std::vector<VersionNode>& nodes, std::u16string* table);

// The most UTF-16 units `key`'s slot takes with its terminator kept: the slot's units less one.
std::string VersionSlotLimit(const std::vector<uint8_t>& file, const std::u16string& key,
                             size_t* limit);

// Writes each value into its slot in place. A value longer than its slot's limit is refused with
// "<key>: N UTF-16 units, its slot holds at most L"; nothing is written then.
std::string ApplyVersionValues(std::vector<uint8_t>* file, const std::vector<VersionValue>& values);

// The fixed version information (VS_FIXEDFILEINFO, the root's value, signature 0xFEEF04BD): the
// file and product versions as (MS << 32) | LS. ReadFixedVersion gives false, with both 0, when
// there is none; WriteFixedVersions changes those that are given, in place, and refuses a file
// without one.
bool ReadFixedVersion(const std::vector<uint8_t>& file, uint64_t* product_version,
                      uint64_t* file_version);
struct FixedVersions {
  bool file_given = false;
  uint64_t file_version = 0;
  bool product_given = false;
  uint64_t product_version = 0;
};
std::string WriteFixedVersions(std::vector<uint8_t>* file, const FixedVersions& versions);

// The version number that `text` starts with: 1 to 4 numbers from 0 to 65535 joined by dots
// ("2.3", "1.0.0.7 beta"), the missing ones 0, as (MS << 32) | LS; false when the text does not
// start with one or a number is larger.
bool ParseVersionNumber(const std::string& text, uint64_t* version);

}  // namespace qmb::pack

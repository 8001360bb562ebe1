// The entries of a setup executable: their ids (given as text, computed from a folder file's
// path, or of the fixed pattern the engine looks for by number), the attributes each gets, the
// order of the payload, and the entry of a file with its facts. Part of the packaging library
// (pack/); plain values.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "pack/container_writer.h"
#include "pack/file_facts.h"

namespace qmb::pack {

constexpr uint32_t kEngineEntryAttributes = 5;  // FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_SYSTEM
constexpr uint32_t kFixedEntryAttributes = 5;

// Ids of the fixed pattern: high word 0xFFFFFFFF, low word 0xFFFF0000 plus a number below 0x10000.
bool IsFixedPatternId(uint64_t id);
uint64_t FixedPatternId(uint32_t number);  // number & 0xFFFF

// Attributes of a payload entry: kFixedEntryAttributes for ids of the fixed pattern, else 0.
uint32_t PayloadEntryAttributes(uint64_t id);

// The id of a file of a payload folder: a 64-bit hash of its path relative to the folder (UTF-8,
// '/' between the parts), the same on every run, never of the fixed pattern and never 0.
uint64_t FolderEntryId(const std::string& relative_path);

// Reads an entry id: 1 to 16 hexadecimal digits, optionally after 0x, or fixed:N for the id of
// the fixed pattern with number N (decimal or 0x hexadecimal, below 0x10000). Returns an empty
// string on success, else what is wrong.
std::string ParseEntryId(const std::string& text, uint64_t* id);

// 16 upper-case hexadecimal digits, high word first: how ids are shown.
std::string FormatEntryId(uint64_t id);

// Sorts the entries with ids of the fixed pattern to the front, keeping the order within both
// groups.
void OrderPayload(std::vector<ContainerEntry>* entries);

// An entry for the file `path` (read when the container is written) with its facts.
ContainerEntry EntryFromFile(uint64_t id, const std::string& path, uint32_t attributes,
                             const FileFacts& facts);

}  // namespace qmb::pack

// The id map: a payload's entry ids with the names of their files, one "ID<tab>NAME" a line, as
// `build --id-map` writes it and `list` and `extract` read it. Names are written with C-style
// escapes (\t, \n, \r, \\) so that every name takes one line. Part of the qmbpack tool
// (tools/qmbpack/).
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace qmbpack {

// A name with tab, newline, carriage return and backslash written as \t, \n, \r and \\.
std::string EscapeIdMapName(const std::string& name);

// One line of the map, without its newline: "<16 hexadecimal digits>\t<escaped name>".
std::string IdMapLine(uint64_t id, const std::string& name);

constexpr uint64_t kMaxIdMapFile = 1ull << 30;  // bytes of one id map
constexpr size_t kMaxIdMapLine = 1u << 20;      // bytes of one of its lines

// Reads the map at `path` into `names` (id -> name, escapes undone), through the bounded reader of
// text_file.h: a UTF-8 byte-order mark at its start and lines ending in CR LF are accepted, a FIFO
// or a device is refused at once. Returns an empty string, or "\"path\": line N: <what is wrong>"
// (an id that is not exactly 16 hexadecimal digits, no tab, a NUL character in the name, an
// escape that is not one of the four, an id given twice), or the reader's problem (no such file,
// not a regular file, larger than kMaxIdMapFile, a line longer than kMaxIdMapLine).
std::string ReadIdMap(const std::string& path, std::map<uint64_t, std::string>* names);

}  // namespace qmbpack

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

// Reads the map at `path` into `names` (id -> name, escapes undone). A UTF-8 byte-order mark at
// its start and lines ending in CR LF are accepted. Returns an empty string, or
// "\"path\": line N: <what is wrong>" (an id that is not exactly 16 hexadecimal digits, no tab, a
// NUL character in the name, an escape that is not one of the four, an id given twice) or
// "\"path\": cannot read: <reason>".
std::string ReadIdMap(const std::string& path, std::map<uint64_t, std::string>* names);

}  // namespace qmbpack

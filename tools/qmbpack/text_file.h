// The one reader of the small text files that qmbpack takes besides its payload: response files
// (@FILE), files of exclusion patterns (--exclude-from) and id maps. Each is opened without
// waiting and known from the opened handle to be a regular file (a FIFO or a device is refused at
// once, pack/input_file.h), read within a size and a line length, a UTF-8 byte-order mark at its
// start dropped and line ends of either system taken. Part of the qmbpack tool (tools/qmbpack/).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qmbpack {

struct TextFileRules {
  const char* what;    // "a response file", for messages
  uint64_t max_bytes;  // the most the file may hold
  size_t max_line;     // the most one line may hold, its line end left out
};

// Calls `line` with each line of the file at `path` in turn (numbered from 1, without its LF or
// CR LF, the byte-order mark taken off the first); a problem it returns ends the reading and is
// returned. Returns an empty string, or "\"path\": <what is wrong>": the open's problem with
// " (<what>)" behind it (no such file, not a regular file, cannot read), a file larger than
// `max_bytes`, a line longer than `max_line`, or a read that failed.
std::string ReadTextLines(const std::string& path, const TextFileRules& rules,
                          const std::function<std::string(size_t number, std::string& text)>& line);

}  // namespace qmbpack

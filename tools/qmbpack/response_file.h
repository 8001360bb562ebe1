// Response files: "@FILE" on the command line stands for the arguments that FILE holds, one option
// a line with its value after the first space, taken up to the end of the line with the blanks at
// its end left off (no quoting); a line that does not start with '-' is one argument; blank lines
// and lines starting with '#' are skipped; a UTF-8 byte-order mark at the start is skipped and line
// ends of either system are taken. Lines of a response file are never read as response files
// themselves. Part of the qmbpack tool (tools/qmbpack/); main.cpp expands them before parsing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qmbpack {

constexpr uint64_t kMaxResponseFile = 16u << 20;  // bytes of one response file
constexpr size_t kMaxResponseLine = 65536;        // bytes of one line of it

// The arguments `argv` (the program's name first, never expanded) with every argument that starts
// with '@' (and has more behind it) replaced by the arguments of that file; `files` gets the
// response files' paths, inputs that no output may be. Returns kExitOk, or kExitInput after one
// line naming the file: it cannot be read or is not a regular file (a FIFO is not waited on), it
// is larger than kMaxResponseFile, or one of its lines is longer than kMaxResponseLine.
int ExpandResponseFiles(const std::vector<std::string>& argv, std::vector<std::string>* args,
                        std::vector<std::string>* files);

}  // namespace qmbpack

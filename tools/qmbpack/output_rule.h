// What an output of qmbpack may replace, in one place for `build` (-o and --id-map) and for
// `args` and `version-args` (-o): never one of the command's inputs (the launcher, the engine, the
// payload files, the icon, the files of patterns, the response files, the file changed), compared
// by file identity, so that links and other spellings of a path are caught; never a FIFO, a
// device, a socket or a folder; an existing file only when it is a setup executable, or with
// --force any other regular file. Part of the qmbpack tool (tools/qmbpack/).
#pragma once
#include <string>
#include <vector>

#include "pack/input_file.h"

namespace qmbpack {

// An input an output must not be.
struct Input {
  qmb::pack::FileIdentity identity;
  std::string what;  // "the launcher", "the response file", ...
  std::string path;  // as given
};

// Adds the file at `path` (links followed) as the input `what` when it is a regular file.
void AddInput(const std::string& path, const std::string& what, std::vector<Input>* inputs);

// Whether the file at `path` is a setup executable: a PE file with a `.qmbstub` section.
bool IsSetupExecutable(const std::string& path);

// Checks the output `output` of `option` ("--output") before anything is written. Returns
// kExitOk, or kExitInput after one line: it is one of `inputs`; something that is no regular file
// stands there; or, with `setup_only` and no `force`, an existing file that is no setup
// executable. Nothing there, or a link that leads nowhere (which the output file refuses), passes.
int CheckOutput(const std::string& output, const char* option, bool setup_only, bool force,
                const std::vector<Input>& inputs);

// Whether `a` and `b` name the same file, whether or not it exists yet: the same identity, or,
// for files yet to be made, the same folder (by its identity) and the same name in it (as the
// system compares names: case-folded on Windows, trailing dots and blanks dropped).
bool SameFile(const std::string& a, const std::string& b);

}  // namespace qmbpack

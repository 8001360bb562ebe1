// The commands of qmbpack, each a function over its parsed options that returns the process exit
// code. Part of the qmbpack tool (tools/qmbpack/); main.cpp's table of commands declares each
// command's options with CLI11 and calls these.
//
// Exit codes: kExitOk; kExitInput for every problem with an input file or the output, reported as
// one line "qmbpack: \"<file>\": <problem>" on standard error; kExitUsage for a command line that
// is wrong in itself, whatever the files hold (an unknown option, a value of the wrong shape or
// out of range, options that exclude each other), reported as one line "qmbpack: <problem>".
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qmbpack {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;

// Prints "qmbpack: <message>" on standard error and returns kExitInput. Every message goes out
// through TerminalText (text.h): control characters and bytes that are no UTF-8 are escaped, so
// that a message is one line and nothing it quotes can steer a terminal.
int Fail(const std::string& message);
// Prints "qmbpack: <message>" on standard error and returns kExitUsage.
int Usage(const std::string& message);
// Prints "qmbpack: <message>" on standard error; the command goes on.
void Warn(const std::string& message);
// "\"path\"", how messages name a file.
std::string Quote(const std::string& path);

// Runs a command and returns its exit code; an exception that escapes it (not enough memory, or
// anything else) is reported as one line, as Fail does, and gives kExitInput. Standard output is
// then checked as CheckStandardOutput does.
int RunGuarded(const std::function<int()>& command);

// Flushes standard output and checks that every write to it went through: `code` when it did,
// else (a full disk, /dev/full, a closed pipe) one line "standard output: cannot be written:
// <reason>" and kExitInput, unless `code` already tells of a failure.
int CheckStandardOutput(int code);

// Whether a write to standard output has failed so far: a command that prints as it goes stops.
bool StandardOutputFailed();
// Flushes standard output (the C stream and std::cout); false when a write to it has failed. The
// commands flush through here, so that the first failure's reason is kept for the message.
bool FlushOutput();

struct VersionOption {
  const char* option;  // e.g. "--product-name"
  const char* key;     // e.g. "ProductName"
  std::string value;
  bool given = false;
};
// The version resource's text values that build sets, with their options, none given.
std::vector<VersionOption> VersionOptions();

struct BuildOptions {
  std::string launcher;
  std::string engine;
  std::string output;
  std::vector<std::string> entries;  // "ID=FILE"
  std::vector<std::string> folders;
  std::vector<std::string> excludes;      // patterns on the paths below each folder
  std::vector<std::string> exclude_from;  // files of such patterns
  std::string id_map;
  std::string package_id;
  std::string product_code;
  std::vector<VersionOption> values = VersionOptions();  // the version resource's text values
  std::string engine_dictionary;
  std::string payload_dictionary;
  std::string level = "6";         // the payload's encoder preset, 0 to 9
  std::string engine_level = "9";  // the engine's
  std::string icon;                // an icon file whose images replace the launcher's
  bool extreme = false;
  std::string encoder_dictionary;  // empty: each preset's own, capped (see pack/container_writer.h)
  std::string source_date_epoch;   // empty: the SOURCE_DATE_EPOCH variable, if set
  std::string install_dir;         // the default install folder the manifest names
  std::string run;                 // "PROGRAM ARGUMENTS" to run after installing
  bool run_given = false;
  bool run_no_wait = false;  // the engine does not wait for the program
  bool page_align = false;
  bool force = false;    // replace an existing output that is no setup executable
  bool quiet = false;    // no summary, no progress
  bool verbose = false;  // each payload file on standard output as it is packed
  bool json = false;     // the summary as JSON
};
int RunBuild(const BuildOptions& options);

struct InfoOptions {
  std::vector<std::string> files;  // one or more
  bool json = false;               // several files: an array of one object each
};
int RunInfo(const InfoOptions& options);
struct ListOptions {
  std::vector<std::string> files;  // one or more
  std::string container = "payload";
  std::string id_map;  // names to show beside the ids
  bool json = false;
};
int RunList(const ListOptions& options);
struct ExtractOptions {
  std::string file;
  std::string container = "payload";
  std::string id_map;  // entries named there are written under their names
  std::vector<std::string> ids;
  bool all = false;
  std::string output_dir = ".";
  std::string output;
  bool overwrite = false;  // replace files (and links) that stand where entries go
};
int RunExtract(const ExtractOptions& options);
struct VerifyOptions {
  std::vector<std::string> files;  // one or more
  bool json = false;
};
int RunVerify(const VerifyOptions& options);

struct ArgsOptions {
  std::string file;
  std::string set;
  bool set_given = false;
  bool clear = false;
  std::string form = "utf8";
  std::string output;
  bool no_tag = false;  // args: refuse a signed file instead of tagging its certificate table
};
int RunArgs(const ArgsOptions& options);
int RunVersionArgs(const ArgsOptions& options);

}  // namespace qmbpack

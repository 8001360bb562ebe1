// The commands of qmbpack, each a function over its parsed options that returns the process exit
// code. Part of the qmbpack tool (tools/qmbpack/); main.cpp declares the command line with CLI11
// and calls these.
//
// Exit codes: kExitOk, kExitInput for every problem with an input (or writing the output), each
// reported as one line "qmbpack: <file>: <problem>" on standard error, kExitUsage for a command
// line that CLI11 cannot parse.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qmbpack {

constexpr int kExitOk = 0;
constexpr int kExitInput = 1;
constexpr int kExitUsage = 2;

// Prints "qmbpack: <message>" on standard error and returns kExitInput.
int Fail(const std::string& message);

// Runs a command and returns its exit code; an exception that escapes it (not enough memory, or
// anything else) is reported as one line, as Fail does, and gives kExitInput.
int RunGuarded(const std::function<int()>& command);

struct VersionOption {
  const char* option;  // e.g. "--product-name"
  const char* key;     // e.g. "ProductName"
  std::string value;
  bool given = false;
};

struct BuildOptions {
  std::string launcher;
  std::string engine;
  std::string output;
  std::vector<std::string> entries;  // "ID=FILE"
  std::vector<std::string> folders;
  std::string id_map;
  std::string package_id;
  std::string product_code;
  std::vector<VersionOption> values;  // the text values of the version resource
  std::string engine_dictionary;
  std::string payload_dictionary;
  unsigned level = 6;
  bool extreme = false;
};
int RunBuild(BuildOptions& options);

int RunInfo(const std::string& file, bool json);
int RunList(const std::string& file, const std::string& container);
struct ExtractOptions {
  std::string file;
  std::string container = "payload";
  std::vector<std::string> ids;
  bool all = false;
  std::string output_dir = ".";
  std::string output;
};
int RunExtract(const ExtractOptions& options);
int RunVerify(const std::string& file);

struct ArgsOptions {
  std::string file;
  std::string set;
  bool set_given = false;
  bool clear = false;
  std::string form = "utf8";
  std::string output;
};
int RunArgs(const ArgsOptions& options);
int RunVersionArgs(const ArgsOptions& options);

}  // namespace qmbpack

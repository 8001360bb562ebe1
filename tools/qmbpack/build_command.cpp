// `qmbpack build`: the payload gathered from --entry and --folder, every output checked against
// the inputs and reserved before compression starts, the version values checked against the
// launcher's slots, and pack/'s BuildSetupFile with progress on a terminal. The setup file and the
// id map are both complete before either is renamed into place.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "container/format.h"
#include "pack/appended_args.h"
#include "pack/file_facts.h"
#include "pack/output_file.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/id_map.h"
#include "tools/qmbpack/launcher_path.h"
#include "tools/qmbpack/os.h"
#include "tools/qmbpack/progress.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace fs = std::filesystem;
namespace pack = qmb::pack;
namespace {

struct Source {
  uint64_t id = 0;
  std::string path;   // as given, or folder/relative
  std::string label;  // what the id map shows: the path as given, or the folder-relative path
  bool from_folder = false;
};

// A file's identity, so that links and other spellings of a path compare equal (os.h).
using FileId = os::FileIdentity;
bool IdOf(const std::string& path, FileId* id) {
  bool regular = false;
  return os::IdentityOf(path, id, &regular);
}

// Files that a folder walk must not pack: the outputs of this build, when they exist already.
struct Outputs {
  std::vector<FileId> ids;
  bool Holds(const FileId& file) const {
    return std::find(ids.begin(), ids.end(), file) != ids.end();
  }
};

// --exclude: a pattern without '/' matches a name at any depth, one with '/' the whole path below
// the folder; a pattern ending in '/' matches folders only.
bool Excluded(const std::vector<std::string>& patterns, const std::string& relative,
              const std::string& name, bool folder) {
  for (std::string p : patterns) {
    if (p.size() > 1 && p.back() == '/') {
      if (!folder) continue;
      p.pop_back();
    }
    const bool whole = p.find('/') != std::string::npos;
    if (os::MatchGlob(p, whole ? relative : name, whole)) return true;
  }
  return false;
}

// Why a folder entry that is neither a regular file nor a folder is skipped.
std::string SkipReason(const fs::directory_entry& entry) {
  std::error_code error;
  const fs::file_status own = entry.symlink_status(error);
  if (fs::is_symlink(own)) {
    const fs::file_status target = fs::status(entry.path(), error);
    if (error.value() == ELOOP) return "a symbolic link in a loop";
    if (error || !fs::exists(target)) return "a symbolic link to nothing (dangling)";
    if (fs::is_directory(target)) return "a symbolic link to a folder";
    return "a symbolic link to something that is not a regular file";
  }
  if (fs::is_socket(own)) return "a socket";
  if (fs::is_fifo(own)) return "a FIFO";
  if (fs::is_block_file(own) || fs::is_character_file(own)) return "a device";
  return "not a regular file";
}

// Every regular file below `dir` (links to regular files included, under the link's name), with
// the path below `root` as written, not resolved; folders reached through links are not entered.
int WalkFolder(const fs::path& root, const fs::path& dir, const BuildOptions& o,
               const Outputs& outputs, std::vector<std::pair<std::string, std::string>>* files) {
  std::error_code error;
  fs::directory_iterator it(dir, error), end;
  for (; !error && it != end; it.increment(error)) {
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(root).generic_u8string();
    std::error_code kind;
    const fs::file_status own = it->symlink_status(kind);
    if (Excluded(o.excludes, relative, path.filename().u8string(), fs::is_directory(own))) continue;
    if (fs::is_directory(own)) {
      if (int r = WalkFolder(root, path, o, outputs, files)) return r;
      continue;
    }
    FileId id;  // of the file a link leads to
    bool regular = false;
    if (!os::IdentityOf(path.u8string(), &id, &regular) || !regular) {
      Warn(Quote(path.u8string()) + ": " + SkipReason(*it) + ", skipped");
      continue;
    }
    if (outputs.Holds(id)) {
      Warn(Quote(path.u8string()) + ": is an output of this build, skipped");
      continue;
    }
    files->emplace_back(relative, path.u8string());
  }
  if (error) return Fail(Quote(dir.u8string()) + ": cannot be read: " + error.message());
  return kExitOk;
}

// The payload's files with their ids, in the order given: --entry first, then each folder's files
// sorted by relative path.
int GatherPayload(const BuildOptions& o, const Outputs& outputs, std::vector<Source>* sources) {
  for (const std::string& request : o.entries) {
    const size_t eq = request.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == request.size()) {
      return Usage("--entry \"" + request +
                   "\": give ID=FILE, e.g. fixed:1=license.txt or 0123456789ABCDEF=data.bin");
    }
    Source s;
    s.path = request.substr(eq + 1);
    s.label = s.path;
    if (s.path == "-") {
      return Usage("--entry \"" + request +
                   "\": \"-\" (standard input) is not supported; name a file");
    }
    const std::string problem = pack::ParseEntryId(request.substr(0, eq), &s.id);
    if (!problem.empty()) return Usage("--entry \"" + request + "\": " + problem);
    sources->push_back(s);
  }
  for (const std::string& folder : o.folders) {
    std::error_code error;
    const fs::path root = fs::u8path(folder);
    if (!fs::is_directory(root, error)) {
      return Fail(Quote(folder) + ": " +
                  (fs::exists(root, error) ? "not a folder" : "no such folder"));
    }
    std::vector<std::pair<std::string, std::string>> files;  // relative, full
    if (int r = WalkFolder(root, root, o, outputs, &files)) return r;
    std::sort(files.begin(), files.end());
    for (const auto& [relative, full] : files) {
      Source s;
      s.id = pack::FolderEntryId(relative);
      s.path = full;
      s.label = relative;
      s.from_folder = true;
      sources->push_back(s);
    }
  }
  std::unordered_map<uint64_t, const Source*> seen;
  for (const Source& s : *sources) {
    auto [at, fresh] = seen.emplace(s.id, &s);
    if (!fresh) {
      return Fail(Quote(s.path) + ": entry id " + IdText(s.id) + " is already taken by " +
                  Quote(at->second->path) + "; each id may occur once in a container");
    }
  }
  return kExitOk;
}

// An output that is also an input would be destroyed by the build: refused, by file identity. A
// folder's files need no look: the walk has skipped the outputs among them.
int CheckOutputAgainstInputs(const std::string& output, const char* option, const BuildOptions& o,
                             const std::vector<Source>& sources) {
  FileId out;
  if (!IdOf(output, &out)) return kExitOk;
  auto same = [&out](const std::string& input) {
    FileId in;
    return IdOf(input, &in) && in == out;
  };
  const auto refuse = [&](const char* what, const std::string& input) {
    return Fail(Quote(output) + ": " + option + " names " + what + " " + Quote(input) +
                "; choose another file");
  };
  if (same(o.launcher)) return refuse("the launcher", o.launcher);
  if (same(o.engine)) return refuse("the engine", o.engine);
  for (const Source& s : sources) {
    if (!s.from_folder && same(s.path)) return refuse("the payload file", s.path);
  }
  return kExitOk;
}

int ParseDictionary(const std::string& text, const char* option, uint32_t fallback,
                    uint32_t* size) {
  *size = fallback;
  if (text.empty()) return kExitOk;
  uint64_t bytes = 0;
  if (!ParseSize(text, &bytes) || bytes < 4096 || bytes > (1536ull << 20)) {
    return Usage(std::string(option) + " \"" + text +
                 "\": give a size from 4KiB to 1536MiB, e.g. 16MiB");
  }
  *size = static_cast<uint32_t>(bytes);
  return kExitOk;
}

// The moment of --source-date-epoch, else of the SOURCE_DATE_EPOCH variable: decimal seconds
// since 1970 up to the end of year 9999; -1 when neither is given.
int ParseSourceDateEpoch(const std::string& option, int64_t* seconds) {
  *seconds = -1;
  const char* variable = std::getenv("SOURCE_DATE_EPOCH");
  const bool from_option = !option.empty();
  if (!from_option && (variable == nullptr || *variable == '\0')) return kExitOk;
  const std::string text = from_option ? option : variable;
  constexpr int64_t kLast = 253402300799;  // 9999-12-31 23:59:59 UTC
  int64_t value = 0;
  bool ok = !text.empty() && text.size() <= 12 &&
            text.find_first_not_of("0123456789") == std::string::npos;
  if (ok) value = std::stoll(text);
  if (!ok || value > kLast) {
    return Usage(std::string(from_option ? "--source-date-epoch" : "SOURCE_DATE_EPOCH") + " \"" +
                 text + "\": give whole seconds since 1970-01-01 UTC, from 0 to " +
                 std::to_string(kLast));
  }
  *seconds = value;
  return kExitOk;
}
// Prints each payload entry as its header goes into the encoder, from the progress of the stream
// (64 header bytes and the data of each entry, in container order).
class VerboseList {
 public:
  VerboseList(const std::vector<pack::ContainerEntry>& entries, const std::vector<uint64_t>& sizes,
              const std::unordered_map<uint64_t, std::string>& labels)
      : entries_(entries), sizes_(sizes), labels_(labels) {}
  void Update(uint64_t done) {
    while (next_ < entries_.size() && done >= start_ + ENTRY_HEADER_SIZE) {
      const auto label = labels_.find(entries_[next_].id);
      std::printf("%s %s\n", IdText(entries_[next_].id).c_str(),
                  label == labels_.end() ? "" : TerminalText(label->second).c_str());
      start_ += ENTRY_HEADER_SIZE + sizes_[next_];
      ++next_;
    }
    std::fflush(stdout);
  }

 private:
  const std::vector<pack::ContainerEntry>& entries_;
  const std::vector<uint64_t>& sizes_;
  const std::unordered_map<uint64_t, std::string>& labels_;
  size_t next_ = 0;
  uint64_t start_ = 0;
};

}  // namespace

std::vector<VersionOption> VersionOptions() {
  return {{"--product-name", "ProductName"},
          {"--product-version", "ProductVersion"},
          {"--company-name", "CompanyName"},
          {"--legal-copyright", "LegalCopyright"},
          {"--email", "Email"},
          {"--web-site", "WebSite"},
          {"--file-description", "FileDescription"},
          {"--file-version", "FileVersion"},
          {"--original-filename", "OriginalFilename"},
          {"--arguments", "Arguments"},
          {"--special-build", "SpecialBuild"}};
}

int RunBuild(BuildOptions& o) {
  pack::InstallInterruptCleanup();
  pack::SetupRequest request;

  // Everything the command line alone decides comes first, so that its problems are usage errors
  // whatever the files hold.
  if (o.level.size() != 1 || o.level[0] < '0' || o.level[0] > '9')
    return Usage("--level \"" + o.level + "\": give a preset from 0 to 9");
  const unsigned level = static_cast<unsigned>(o.level[0] - '0');
  if (o.quiet && o.verbose) return Usage("--quiet and --verbose exclude each other");
  if (o.package_id.empty()) {
    request.package_id = pack::RandomGuid();
  } else {
    const std::string problem = pack::ParseGuid(o.package_id, &request.package_id);
    if (!problem.empty()) return Usage("--package-id \"" + o.package_id + "\": " + problem);
  }
  pack::Guid code{};
  if (!o.product_code.empty()) {
    const std::string problem = pack::ParseGuid(o.product_code, &code);
    if (!problem.empty()) return Usage("--product-code \"" + o.product_code + "\": " + problem);
  }
  for (const VersionOption& v : o.values) {
    std::u16string text;
    if (v.given && !pack::Utf16FromUtf8(v.value, &text))
      return Usage(std::string(v.option) + ": the text is not valid UTF-8");
  }
  uint32_t engine_dictionary = 0, payload_dictionary = 0;
  if (int r = ParseDictionary(o.engine_dictionary, "--engine-dictionary", pack::kEngineDictionary,
                              &engine_dictionary)) {
    return r;
  }
  if (int r = ParseDictionary(o.payload_dictionary, "--payload-dictionary",
                              pack::kPayloadDictionary, &payload_dictionary)) {
    return r;
  }
  uint32_t encoder_dictionary = 0;  // 0: each level's own
  if (!o.encoder_dictionary.empty()) {
    if (int r =
            ParseDictionary(o.encoder_dictionary, "--encoder-dictionary", 0, &encoder_dictionary))
      return r;
    for (const auto& [name, announced] :
         {std::pair<const char*, uint32_t>{"--engine-dictionary", engine_dictionary},
          {"--payload-dictionary", payload_dictionary}}) {
      if (encoder_dictionary > announced) {
        return Usage("--encoder-dictionary \"" + o.encoder_dictionary +
                     "\": larger than the announced "
                     "dictionary of " +
                     name + " (" + SizeText(announced) + "): a reader's window would be too small");
      }
    }
  }
  if (int r = ParseSourceDateEpoch(o.source_date_epoch, &request.source_date_epoch)) return r;
  if (!o.id_map.empty() && o.id_map == o.output)
    return Usage("--id-map and --output name the same file");

  // The launcher: given, or the one installed with the tool.
  std::string launcher_source = "given";
  if (o.launcher.empty()) {
    o.launcher = FindLauncher(&launcher_source);
    if (o.launcher.empty()) return Fail("no --launcher given, and " + launcher_source);
  }
  request.launcher_path = o.launcher;

  // The text values, checked against the launcher's slots.
  std::vector<uint8_t> launcher;
  if (fs::is_regular_file(fs::u8path(o.launcher)) && pack::ReadWholeFile(o.launcher, &launcher)) {
    const std::string problem = pack::CheckLauncher(launcher);
    if (!problem.empty()) return Fail(Quote(o.launcher) + ": " + problem);
  }
  auto add_value = [&](const char* option, const char* key, const std::string& utf8) -> int {
    pack::VersionValue v;
    v.key.assign(key, key + std::char_traits<char>::length(key));
    pack::Utf16FromUtf8(utf8, &v.text);
    size_t limit = 0;
    if (!launcher.empty() && pack::VersionSlotLimit(launcher, v.key, &limit).empty() &&
        v.text.size() > limit) {
      return Fail(std::string(option) + ": " + std::to_string(v.text.size()) +
                  " UTF-16 units, but the " + key + " slot of " + Quote(o.launcher) +
                  " holds at most " + std::to_string(limit));
    }
    request.version_values.push_back(v);
    return kExitOk;
  };
  if (!o.product_code.empty()) {
    if (int r = add_value("--product-code", "ProductCode", pack::FormatGuid(code))) return r;
  }
  for (const VersionOption& v : o.values) {
    if (!v.given) continue;
    if (int r = add_value(v.option, v.key, v.value)) return r;
  }

  pack::DefaultContainerOptions(request.package_id, &request.engine_options,
                                &request.payload_options);
  request.engine_options.dictionary_size = engine_dictionary;
  request.payload_options.dictionary_size = payload_dictionary;
  const uint32_t preset = level | (o.extreme ? 0x80000000u : 0u);  // LZMA_PRESET_EXTREME
  request.engine_options.preset = preset;
  request.payload_options.preset = preset;
  request.engine_options.encoder_dictionary_size = encoder_dictionary;
  request.payload_options.encoder_dictionary_size = encoder_dictionary;
  request.placement.page_align = o.page_align;

  // The engine and the payload, with the facts of their files; no output may be one of them.
  pack::FileFacts facts;
  std::string problem = pack::ReadFileFacts(o.engine, &facts);
  if (!problem.empty()) return Fail(problem);
  request.engine =
      pack::EntryFromFile(ENGINE_ENTRY_ID, o.engine, pack::kEngineEntryAttributes, facts);
  Outputs outputs;
  for (const std::string* path : {&o.output, &o.id_map}) {
    FileId id;
    if (!path->empty() && IdOf(*path, &id)) outputs.ids.push_back(id);
  }
  std::vector<Source> sources;
  if (int r = GatherPayload(o, outputs, &sources)) return r;
  if (int r = CheckOutputAgainstInputs(o.output, "--output", o, sources)) return r;
  if (!o.id_map.empty()) {
    if (int r = CheckOutputAgainstInputs(o.id_map, "--id-map", o, sources)) return r;
    FileId map, out;
    if (IdOf(o.id_map, &map) && IdOf(o.output, &out) && map == out) {
      return Fail(Quote(o.id_map) + ": --id-map and --output name the same file");
    }
  }
  std::unordered_map<uint64_t, std::string> labels;
  std::unordered_map<uint64_t, uint64_t> size_of;
  for (const Source& s : sources) {
    problem = pack::ReadFileFacts(s.path, &facts);
    if (!problem.empty()) return Fail(problem);
    request.payload.push_back(
        pack::EntryFromFile(s.id, s.path, pack::PayloadEntryAttributes(s.id), facts));
    labels.emplace(s.id, s.label);
    size_of.emplace(s.id, facts.size);
  }
  pack::OrderPayload(&request.payload);
  std::vector<uint64_t> sizes;  // in container order
  for (const pack::ContainerEntry& e : request.payload) sizes.push_back(size_of.at(e.id));

  // The id map, complete before compression starts; renamed into place after the setup file.
  pack::OutputFile id_map;
  if (!o.id_map.empty()) {
    std::string map;
    for (const pack::ContainerEntry& e : request.payload)
      map += IdMapLine(e.id, labels.at(e.id)) + "\n";
    problem = id_map.Create(o.id_map);
    if (problem.empty())
      problem = id_map.Write(reinterpret_cast<const uint8_t*>(map.data()), map.size());
    if (!problem.empty()) return Fail(problem);
  }

  Progress engine_progress("engine", !o.quiet && !o.verbose),
      payload_progress("payload", !o.quiet && !o.verbose);
  VerboseList verbose(request.payload, sizes, labels);
  uint64_t payload_stream = 0;  // entry-stream bytes as the writer counts them
  request.engine_options.progress = [&](uint64_t done, uint64_t total) {
    engine_progress.Update(done, total);
  };
  request.payload_options.progress = [&](uint64_t done, uint64_t total) {
    payload_progress.Update(done, total);
    payload_stream = total;
    if (o.verbose) verbose.Update(done);
  };

  pack::SetupResult result;
  problem = pack::BuildSetupFile(request, o.output, &result);
  engine_progress.Finish();
  payload_progress.Finish();
  if (!problem.empty()) return Fail(problem);
  if (result.image_size > pack::kLargeImageSize) {
    Warn(Quote(o.output) + ": its image takes " + SizeText(result.image_size) +
         " of address space (SizeOfImage), more than 1.5 GiB: Windows may not find that much "
         "contiguous address space in a 32-bit process, and at 2 GiB it cannot start at all");
  }
  if (!o.id_map.empty() && !(problem = id_map.Commit()).empty()) return Fail(problem);
  if (o.quiet) return kExitOk;

  const uint64_t payload_bytes =
      payload_stream - ENTRY_HEADER_SIZE * static_cast<uint64_t>(request.payload.size());
  std::printf("%s: %s, package %s\n", o.output.c_str(), SizeText(result.file_size).c_str(),
              pack::FormatGuid(request.package_id).c_str());
  std::printf("  .qmbstub at 0x%llX: engine container, %s, 1 entry\n",
              static_cast<unsigned long long>(result.stub_offset),
              SizeText(result.stub_length).c_str());
  std::printf("  .qmbarch at 0x%llX: payload container, %s, %zu entr%s of %s\n",
              static_cast<unsigned long long>(result.arch_offset),
              SizeText(result.arch_length).c_str(), request.payload.size(),
              request.payload.size() == 1 ? "y" : "ies", SizeText(payload_bytes).c_str());
  std::printf("  launcher %s (%s)\n", o.launcher.c_str(), launcher_source.c_str());
  return kExitOk;
}

}  // namespace qmbpack

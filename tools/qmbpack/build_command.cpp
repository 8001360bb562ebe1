// `qmbpack build`: the payload gathered from --entry and --folder, the version values checked
// against the launcher's slots, and pack/'s BuildSetupFile with progress on a terminal.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "container/format.h"
#include "pack/appended_args.h"
#include "pack/file_facts.h"
#include "pack/output_file.h"
#include "pack/pe_image.h"
#include "pack/setup_build.h"
#include "tools/qmbpack/commands.h"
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
};

std::string Quote(const std::string& path) { return "\"" + path + "\""; }

// The payload's files with their ids, in the order given: --entry first, then each folder's files
// sorted by relative path.
int GatherPayload(const BuildOptions& o, std::vector<Source>* sources) {
  for (const std::string& request : o.entries) {
    const size_t eq = request.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == request.size()) {
      return Fail("--entry \"" + request + "\": give ID=FILE, e.g. fixed:1=license.txt or 0123456789ABCDEF=data.bin");
    }
    Source s;
    s.path = request.substr(eq + 1);
    s.label = s.path;
    const std::string problem = pack::ParseEntryId(request.substr(0, eq), &s.id);
    if (!problem.empty()) return Fail(Quote(s.path) + ": " + problem);
    sources->push_back(s);
  }
  for (const std::string& folder : o.folders) {
    std::error_code error;
    const fs::path root = fs::u8path(folder);
    if (!fs::is_directory(root, error)) {
      return Fail(Quote(folder) + ": " + (fs::exists(root, error) ? "not a folder" : "no such folder"));
    }
    std::vector<std::pair<std::string, std::string>> files;  // relative, full
    fs::recursive_directory_iterator it(root, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
      if (!it->is_regular_file(error)) continue;
      const std::string relative = fs::relative(it->path(), root, error).generic_u8string();
      files.emplace_back(relative, it->path().u8string());
    }
    if (error) return Fail(Quote(folder) + ": cannot be read: " + error.message());
    std::sort(files.begin(), files.end());
    for (const auto& [relative, full] : files) {
      Source s;
      s.id = pack::FolderEntryId(relative);
      s.path = full;
      s.label = relative;
      sources->push_back(s);
    }
  }
  std::map<uint64_t, const Source*> seen;
  for (const Source& s : *sources) {
    auto [at, fresh] = seen.emplace(s.id, &s);
    if (!fresh) {
      return Fail(Quote(s.path) + ": entry id " + IdText(s.id) + " is already taken by " +
                  Quote(at->second->path) + "; each id may occur once in a container");
    }
  }
  return kExitOk;
}

int ParseDictionary(const std::string& text, const char* option, uint32_t fallback, uint32_t* size) {
  *size = fallback;
  if (text.empty()) return kExitOk;
  uint64_t bytes = 0;
  if (!ParseSize(text, &bytes) || bytes < 4096 || bytes > (1536ull << 20)) {
    std::fprintf(stderr, "qmbpack: %s \"%s\": give a size from 4KiB to 1536MiB, e.g. 16MiB\n", option,
                 text.c_str());
    return kExitUsage;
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
  bool ok = !text.empty() && text.size() <= 12 && text.find_first_not_of("0123456789") == std::string::npos;
  if (ok) value = std::stoll(text);
  if (!ok || value > kLast) {
    std::fprintf(stderr, "qmbpack: %s \"%s\": give whole seconds since 1970-01-01 UTC, from 0 to %lld\n",
                 from_option ? "--source-date-epoch" : "SOURCE_DATE_EPOCH", text.c_str(),
                 static_cast<long long>(kLast));
    return kExitUsage;
  }
  *seconds = value;
  return kExitOk;
}

}  // namespace

int RunBuild(BuildOptions& o) {
  pack::InstallInterruptCleanup();
  pack::SetupRequest request;
  request.launcher_path = o.launcher;

  // Package id, product code and the text values, checked against the launcher's slots.
  if (o.package_id.empty()) {
    request.package_id = pack::RandomGuid();
  } else {
    const std::string problem = pack::ParseGuid(o.package_id, &request.package_id);
    if (!problem.empty()) return Fail("--package-id \"" + o.package_id + "\": " + problem);
  }
  std::vector<uint8_t> launcher;
  if (fs::is_regular_file(fs::u8path(o.launcher)) && pack::ReadWholeFile(o.launcher, &launcher)) {
    const std::string problem = pack::CheckLauncher(launcher);
    if (!problem.empty()) return Fail(Quote(o.launcher) + ": " + problem);
  }
  auto add_value = [&](const char* option, const char* key, const std::string& utf8) -> int {
    pack::VersionValue v;
    v.key.assign(key, key + std::char_traits<char>::length(key));
    if (!pack::Utf16FromUtf8(utf8, &v.text)) return Fail(std::string(option) + ": the text is not valid UTF-8");
    size_t limit = 0;
    if (!launcher.empty() && pack::VersionSlotLimit(launcher, v.key, &limit).empty() &&
        v.text.size() > limit) {
      return Fail(std::string(option) + ": " + std::to_string(v.text.size()) + " characters, but the " +
                  key + " slot of " + Quote(o.launcher) + " holds at most " + std::to_string(limit));
    }
    request.version_values.push_back(v);
    return kExitOk;
  };
  if (!o.product_code.empty()) {
    pack::Guid code{};
    const std::string problem = pack::ParseGuid(o.product_code, &code);
    if (!problem.empty()) return Fail("--product-code \"" + o.product_code + "\": " + problem);
    if (int r = add_value("--product-code", "ProductCode", pack::FormatGuid(code))) return r;
  }
  for (const VersionOption& v : o.values) {
    if (!v.given) continue;
    if (int r = add_value(v.option, v.key, v.value)) return r;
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
  pack::DefaultContainerOptions(request.package_id, &request.engine_options, &request.payload_options);
  request.engine_options.dictionary_size = engine_dictionary;
  request.payload_options.dictionary_size = payload_dictionary;
  const uint32_t preset = o.level | (o.extreme ? 0x80000000u : 0u);  // LZMA_PRESET_EXTREME
  request.engine_options.preset = preset;
  request.payload_options.preset = preset;
  if (!o.encoder_dictionary.empty()) {
    uint32_t encoder = 0;
    if (int r = ParseDictionary(o.encoder_dictionary, "--encoder-dictionary", 0, &encoder)) return r;
    for (const auto& [name, announced] : {std::pair<const char*, uint32_t>{"--engine-dictionary", engine_dictionary},
                                          {"--payload-dictionary", payload_dictionary}}) {
      if (encoder > announced) {
        std::fprintf(stderr,
                     "qmbpack: --encoder-dictionary \"%s\": larger than the announced dictionary "
                     "of %s (%s): a reader's window would be too small\n",
                     o.encoder_dictionary.c_str(), name, SizeText(announced).c_str());
        return kExitUsage;
      }
    }
    request.engine_options.encoder_dictionary_size = encoder;
    request.payload_options.encoder_dictionary_size = encoder;
  }
  if (int r = ParseSourceDateEpoch(o.source_date_epoch, &request.source_date_epoch)) return r;
  request.placement.page_align = o.page_align;

  // The engine and the payload, with the facts of their files.
  pack::FileFacts facts;
  std::string problem = pack::ReadFileFacts(o.engine, &facts);
  if (!problem.empty()) return Fail(problem);
  request.engine = pack::EntryFromFile(ENGINE_ENTRY_ID, o.engine, pack::kEngineEntryAttributes, facts);
  std::vector<Source> sources;
  if (int r = GatherPayload(o, &sources)) return r;
  for (const Source& s : sources) {
    problem = pack::ReadFileFacts(s.path, &facts);
    if (!problem.empty()) return Fail(problem);
    request.payload.push_back(pack::EntryFromFile(s.id, s.path, pack::PayloadEntryAttributes(s.id), facts));
  }
  pack::OrderPayload(&request.payload);

  Progress engine_progress("engine", true), payload_progress("payload", true);
  request.engine_options.progress = [&](uint64_t done, uint64_t total) { engine_progress.Update(done, total); };
  request.payload_options.progress = [&](uint64_t done, uint64_t total) { payload_progress.Update(done, total); };

  pack::SetupResult result;
  problem = pack::BuildSetupFile(request, o.output, &result);
  engine_progress.Finish();
  payload_progress.Finish();
  if (!problem.empty()) return Fail(problem);
  if (result.image_size > pack::kLargeImageSize) {
    std::fprintf(stderr,
                 "qmbpack: warning: \"%s\": its image takes %s of address space (SizeOfImage), "
                 "more than 1.5 GiB: Windows may not find that much contiguous address space in a "
                 "32-bit process, and it will not start at 2 GiB\n",
                 o.output.c_str(), SizeText(result.image_size).c_str());
  }

  if (!o.id_map.empty()) {
    std::string map;
    for (const pack::ContainerEntry& e : request.payload) {
      for (const Source& s : sources) {
        if (s.id == e.id) map += IdText(e.id) + "\t" + s.label + "\n";
      }
    }
    pack::OutputFile out;
    problem = out.Create(o.id_map);
    if (problem.empty()) problem = out.Write(reinterpret_cast<const uint8_t*>(map.data()), map.size());
    if (problem.empty()) problem = out.Commit();
    if (!problem.empty()) return Fail(problem);
  }

  uint64_t payload_bytes = 0;
  for (const pack::ContainerEntry& e : request.payload) {
    std::error_code error;
    payload_bytes += fs::file_size(fs::u8path(e.data.path), error);
  }
  std::printf("%s: %s, package %s\n", o.output.c_str(), SizeText(result.file_size).c_str(),
              pack::FormatGuid(request.package_id).c_str());
  std::printf("  .qmbstub at 0x%llX: engine container, %s, 1 entry\n",
              static_cast<unsigned long long>(result.stub_offset), SizeText(result.stub_length).c_str());
  std::printf("  .qmbarch at 0x%llX: payload container, %s, %zu entr%s of %s\n",
              static_cast<unsigned long long>(result.arch_offset), SizeText(result.arch_length).c_str(),
              request.payload.size(), request.payload.size() == 1 ? "y" : "ies", SizeText(payload_bytes).c_str());
  return kExitOk;
}

}  // namespace qmbpack

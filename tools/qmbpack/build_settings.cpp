// `qmbpack build`, first step: the command line read into settings. Everything here is decided by
// the command line alone, so that its problems are usage errors whatever the files hold.
#include <algorithm>
#include <cstdlib>

#include "container/format.h"

#include "pack/appended_args.h"
#include "pack/container_marks.h"
#include "pack/entry_ids.h"
#include "pack/manifest_writer.h"
#include "pack/version_resource.h"
#include "tools/qmbpack/build_plan.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// An empty text means the option was not given and leaves `fallback` in place. The callers pass 0
// as the fallback where "no size chosen" has to stay recognisable.
int ParseDictionary(const std::string& text, const char* option, uint32_t fallback,
                    uint32_t* size) {
  *size = fallback;
  if (text.empty()) return kExitOk;
  uint64_t bytes = 0;
  // The upper bound, 1536 << 20 = 1610612736, fits in 32 bits, so the cast below loses nothing.
  // Both bounds are themselves accepted.
  if (!ParseSize(text, &bytes) || bytes < 4096 || bytes > (1536ull << 20)) {
    return Usage(std::string(option) + " \"" + text +
                 "\": give a size from 4KiB to 1536MiB, e.g. 16MiB");
  }
  *size = static_cast<uint32_t>(bytes);
  return kExitOk;
}

// A preset 0 to 9.
int ParseLevel(const std::string& text, const char* option, uint32_t* level) {
  // Exactly one digit is accepted, so "", "10" and "+6" are all refused; "6" gives '6' - '0' = 6.
  if (text.size() != 1 || text[0] < '0' || text[0] > '9')
    return Usage(std::string(option) + " \"" + text + "\": give a preset from 0 to 9");
  *level = static_cast<uint32_t>(text[0] - '0');
  return kExitOk;
}

// The moment of --source-date-epoch, else of the SOURCE_DATE_EPOCH variable: decimal seconds
// since 1970 up to the end of year 9999; -1 when neither is given.
int ParseSourceDateEpoch(const std::string& option, int64_t* seconds) {
  *seconds = -1;
  const char* variable = std::getenv("SOURCE_DATE_EPOCH");
  const bool from_option = !option.empty();
  // An empty variable counts as unset, and an empty option falls back to the variable. Past this
  // line `variable` is known to be non-null whenever the option is empty, which the next line
  // relies on.
  if (!from_option && (variable == nullptr || *variable == '\0')) return kExitOk;
  const std::string text = from_option ? option : variable;
  constexpr int64_t kLast = 253402300799;  // 9999-12-31 23:59:59 UTC
  int64_t value = 0;
  // The length limit keeps std::stoll from overflowing and throwing: twelve digits reach at most
  // 999999999999, which the check against kLast then refuses. Only digits pass, so no input can
  // produce the -1 that stands for "not given".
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

// --entry ID=FILE or ID:NAME=FILE. The part before the first '=' is the id, or, when it is none,
// an id and the name installed, split at its last ':' (which no name holds).
int ParseEntry(const std::string& request, EntryRequest* entry) {
  // Splitting at the first '=' lets the file's path hold more of them: "fixed:1=a=b.txt" names the
  // file "a=b.txt". An empty id or an empty path is refused.
  const size_t eq = request.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == request.size()) {
    return Usage("--entry \"" + request +
                 "\": give ID=FILE or ID:NAME=FILE, e.g. fixed:1=license.txt or "
                 "0123456789ABCDEF:docs/data.bin=data.bin");
  }
  entry->path = request.substr(eq + 1);
  if (entry->path == "-") {
    return Usage("--entry \"" + request +
                 "\": \"-\" (standard input) is not supported; name a file");
  }
  const std::string left = request.substr(0, eq);
  // The whole left side is tried as an id first because an id can hold a ':' itself. "fixed:1" is
  // taken as it stands, while "fixed:1:docs/a.txt" fails here and is split below into "fixed:1"
  // and "docs/a.txt".
  std::string problem = pack::ParseEntryId(left, &entry->id);
  const size_t colon = left.rfind(':');
  if (!problem.empty() && colon != std::string::npos && colon > 0) {
    // When the shorter part is no id either, its own problem is dropped and the message keeps the
    // one found for the whole left side.
    if (pack::ParseEntryId(left.substr(0, colon), &entry->id).empty()) {
      problem.clear();
      entry->name = left.substr(colon + 1);
      if (entry->name.empty()) return Usage("--entry \"" + request + "\": the name is empty");
    }
  }
  if (!problem.empty()) return Usage("--entry \"" + request + "\": " + problem);
  return kExitOk;
}

// A text of the manifest: valid UTF-8 without NUL, at most `limit` bytes.
int CheckManifestText(const char* option, const std::string& text,
                      uint32_t limit = MANIFEST_MAX_TEXT) {
  // The conversion only tests the encoding; the UTF-16 result is discarded. The limit further down
  // counts UTF-8 bytes, not characters.
  std::u16string wide;
  if (!pack::Utf16FromUtf8(text, &wide)) return Usage(std::string(option) + ": not valid UTF-8");
  if (text.find('\0') != std::string::npos)
    return Usage(std::string(option) + ": holds a NUL character");
  if (text.size() > limit) {
    return Usage(std::string(option) + ": " + std::to_string(text.size()) +
                 " bytes, more than the manifest's " + std::to_string(limit));
  }
  return kExitOk;
}

// --run "PROGRAM ARGUMENTS": the program is the first word, or the text between a leading pair of
// double quotes; the arguments are the rest after the blanks that follow it. A '\' in the program
// stands for '/'.
int ParseRun(const std::string& text, BuildSettings* s) {
  size_t at = text.find_first_not_of(" \t");
  if (at == std::string::npos)
    return Usage("--run: give the program to run, e.g. \"bin/app.exe /x\"");
  size_t end = 0;
  // With quotes the program may hold blanks: "my app/a.exe" /x runs my app/a.exe with the argument
  // /x. Nothing inside the quotes is an escape, so the next double quote ends the program.
  if (text[at] == '"') {
    end = text.find('"', at + 1);
    if (end == std::string::npos) return Usage("--run \"" + text + "\": the quote is not closed");
    s->run_program = text.substr(at + 1, end - at - 1);
    // Steps over the closing quote, which would otherwise become the start of the arguments.
    ++end;
  } else {
    end = text.find_first_of(" \t", at);
    if (end == std::string::npos) end = text.size();
    s->run_program = text.substr(at, end - at);
  }
  // `end` may equal the text's length; the search then finds nothing and the arguments are empty.
  // Blanks inside and after the arguments are kept.
  const size_t rest = text.find_first_not_of(" \t", end);
  s->run_arguments = rest == std::string::npos ? "" : text.substr(rest);
  // Done before the name is checked, so that the check and its message see the form that is
  // stored. The arguments keep their backslashes.
  std::replace(s->run_program.begin(), s->run_program.end(), '\\', '/');
  const std::string problem = pack::NameProblem(s->run_program);
  if (!problem.empty()) {
    return Usage("--run: the program \"" + s->run_program + "\" cannot be installed: " + problem);
  }
  if (int r = CheckManifestText("--run", s->run_arguments, MANIFEST_MAX_ARGUMENTS)) return r;
  s->has_run = true;
  return kExitOk;
}

}  // namespace

// Each helper reports its own problem and returns a nonzero code, which is passed straight on, so
// the first problem ends the reading. `*s` may then be partly filled and must not be used.
int ReadBuildSettings(const BuildOptions& o, BuildSettings* s) {
  uint32_t level = 0, engine_level = 0;
  if (int r = ParseLevel(o.level, "--level", &level)) return r;
  if (int r = ParseLevel(o.engine_level, "--engine-level", &engine_level)) return r;
  if (o.quiet && o.verbose) return Usage("--quiet and --verbose exclude each other");
  if (o.json && (o.quiet || o.verbose))
    return Usage(std::string("--json and ") + (o.quiet ? "--quiet" : "--verbose") +
                 " exclude each other");

  // The id has to be settled before DefaultContainerOptions below, which takes it as input.
  if (o.package_id.empty()) {
    s->package_id = pack::RandomGuid();
  } else {
    const std::string problem = pack::ParseGuid(o.package_id, &s->package_id);
    if (!problem.empty()) return Usage("--package-id \"" + o.package_id + "\": " + problem);
  }
  if (!o.product_code.empty()) {
    pack::Guid code{};
    const std::string problem = pack::ParseGuid(o.product_code, &code);
    if (!problem.empty()) return Usage("--product-code \"" + o.product_code + "\": " + problem);
    // Formatting the parsed code again gives the stored value one spelling, however it was typed.
    // Widening it character by character is enough because a GUID's text is ASCII.
    const std::string text = pack::FormatGuid(code);
    s->values.push_back(
        {"--product-code", {u"ProductCode", std::u16string(text.begin(), text.end())}});
  }
  for (const VersionOption& v : o.values) {
    // `given` decides, not the text, so an option given with an empty text is still stored.
    if (!v.given) continue;
    pack::VersionValue value;
    value.key.assign(v.key, v.key + std::char_traits<char>::length(v.key));
    if (!pack::Utf16FromUtf8(v.value, &value.text))
      return Usage(std::string(v.option) + ": the text is not valid UTF-8");
    // The product's name and version also go into the manifest, for the engine to show.
    if (std::string(v.key) == "ProductName" || std::string(v.key) == "ProductVersion") {
      // The manifest's NUL and length rules apply to these two values only; the others just have
      // to be valid UTF-8.
      if (int r = CheckManifestText(v.option, v.value)) return r;
      (std::string(v.key) == "ProductName" ? s->product_name : s->product_version) = v.value;
    }
    // Stored before the number is parsed, so a version such as "beta" keeps its text although it
    // sets no binary version.
    s->values.push_back({v.option, value});
    // The two versions also go into the binary version information, which Explorer shows.
    const bool file = value.key == u"FileVersion", product = value.key == u"ProductVersion";
    if (!file && !product) continue;
    uint64_t number = 0;
    if (!pack::ParseVersionNumber(v.value, &number)) {
      // Only a warning: the `given` flag stays false and the build goes on.
      Warn(std::string(v.option) + " " + Quote(v.value) +
           ": starts with no version number a.b.c.d (0 to 65535 each), so the binary " +
           (file ? "file" : "product") + " version stays the launcher's");
      continue;
    }
    (file ? s->fixed_versions.file_given : s->fixed_versions.product_given) = true;
    (file ? s->fixed_versions.file_version : s->fixed_versions.product_version) = number;
  }

  uint32_t engine_dictionary = 0, payload_dictionary = 0, encoder_dictionary = 0;
  if (int r = ParseDictionary(o.engine_dictionary, "--engine-dictionary", pack::kEngineDictionary,
                              &engine_dictionary)) {
    return r;
  }
  if (int r = ParseDictionary(o.payload_dictionary, "--payload-dictionary",
                              pack::kPayloadDictionary, &payload_dictionary)) {
    return r;
  }
  if (!o.encoder_dictionary.empty()) {
    if (int r =
            ParseDictionary(o.encoder_dictionary, "--encoder-dictionary", 0, &encoder_dictionary))
      return r;
    // One encoder dictionary serves both containers, so it must fit the smaller announced size, be
    // that a default or an option. With 16 MiB announced for the engine, 16 MiB passes and 32 MiB
    // is refused.
    for (const auto& [name, announced] :
         {std::pair<const char*, uint32_t>{"--engine-dictionary", engine_dictionary},
          {"--payload-dictionary", payload_dictionary}}) {
      if (encoder_dictionary > announced) {
        return Usage("--encoder-dictionary \"" + o.encoder_dictionary +
                     "\": larger than the announced dictionary of " + name + " (" +
                     SizeText(announced) + "): a reader's window would be too small");
      }
    }
  }
  // This comes first because the lines below replace some of the fields it fills in.
  pack::DefaultContainerOptions(s->package_id, &s->engine_options, &s->payload_options);
  // The flag is bit 31 and a preset is at most 9, so the two combine without overlap: preset 9
  // becomes 0x80000009. It applies to both containers.
  const uint32_t extreme = o.extreme ? 0x80000000u : 0u;  // LZMA_PRESET_EXTREME
  s->engine_options.dictionary_size = engine_dictionary;
  s->payload_options.dictionary_size = payload_dictionary;
  s->engine_options.preset = engine_level | extreme;
  s->payload_options.preset = level | extreme;
  s->engine_options.encoder_dictionary_size = encoder_dictionary;
  s->payload_options.encoder_dictionary_size = encoder_dictionary;
  if (int r = ParseSourceDateEpoch(o.source_date_epoch, &s->source_date_epoch)) return r;

  if (!o.install_dir.empty()) {
    if (int r = CheckManifestText("--install-dir", o.install_dir)) return r;
    s->install_dir = o.install_dir;
  }
  // Tested by the flag rather than the text, so that --run with an empty text reaches ParseRun and
  // is refused instead of ignored.
  if (o.run_given) {
    if (int r = ParseRun(o.run, s)) return r;
  }
  if (o.run_no_wait && !o.run_given) return Usage("--run-no-wait needs --run");
  s->run_no_wait = o.run_no_wait;

  // Requests keep their command-line order. The files they name are not opened here.
  for (const std::string& request : o.entries) {
    EntryRequest entry;
    if (int r = ParseEntry(request, &entry)) return r;
    s->entries.push_back(entry);
  }
  for (const std::string& pattern : o.excludes)
    s->excludes.Add(pattern, "--exclude \"" + pattern + "\"");
  // The two paths are compared as typed, without asking the file system.
  if (!o.id_map.empty() && o.id_map == o.output)
    return Usage("--id-map and --output name the same file");

  // The remaining options are copied as they are. A path that names no file is not a usage error,
  // so none is looked up here.
  s->launcher = o.launcher;
  s->engine = o.engine;
  s->output = o.output;
  s->id_map = o.id_map;
  s->icon = o.icon;
  s->folders = o.folders;
  s->exclude_files = o.exclude_from;
  s->page_align = o.page_align;
  s->force = o.force;
  s->quiet = o.quiet;
  s->verbose = o.verbose;
  s->json = o.json;
  return kExitOk;
}

}  // namespace qmbpack

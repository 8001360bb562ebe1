// `qmbpack info`: everything InspectSetup and the two container walks find, as text or as JSON,
// for each file given.
// The containers are walked while they are printed, so no entry list is ever held. Every text
// taken from the file goes through TerminalText (text) or the JSON writer's escaping.
#include <cinttypes>
#include <cstdio>
#include <iostream>

#include "container/format.h"
#include "pack/file_facts.h"
#include "pack/guid.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/entry_json.h"
#include "tools/qmbpack/findings.h"
#include "tools/qmbpack/json.h"
#include "tools/qmbpack/payload_manifest.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// Shows each setup file in one of two parallel forms, PrintText or PrintJson, from the same
// SetupInfo. InfoOne inspects the file, reads the payload's manifest, prints, and then works out
// the problem to report. That order matters: entry names come from the manifest, while the walk
// results exist only after the containers have been printed. The container printers therefore take
// their ContainerInfo as changeable and read its walk part after WalkEntries returns.
std::string HexBytes(const uint8_t* p, size_t n) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02X", p[i]);
    out += two;
  }
  return out;
}

// Copies prefix bytes 48 to 63 in stored order. There is no length check, so callers must first
// know that the prefix has at least 64 bytes; both do so by requiring CONTAINER_STREAM_OFFSET.
pack::Guid PackageIdOf(const ContainerInfo& c) {
  pack::Guid g{};
  for (size_t i = 0; i < 16; ++i) g[i] = c.prefix[48 + i];
  return g;
}

// The properties byte as stored, the three small numbers packed into it, and the dictionary size
// in bytes that follows it.
struct Properties {
  unsigned byte, lc, lp, pb;
  uint32_t dictionary;
};
// The byte holds (pb * 5 + lp) * 9 + lc, which the divisions undo. For 0x5D, which is 93, lc is 93
// % 9 = 3, lp is (93 % 45) / 9 = 0 and pb is 93 / 45 = 2. The dictionary size is the little-endian
// word in bytes 73 to 76, so the prefix must be complete.
Properties PropertiesOf(const ContainerInfo& c) {
  const uint8_t* p = c.prefix.data() + 72;
  return {p[0], p[0] % 9u, (p[0] % 45u) / 9u, p[0] / 45u, ReadLe32(p + 1)};
}

// A checksum that could not be computed counts as invalid, even if the field's initial 0 happens
// to equal a stored 0.
bool ChecksumValid(const SetupInfo& info) {
  return info.checksum_problem.empty() && info.checksum == info.image.pe.checksum;
}

// ---- text ---------------------------------------------------------------------------------------

// Walks the container as it prints it: each entry is printed as it comes.
// The name of entry `index` (from 0) by the manifest, or null without one.
const std::string* ManifestName(const PayloadManifest* manifest, uint64_t index) {
  // These are static because their addresses are returned. The other names point into the
  // manifest, so a result must not outlive it.
  static const std::string kManifest = "(manifest)", kNone = "-";
  if (manifest == nullptr || !manifest->present) return nullptr;
  if (index == 0) return &kManifest;
  const std::vector<pack::ManifestFile>& files = manifest->content.files;
  // Entry 0 is the manifest, so entry i belongs to file i - 1: with two files, entries 1 and 2 get
  // files[0] and files[1], and entry 3 gets "-". Index 0 has already returned, so the subtraction
  // cannot wrap.
  return index - 1 < files.size() ? &files[static_cast<size_t>(index - 1)].path : &kNone;
}

void PrintContainer(const SetupInfo& info, ContainerInfo* container,
                    const PayloadManifest* manifest) {
  // A reference to the caller's container, not a copy: what WalkEntries stores in container->walk
  // is visible through c further down.
  const ContainerInfo& c = *container;
  std::printf("\n%s container (%s)", c.role, c.section_name);
  if (c.section == nullptr) {
    std::printf(": none, the file has no %s section\n", c.section_name);
    return;
  }
  std::printf(" at file offset 0x%" PRIX32 ", %" PRIu32 " bytes of raw data\n",
              c.section->pointer_to_raw_data, c.section->size_of_raw_data);
  // The fields below are read at fixed offsets, so a cut prefix shows only its problem. A complete
  // prefix with wrong values goes on, and its fields are printed to show what is wrong.
  if (c.prefix.size() < CONTAINER_STREAM_OFFSET) {
    std::printf("  prefix: %s\n", TerminalText(c.prefix_problem).c_str());
    return;
  }
  const uint8_t* h = c.prefix.data();
  // The check block is two words whose exclusive or must equal CHECK_BLOCK_CONSTANT; neither word
  // is judged alone.
  const uint32_t w1 = ReadLe32(h + 64), w2 = ReadLe32(h + 68);
  const Properties p = PropertiesOf(c);
  std::printf("  ContainerStamp   %s\n", HexBytes(h, 16).c_str());
  std::printf("  Magic            %s%s\n", HexBytes(h + 16, 4).c_str(),
              ReadLe32(h + 16) == CONTAINER_MAGIC ? " (\"kpa3\")" : " (wrong)");
  std::printf("  FormatVersion    %s%s\n", Hex32(ReadLe32(h + 20)).c_str(),
              ReadLe32(h + 20) == CONTAINER_FORMAT_VERSION ? "" : " (wrong)");
  std::printf("  Flags            %s\n", Hex32(ReadLe32(h + 24)).c_str());
  std::printf("  ContainerLength  %" PRIu32 "\n", c.container_length);
  std::printf("  PackageId        %s\n", pack::FormatGuid(PackageIdOf(c)).c_str());
  std::printf("  CheckBlock       %s %s (%s)\n", Hex32(w1).c_str(), Hex32(w2).c_str(),
              (w1 ^ w2) == CHECK_BLOCK_CONSTANT ? "valid" : "invalid");
  std::printf("  properties       0x%02X (lc %u, lp %u, pb %u), dictionary %s\n", p.byte, p.lc,
              p.lp, p.pb, SizeText(p.dictionary).c_str());
  // The header has been shown by now, but WalkEntries would refuse this container, and an entry
  // count would then describe a walk that did not take place.
  if (!c.prefix_problem.empty()) {
    std::printf("  entries: not read: %s\n", TerminalText(c.prefix_problem).c_str());
    return;
  }
  // The heading waits for the first entry, so a container without entries, or one whose stream
  // fails before the first, gets no empty table.
  bool heading = false;
  // With a manifest the row gains a name column at its end, and the file version moves into a
  // padded column before it. The heading and the rows must use the same test to stay aligned.
  const bool named = manifest != nullptr && manifest->present;
  uint64_t index = 0;
  WalkEntries(info, container, [&](const WalkedEntry& e) {
    EntryAction action;
    // Once standard output has failed, the walk is stopped from inside the callback, since reading
    // the rest of a large container would show nothing.
    action.stop = StandardOutputFailed();
    if (action.stop) return action;
    if (!heading) {
      std::printf("  entries:\n    %-16s %12s %-10s %-23s %-15s %s%s\n", "id", "size", "attributes",
                  "last write", "product version", named ? "file version    " : "",
                  named ? "name" : "file version");
      heading = true;
    }
    std::printf("    %-16s %12" PRIu64 " %-10s %-23s %-15s ", IdText(e.id).c_str(), e.size,
                Hex32(e.attributes).c_str(), pack::FormatFileTime(e.last_write_time).c_str(),
                pack::FormatVersion(e.product_version).c_str());
    if (named) {
      std::printf("%-15s %s\n", pack::FormatVersion(e.file_version).c_str(),
                  TerminalText(*ManifestName(manifest, index)).c_str());
    } else {
      std::printf("%s\n", pack::FormatVersion(e.file_version).c_str());
    }
    ++index;
    return action;
  });
  std::printf("  entries: %" PRIu64 "\n", c.walk.entries);
  if (!c.walk.problem.empty()) {
    std::printf("  stream: %s\n", TerminalText(c.walk.problem).c_str());
  } else {
    // The walk's own end is compared with the length the header claims. A difference is only
    // displayed here and does not make the command fail.
    std::printf("  stream: end marker at container offset %" PRIu64 "%s\n", c.walk.stream_end,
                c.walk.stream_end == c.container_length ? " (= ContainerLength)"
                                                        : " (differs from ContainerLength)");
  }
}

// The manifest's texts, program and totals.
void PrintManifest(const PayloadManifest& manifest) {
  // Tested before present, so that a manifest that could not be read is not reported as one that
  // does not exist.
  if (!manifest.problem.empty()) {
    std::printf("\nmanifest: %s\n", TerminalText(manifest.problem).c_str());
    return;
  }
  if (!manifest.present) {
    std::printf("\nmanifest: none (the payload's entries are named by their ids)\n");
    return;
  }
  const pack::Manifest& m = manifest.content;
  std::printf("\nmanifest: %" PRIu64 " bytes\n", manifest.entry_size);
  // Prints one labelled text; an empty value becomes the bare word none, which a quoted text
  // cannot be confused with.
  const auto text = [](const char* what, const std::string& value) {
    if (value.empty())
      std::printf("  %-16s none\n", what);
    else
      std::printf("  %-16s \"%s\"\n", what, TerminalText(value).c_str());
  };
  text("product name", m.product_name);
  text("product version", m.product_version);
  text("install folder", m.install_dir);
  if (m.has_run) {
    std::printf("  %-16s \"%s\" arguments \"%s\", %s\n", "run", TerminalText(m.run_program).c_str(),
                TerminalText(m.run_arguments).c_str(),
                m.run_no_wait ? "not waited for" : "waited for");
  } else {
    std::printf("  %-16s none\n", "run");
  }
  std::printf("  %-16s %zu, %s (%" PRIu64 " bytes)\n", "files", m.files.size(),
              SizeText(manifest.data_bytes).c_str(), manifest.data_bytes);
  std::printf("  %-16s %zu\n", "folders", m.folders.size());
}

void PrintText(SetupInfo& info, const PayloadManifest& manifest) {
  const pack::SetupImage& m = info.image;
  // Bit 0x2000 of the PE characteristics marks a DLL.
  std::printf("%s: %" PRIu64 " bytes, 32-bit PE %s\n", TerminalText(m.path).c_str(), m.file_size,
              (m.pe.characteristics & 0x2000) ? "DLL" : "executable");
  std::printf("PE checksum: stored %s, computed %s (%s)\n", Hex32(m.pe.checksum).c_str(),
              Hex32(info.checksum).c_str(), ChecksumValid(info) ? "valid" : "invalid");
  if (m.IsSigned()) {
    std::printf("signed: yes, certificate table at 0x%" PRIX64 ", %" PRIu64 " bytes",
                m.certificate.offset, m.certificate.size);
    for (const pack::CertificateEntry& e : m.certificate.entries) {
      std::printf(", %s (revision 0x%04X)", pack::CertificateTypeName(e.type).c_str(), e.revision);
    }
    // The table's problem is added after the entries that were read, so a damaged table still
    // shows those.
    if (!m.certificate_problem.empty())
      std::printf(" (%s)", TerminalText(m.certificate_problem).c_str());
    std::printf("\n");
  } else {
    std::printf("signed: no\n");
  }

  std::printf("\nsections:\n  %-8s %-10s %-10s %-10s %-10s %s\n", "name", "address", "size",
              "raw at", "raw size", "characteristics");
  for (const pack::PeSection& s : m.pe.sections) {
    std::printf("  %-8s %-10s %-10s %-10s %-10s %s\n", TerminalText(s.name).c_str(),
                Hex32(s.virtual_address).c_str(), Hex32(s.virtual_size).c_str(),
                Hex32(s.pointer_to_raw_data).c_str(), Hex32(s.size_of_raw_data).c_str(),
                Hex32(s.characteristics).c_str());
  }
  // The engine gets no manifest, so its entries are listed by id alone; the manifest's files
  // describe the payload.
  PrintContainer(info, &info.engine, nullptr);
  PrintContainer(info, &info.payload, &manifest);
  PrintManifest(manifest);

  std::printf("\nbinary version: ");
  // The binary version is read separately from the strings, so it can be shown even when the
  // version strings have a problem, and the other way round.
  if (info.version.has_fixed) {
    std::printf("file %s, product %s\n", pack::FormatVersion(info.version.file_version).c_str(),
                pack::FormatVersion(info.version.product_version).c_str());
  } else {
    std::printf("none\n");
  }
  std::printf("version resource:");
  if (!info.version.problem.empty()) {
    std::printf(" %s\n", TerminalText(info.version.problem).c_str());
  } else {
    std::printf("\n");
    for (const auto& [key, text] : info.version.values) {
      std::printf("  %-17s \"%s\"\n", PrintableUtf8(key).c_str(), PrintableUtf8(text).c_str());
    }
  }
  std::printf("\nicons:");
  if (!info.icons_problem.empty()) std::printf(" %s", TerminalText(info.icons_problem).c_str());
  // The word none is kept for a group read without a problem that lists nothing; after a problem,
  // an empty list proves nothing about the file.
  if (info.icons_problem.empty() && info.icons.empty()) std::printf(" none");
  for (size_t i = 0; i < info.icons.size(); ++i) {
    std::printf("%s %ux%u %u-bit", i == 0 ? "" : ",", info.icons[i].width, info.icons[i].height,
                static_cast<unsigned>(info.icons[i].bit_count));
  }
  std::printf("\n");
  if (info.appended.present) {
    std::printf("\nappended argument block: %s form, %" PRIu64 " bytes at 0x%" PRIX64 ": \"%s\"\n",
                pack::ArgsFormName(info.appended.form), info.appended.bytes, info.appended.start,
                PrintableUtf8(info.appended.text).c_str());
  } else {
    std::printf("\nappended argument block: none\n");
  }
}

// ---- JSON ---------------------------------------------------------------------------------------

// Walks the container as it writes it: each entry is written as it comes.
void JsonContainer(JsonWriter& j, const SetupInfo& info, ContainerInfo* container,
                   const PayloadManifest* manifest) {
  // As in the text form, c refers to the caller's container, so the walk's results can be read
  // through it after WalkEntries.
  const ContainerInfo& c = *container;
  j.BeginObject();
  j.FieldString("section", c.section_name);
  j.FieldBool("present", c.section != nullptr);
  if (c.section != nullptr) {
    j.FieldNumber("offset", c.section->pointer_to_raw_data);
    j.FieldNumber("raw_size", c.section->size_of_raw_data);
  }
  j.Key("prefix_problem");
  if (c.prefix_problem.empty())
    j.Null();
  else
    j.String(c.prefix_problem);
  // A cut prefix leaves out header, check_block and properties altogether; a reader of the JSON
  // finds the reason in prefix_problem.
  if (c.prefix.size() >= CONTAINER_STREAM_OFFSET) {
    const uint8_t* h = c.prefix.data();
    const uint32_t w1 = ReadLe32(h + 64), w2 = ReadLe32(h + 68);
    const Properties p = PropertiesOf(c);
    j.Key("header");
    j.BeginObject();
    j.FieldString("container_stamp", HexBytes(h, 16));
    // Given as the little-endian value, unlike the text form, which shows the bytes in file order:
    // bytes 01 02 03 04 are the value 0x04030201 here and 01020304 there.
    j.FieldString("magic", Hex32(ReadLe32(h + 16)));
    j.FieldString("format_version", Hex32(ReadLe32(h + 20)));
    j.FieldString("flags", Hex32(ReadLe32(h + 24)));
    j.FieldNumber("container_length", c.container_length);
    j.FieldString("package_id", pack::FormatGuid(PackageIdOf(c)));
    j.EndObject();
    j.Key("check_block");
    j.BeginObject();
    j.Key("words");
    j.BeginArray();
    j.String(Hex32(w1));
    j.String(Hex32(w2));
    j.EndArray();
    j.FieldBool("valid", (w1 ^ w2) == CHECK_BLOCK_CONSTANT);
    j.EndObject();
    j.Key("properties");
    j.BeginObject();
    j.FieldNumber("byte", p.byte);
    j.FieldNumber("lc", p.lc);
    j.FieldNumber("lp", p.lp);
    j.FieldNumber("pb", p.pb);
    j.FieldNumber("dictionary_size", p.dictionary);
    j.EndObject();
  }
  // The entry fields are absent, not empty, when no walk is possible, so an empty entries array
  // means that a walk was made and wrote no entry.
  if (c.section != nullptr && c.prefix_problem.empty()) {
    j.Key("entries");
    j.BeginArray();
    uint64_t index = 0;
    WalkEntries(info, container, [&](const WalkedEntry& e) {
      EntryAction action;
      action.stop = StandardOutputFailed();
      if (action.stop) return action;
      const std::string* name = ManifestName(manifest, index);
      // Index 0 alone is not enough: without a manifest the first entry is an ordinary one, and a
      // null name tells the two cases apart.
      const bool is_manifest = name != nullptr && index == 0;
      // A file record exists only for entries 1 to files.size(). The first entry, surplus entries
      // and containers without a manifest get null, and with it no sha256 field.
      const pack::ManifestFile* file =
          name == nullptr || index == 0 || index - 1 >= manifest->content.files.size()
              ? nullptr
              : &manifest->content.files[static_cast<size_t>(index - 1)];
      // The manifest entry is marked by its flag and not given "(manifest)" as a name, which a
      // reader could take for a file's path. A surplus entry does carry the name "-".
      JsonEntry(j, e, is_manifest ? nullptr : name, file != nullptr ? &file->sha256 : nullptr,
                is_manifest);
      ++index;
      return action;
    });
    // The array is closed before the count and the stream's problem are written, because these are
    // known only once the walk has returned.
    j.EndArray();
    j.FieldNumber("entry_count", c.walk.entries);
    j.Key("stream_problem");
    if (c.walk.problem.empty())
      j.Null();
    else
      j.String(c.walk.problem);
    j.Key("end_marker_end");
    // The offset is written only if the walk reached the end marker; otherwise null keeps a
    // partial position from being taken for the end.
    if (c.walk.ended)
      j.Number(c.walk.stream_end);
    else
      j.Null();
  }
  j.EndObject();
}

// The manifest's texts, program, totals and folders; null without a manifest.
void JsonManifest(JsonWriter& j, const PayloadManifest& manifest) {
  // Null stands for a payload without a manifest. One that could not be read still gets an object,
  // so that its problem has a place.
  if (!manifest.present && manifest.problem.empty()) {
    j.Null();
    return;
  }
  j.BeginObject();
  j.FieldProblem(manifest.problem);
  if (manifest.present) {
    const pack::Manifest& m = manifest.content;
    j.FieldNumber("size", manifest.entry_size);
    j.FieldString("product_name", m.product_name);
    j.FieldString("product_version", m.product_version);
    j.FieldString("install_dir", m.install_dir);
    j.Key("run");
    if (m.has_run) {
      j.BeginObject();
      j.FieldString("program", m.run_program);
      j.FieldString("arguments", m.run_arguments);
      // The manifest stores the opposite flag, so run_no_wait true becomes "wait": false.
      j.FieldBool("wait", !m.run_no_wait);
      j.EndObject();
    } else {
      j.Null();
    }
    j.FieldNumber("file_count", m.files.size());
    j.FieldNumber("folder_count", m.folders.size());
    // Written as a digit string, because a total of bytes is a 64-bit value that a reader using
    // doubles could round.
    j.FieldString("data_bytes", std::to_string(manifest.data_bytes));
    j.Key("folders");
    j.BeginArray();
    for (const pack::ManifestFolder& f : m.folders) {
      j.BeginObject();
      j.FieldString("path", f.path);
      j.FieldNumber("attributes", f.attributes);
      j.FieldString("last_write_time", std::to_string(f.last_write_time));
      j.FieldString("last_write_time_utc", IsoTime(f.last_write_time));
      j.EndObject();
    }
    j.EndArray();
  }
  j.EndObject();
}

// The file's object but its last field, "problem", which the caller adds once the walks are done.
void PrintJson(SetupInfo& info, JsonWriter& j, const PayloadManifest& manifest) {
  const pack::SetupImage& m = info.image;
  j.BeginObject();
  j.FieldString("file", m.path);
  j.FieldNumber("size", m.file_size);
  j.Key("checksum");
  j.BeginObject();
  j.FieldString("stored", Hex32(m.pe.checksum));
  j.FieldString("computed", Hex32(info.checksum));
  j.FieldBool("valid", ChecksumValid(info));
  j.EndObject();
  j.FieldBool("signed", m.IsSigned());
  if (m.IsSigned()) {
    j.Key("certificate_table");
    j.BeginObject();
    j.FieldNumber("offset", m.certificate.offset);
    j.FieldNumber("size", m.certificate.size);
    j.Key("entries");
    j.BeginArray();
    for (const pack::CertificateEntry& e : m.certificate.entries) {
      j.BeginObject();
      j.FieldNumber("length", e.length);
      j.FieldNumber("revision", e.revision);
      j.FieldNumber("type", e.type);
      j.EndObject();
    }
    j.EndArray();
    // Closes the certificate object with its own problem field, separate from the one that ends
    // the file's object.
    j.EndObjectWithProblem(m.certificate_problem);
  }
  j.Key("sections");
  j.BeginArray();
  for (const pack::PeSection& s : m.pe.sections) {
    j.BeginObject();
    j.FieldString("name", s.name);
    j.FieldNumber("virtual_address", s.virtual_address);
    j.FieldNumber("virtual_size", s.virtual_size);
    j.FieldNumber("pointer_to_raw_data", s.pointer_to_raw_data);
    j.FieldNumber("size_of_raw_data", s.size_of_raw_data);
    j.FieldNumber("characteristics", s.characteristics);
    j.EndObject();
  }
  j.EndArray();
  j.Key("engine");
  // The null manifest keeps payload names and hashes off the engine's entries.
  JsonContainer(j, info, &info.engine, nullptr);
  j.Key("payload");
  JsonContainer(j, info, &info.payload, &manifest);
  j.Key("manifest");
  JsonManifest(j, manifest);
  j.Key("binary_version");
  if (!info.version.has_fixed) {
    j.Null();
  } else {
    j.BeginObject();
    j.FieldString("file", pack::FormatVersion(info.version.file_version));
    j.FieldString("product", pack::FormatVersion(info.version.product_version));
    j.EndObject();
  }
  j.Key("version_resource");
  if (!info.version.problem.empty()) {
    j.Null();
  } else {
    j.BeginObject();
    for (const auto& [key, text] : info.version.values) {
      j.FieldString(Utf8Text(key), Utf8Text(text));
    }
    j.EndObject();
  }
  j.Key("icons");
  // Null means the icon group could not be read, while an empty array means it was read and lists
  // no icons.
  if (!info.icons_problem.empty()) {
    j.Null();
  } else {
    j.BeginArray();
    for (const pack::IconImage& icon : info.icons) {
      j.BeginObject();
      j.FieldNumber("width", icon.width);
      j.FieldNumber("height", icon.height);
      j.FieldNumber("bit_count", icon.bit_count);
      j.EndObject();
    }
    j.EndArray();
  }
  j.Key("appended_arguments");
  if (!info.appended.present) {
    j.Null();
  } else {
    j.BeginObject();
    j.FieldString("form", pack::ArgsFormName(info.appended.form));
    j.FieldNumber("offset", info.appended.start);
    j.FieldNumber("bytes", info.appended.bytes);
    j.FieldString("text", Utf8Text(info.appended.text));
    j.EndObject();
  }
}

// Shows one file; a container that cannot be read whole is shown and then reported, with the
// exit code that list and verify give for it. In JSON the object ends with "problem" (null when
// there is none), and a file that cannot be inspected at all is an object of "file" and
// "problem", as list and verify give it.
int InfoOne(const std::string& file, JsonWriter* json) {
  // Everything about one file lives in these locals, so nothing carries over to the next file.
  SetupInfo info;
  std::string problem = InspectSetup(file, &info);
  PayloadManifest manifest;
  if (problem.empty()) {
    // The manifest is read ahead of any printing, as both forms need its names while they walk the
    // payload. A payload with a bad prefix is not tried; its prefix problem is reported below.
    if (info.payload.section != nullptr && info.payload.prefix_problem.empty())
      ReadPayloadManifest(info, &info.payload, &manifest);
    if (json != nullptr) {
      PrintJson(info, *json, manifest);
    } else {
      PrintText(info, manifest);
    }
    // A manifest problem is taken first and keeps the loop below from replacing it.
    if (!manifest.problem.empty())
      problem = Quote(file) + ": payload container: " + manifest.problem;
    for (const ContainerInfo* c : {&info.engine, &info.payload}) {
      // The first problem found wins, engine before payload, so one file yields one message even
      // if both containers are damaged.
      if (c->section == nullptr || !problem.empty()) continue;
      // A prefix problem goes before a walk problem, as no walk is made behind a bad prefix. The
      // walk's verdict is available because printing has already run the walks.
      const std::string& found = !c->prefix_problem.empty() ? c->prefix_problem : c->walk.problem;
      if (!found.empty()) problem = Quote(file) + ": " + c->role + " container: " + found;
    }
  } else if (json != nullptr) {
    json->BeginObject();
    json->FieldString("file", file);
  }
  if (json != nullptr) {
    json->EndObjectWithProblem(problem);
  }
  // Fail comes last, after the JSON object is closed, so a reported problem leaves the document
  // well formed.
  return problem.empty() ? kExitOk : Fail(problem);
}

}  // namespace

int RunInfo(const InfoOptions& o) {
  bool first = true;
  return ForEachFile(o.files, o.json, [&first](const std::string& file, JsonWriter* json) {
    // A blank line separates the files' texts. It is not printed in JSON, where the writer alone
    // puts content on standard output, nor before the first file.
    if (!first && json == nullptr) std::printf("\n");
    first = false;
    return InfoOne(file, json);
  });
}

}  // namespace qmbpack

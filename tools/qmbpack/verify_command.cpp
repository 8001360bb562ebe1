// `qmbpack verify`: the checks a setup executable must pass, in order, the first failure named;
// for each file given, as a line or as JSON, with progress on a terminal while the containers are
// decoded.
#include <cinttypes>
#include <cstdio>

#include "container/format.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "tools/qmbpack/commands.h"
#include "tools/qmbpack/findings.h"
#include "tools/qmbpack/json.h"
#include "tools/qmbpack/payload_manifest.h"
#include "tools/qmbpack/progress.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace {

// Reads what the prefix parse and WalkEntries left in `c`, so it has to run after the walk. The
// order matters: the length is judged only when the prefix has no problem, and the walk's result
// only when the length fits the section.
std::string CheckContainer(const ContainerInfo& c) {
  const std::string what = std::string(c.role) + " container";
  if (c.section == nullptr) {
    return std::string("has no ") + c.section_name + " section: it is not a setup executable";
  }
  if (!c.prefix_problem.empty()) return what + ": " + c.prefix_problem;
  if (c.container_length < CONTAINER_STREAM_OFFSET) {
    return what + ": its ContainerLength " + std::to_string(c.container_length) +
           " is shorter than its " + std::to_string(CONTAINER_STREAM_OFFSET) + "-byte prefix";
  }
  if (c.container_length > c.section->size_of_raw_data) {
    return what + ": its ContainerLength " + std::to_string(c.container_length) +
           " is larger than its section's raw data (" +
           std::to_string(c.section->size_of_raw_data) + " bytes)";
  }
  if (!c.walk.problem.empty()) return what + ": " + c.walk.problem;
  // Even a stream that decodes to its end marker must fill the declared length exactly; a
  // container that says 5000 bytes and ends at 4990 is refused.
  if (c.walk.stream_end != c.container_length) {
    return what + ": the end marker ends at container offset " + std::to_string(c.walk.stream_end) +
           ", but its ContainerLength is " + std::to_string(c.container_length);
  }
  return "";
}

// Returns the first problem found, without the file's path, or an empty string. Checks on the
// headers come before the costly decoding, and the trailing data are judged last. `manifest` and
// the walks in `info` are filled along the way, and VerifyOne reports from them even after a
// failure.
std::string FirstProblem(SetupInfo* info, Progress* progress, PayloadManifest* manifest) {
  const qmb::pack::SetupImage& m = info->image;
  // Passing this also means that `file_size - sections_end` further down cannot wrap.
  if (m.file_size < m.sections_end) {
    return "the file is " + std::to_string(m.file_size) +
           " bytes long, but its sections reach to " + std::to_string(m.sections_end) +
           ": it was cut short";
  }
  const qmb::pack::PeSection* engine = info->engine.section;
  // A missing engine section is let through here, because CheckContainer reports it with a clearer
  // message. A header that ends exactly at the limit is accepted.
  if (engine != nullptr &&
      engine->header_offset + qmb::pack::kSectionHeaderSize > LAUNCHER_HEADER_BYTES) {
    return std::string("its ") + qmb::pack::kEngineSectionName +
           " section header ends beyond the first " + std::to_string(LAUNCHER_HEADER_BYTES) +
           " bytes, the only ones the launcher reads";
  }
  const std::string image = qmb::pack::ImageSizeProblem(m.pe.size_of_image);
  if (!image.empty()) return image;
  // The walks keep what the checks need, not the entries.
  bool has_engine = false;
  // The engine's entries are only looked at for the launcher's id; no data are taken from them.
  const EntryChoice note_engine = [&has_engine](const WalkedEntry& e) {
    has_engine |= e.id == ENGINE_ENTRY_ID;
    return EntryAction();
  };
  // The payload's entries against its manifest: each file's id, size and digest as it is decoded,
  // the totals at the end.
  ManifestCheck check(*manifest);
  std::string mismatch;
  uint64_t index = 0;
  bool open = false;  // an entry's data are being checked
  // The walk calls back when an entry begins, not when it ends, so an entry is closed by the start
  // of the next one or, for the last, after the walk. An earlier mismatch is kept, so the first
  // one is what gets reported.
  const auto end_entry = [&]() {
    if (open && mismatch.empty()) mismatch = check.End();
    open = false;
  };
  const EntryChoice check_payload = [&](const WalkedEntry& e) {
    EntryAction action;
    end_entry();
    if (mismatch.empty()) mismatch = check.Begin(e, index++);
    if (!mismatch.empty()) {
      // Once something disagrees with the manifest, decoding the rest could not change the
      // verdict.
      action.stop = true;
      return action;
    }
    open = true;
    // The data are digested piece by piece as they are decoded, so no file has to be held in
    // memory whole.
    action.take = [&check](const uint8_t* data, size_t size) {
      check.Update(data, size);
      return true;
    };
    return action;
  };
  // The engine container is checked completely before the payload is touched, so its problem is
  // the one named when both are damaged.
  for (ContainerInfo* c : {&info->engine, &info->payload}) {
    // Without a section or a sound prefix there is nothing to walk; CheckContainer below then
    // names the reason.
    const bool readable = c->section != nullptr && c->prefix_problem.empty();
    if (readable && c == &info->payload) {
      ReadPayloadManifest(*info, c, manifest);
      if (!manifest->problem.empty()) return "payload container: " + manifest->problem;
    }
    if (readable) {
      WalkEntries(*info, c, c == &info->engine ? note_engine : check_payload,
                  [progress](uint64_t done, uint64_t total) { progress->Update(done, total); });
    }
    if (c == &info->payload && readable) {
      // Reported ahead of anything CheckContainer would say, because a mismatch stops the walk
      // early and the cause is the mismatch, not the unfinished stream.
      if (!mismatch.empty()) return "payload container: " + mismatch;
      // A stream that stops decoding inside a file's data names the file too.
      if (!c->walk.problem.empty() && open && check.file() != nullptr)
        return "payload container: " + c->walk.problem + " (the file \"" + check.name() + "\")";
      // Only a complete walk allows the last entry to be closed and the totals compared. With
      // three entries, the callback closes the first two and this closes the third; after a broken
      // stream, the decoding problem is left for CheckContainer to report.
      if (c->walk.problem.empty()) {
        end_entry();
        if (mismatch.empty()) mismatch = check.Finish();
        if (!mismatch.empty()) return "payload container: " + mismatch;
      }
    }
    const std::string problem = CheckContainer(*c);
    if (!problem.empty()) return problem;
  }
  // Asked only after both containers passed, so a damaged engine stream is reported as such and
  // not as a missing entry.
  if (!has_engine)
    return "engine container: it has no entry " + IdText(ENGINE_ENTRY_ID) +
           ", which the launcher extracts";

  // Signed and unsigned files follow different rules for what may lie behind the sections. A wrong
  // PE checksum fails only an unsigned file; for a signed one it merely shows in the verdict.
  if (m.IsSigned()) {
    if (!m.certificate_problem.empty()) return m.certificate_problem;
    if (m.certificate.offset < m.sections_end) {
      return "its certificate table starts inside its sections";
    }
    // The table must end exactly at the end of the file: a table at offset 900 of 80 bytes in a
    // file of 1000 leaves 20 bytes behind it.
    if (m.certificate.offset + m.certificate.size != m.file_size) {
      return std::to_string(m.file_size - m.certificate.offset - m.certificate.size) +
             " bytes follow the certificate table; appended data after a signature depend on lax "
             "signature checking, and the launcher reads its argument block only at the very end";
    }
    // An offset below the sections' end was refused above, so the difference is the true size of
    // the gap.
    if (m.certificate.offset > m.sections_end) {
      return std::to_string(m.certificate.offset - m.sections_end) +
             " bytes lie between the last section and the certificate table (an argument block "
             "appended before signing is not seen by the launcher)";
    }
  } else {
    if (!info->checksum_problem.empty()) return info->checksum_problem;
    if (info->checksum != m.pe.checksum) {
      return "its PE checksum is " + Hex32(m.pe.checksum) + ", but the file sums to " +
             Hex32(info->checksum);
    }
    // An unsigned file may end with its sections or carry a block that starts right there; a gap
    // before the block is refused as well.
    if (m.file_size > m.sections_end && (!m.block.present || m.block.start != m.sections_end)) {
      return std::to_string(m.file_size - m.sections_end) +
             " bytes behind its last section are not an appended argument block";
    }
  }
  return "";
}

// Verifies one file: the verdict on standard output (a line, or an object of `json`), a problem
// also as one line on standard error.
int VerifyOne(const std::string& file, JsonWriter* json) {
  SetupInfo info;
  std::string problem = InspectSetup(file, &info);
  // A file that is no PE file at all has no checksum, signature or block to speak of.
  const bool inspected = problem.empty();
  std::string warning;
  PayloadManifest manifest;
  if (problem.empty()) {
    // `progress` lives only in this block, so it is gone before a warning or the verdict is
    // printed.
    Progress progress("verifying " + TerminalText(file), true);
    problem = FirstProblem(&info, &progress, &manifest);
    // FirstProblem leaves the path out, so it is added here; a problem from InspectSetup is passed
    // on as it came.
    if (!problem.empty()) problem = Quote(file) + ": " + problem;
  }
  const qmb::pack::SetupImage& m = info.image;
  if (problem.empty()) {
    // Looked at only for a file that passed; a warning does not change the exit code.
    const std::string large = qmb::pack::LargeImageWarning(m.pe.size_of_image);
    if (!large.empty()) {
      warning = Quote(file) + ": " + large;
      Warn(warning);
    }
  }
  // Both halves are needed: a sum that could not be computed must not count as a match.
  const bool checksum_ok = info.checksum_problem.empty() && info.checksum == m.pe.checksum;
  const uint64_t engine = info.engine.walk.entries, payload = info.payload.walk.entries;
  if (json != nullptr) {
    json->BeginObject();
    json->FieldString("file", file);
    json->FieldBool("verified", problem.empty());
    json->FieldProblem(problem);
    json->Key("warnings");
    json->BeginArray();
    if (!warning.empty()) json->String(warning);
    json->EndArray();
    json->FieldNumber("engine_entries", engine);
    json->FieldNumber("payload_entries", payload);
    json->FieldBool("manifest", manifest.present);
    json->Key("payload_files");
    // A payload without a manifest gives null, which keeps it apart from a manifest that lists 0
    // files.
    if (manifest.present)
      json->Number(manifest.content.files.size());
    else
      json->Null();
    // null where the file could not be inspected, or its checksum not computed.
    const auto flag = [&](const char* key, bool known, bool value) {
      json->Key(key);
      if (known)
        json->Bool(value);
      else
        json->Null();
    };
    flag("checksum_valid", inspected && info.checksum_problem.empty(), checksum_ok);
    flag("signed", inspected, m.IsSigned());
    flag("appended_arguments", inspected, info.appended.present);
    json->EndObject();
  } else if (problem.empty()) {
    const std::string digests = manifest.present
                                    ? " (" + std::to_string(manifest.content.files.size()) +
                                          " files, their SHA-256 digests checked)"
                                    : "";
    std::printf("%s: verified: engine container %" PRIu64 " entr%s, payload container %" PRIu64
                " entr%s%s, PE checksum %s%s%s\n",
                TerminalText(file).c_str(), engine, engine == 1 ? "y" : "ies", payload,
                payload == 1 ? "y" : "ies", digests.c_str(), checksum_ok ? "valid" : "not valid",
                m.IsSigned() ? ", signed" : "",
                info.appended.present ? ", appended arguments" : "");
  }
  // Reached after the JSON object is closed, so a failed file still leaves a complete object in
  // the output.
  return problem.empty() ? kExitOk : Fail(problem);
}

}  // namespace

int RunVerify(const VerifyOptions& o) {
  // Each call builds its own SetupInfo and manifest, so no state passes from one file to the next.
  return ForEachFile(o.files, o.json, [](const std::string& file, JsonWriter* json) {
    return VerifyOne(file, json);
  });
}

}  // namespace qmbpack

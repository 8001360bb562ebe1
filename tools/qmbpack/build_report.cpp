// `qmbpack build`, last step: the summary on standard output, as text or as JSON. Each container
// says where it lies, how long it is, what it holds and how far that was compressed.
#include <cstdio>
#include <iostream>

#include "pack/pe_sections.h"
#include "tools/qmbpack/build_plan.h"
#include "tools/qmbpack/json.h"
#include "tools/qmbpack/text.h"

namespace qmbpack {
namespace pack = qmb::pack;
namespace {

// The container's length as a share of the data it holds: "33.6%" ("-" for no data).
std::string Ratio(uint64_t container, uint64_t data) {
  if (data == 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", 100.0 * static_cast<double>(container) / data);
  return text;
}

std::string Entries(size_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

void Container(JsonWriter& json, const char* key, const char* section, uint64_t offset,
               uint64_t length, size_t entries, uint64_t bytes) {
  json.Key(key);
  json.BeginObject();
  json.FieldString("section", section);
  json.FieldNumber("offset", offset);
  json.FieldNumber("container_length", length);
  json.FieldNumber("entry_count", entries);
  json.FieldNumber("data_bytes", bytes);
  // The container's length per byte of data, as the summary's percentage says it.
  json.Key("ratio");
  if (bytes == 0) {
    json.Null();
  } else {
    json.Decimal(static_cast<uint64_t>(1000.0 * static_cast<double>(length) / bytes + 0.5));
  }
  json.EndObject();
}

}  // namespace

void ReportBuild(const BuildSettings& s, const BuildPlan& plan, const BuildOutcome& o) {
  const pack::SetupResult& r = o.setup;
  const size_t payload_entries = plan.payload.size();
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", o.seconds);
  if (s.json) {
    JsonWriter json(std::cout);
    json.BeginObject();
    json.FieldString("file", s.output);
    json.FieldNumber("file_size", r.file_size);
    json.FieldNumber("image_size", r.image_size);
    json.FieldString("package_id", pack::FormatGuid(plan.request.package_id));
    Container(json, "engine", pack::kEngineSectionName, r.engine_offset, r.engine_length, 1,
              o.engine_bytes);
    Container(json, "payload", pack::kPayloadSectionName, r.payload_offset, r.payload_length,
              payload_entries, o.payload_bytes);
    json.FieldString("launcher", plan.launcher);
    json.FieldString("launcher_found", plan.launcher_source);
    json.FieldString("engine", plan.engine_path);
    json.FieldString("engine_found", plan.engine_source);
    json.Key("seconds");
    json.Decimal(static_cast<uint64_t>(o.seconds * 1000 + 0.5));
    json.Key("problem");
    json.Null();
    json.EndObject();  // the writer ends the document with its one newline
    std::cout.flush();
    return;
  }
  if (s.quiet) return;
  // Paths are shown as every text is: escaped, so that none can steer the terminal.
  std::printf("%s: %s, package %s, built in %s s\n", TerminalText(s.output).c_str(),
              SizeText(r.file_size).c_str(), pack::FormatGuid(plan.request.package_id).c_str(),
              seconds);
  std::printf("  %s at 0x%llX: engine container, %s, %s of %s, compressed to %s\n",
              pack::kEngineSectionName, static_cast<unsigned long long>(r.engine_offset),
              SizeText(r.engine_length).c_str(), Entries(1).c_str(),
              SizeText(o.engine_bytes).c_str(), Ratio(r.engine_length, o.engine_bytes).c_str());
  std::printf("  %s at 0x%llX: payload container, %s, %s of %s, compressed to %s\n",
              pack::kPayloadSectionName, static_cast<unsigned long long>(r.payload_offset),
              SizeText(r.payload_length).c_str(), Entries(payload_entries).c_str(),
              SizeText(o.payload_bytes).c_str(), Ratio(r.payload_length, o.payload_bytes).c_str());
  std::printf("  launcher %s (%s)\n", TerminalText(plan.launcher).c_str(),
              TerminalText(plan.launcher_source).c_str());
  std::printf("  engine %s (%s)\n", TerminalText(plan.engine_path).c_str(),
              TerminalText(plan.engine_source).c_str());
}

void ReportFailure(const BuildSettings& s, const std::string& problem) {
  JsonWriter json(std::cout);
  json.BeginObject();
  json.FieldString("file", s.output);
  json.FieldString("problem", problem);
  json.EndObject();
  std::cout.flush();
}

}  // namespace qmbpack

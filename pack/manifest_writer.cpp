// The manifest writer: every rule a reader applies checked first, then the records appended in
// their fixed order, the totals from the lists, and the END record's digest over the bytes before
// it.
#include "pack/manifest_writer.h"

#include <cstring>
#include <set>

#include "container/format.h"
#include "pack/appended_args.h"
#include "pack/sha256.h"
#include "payload/name.h"

namespace qmb::pack {
namespace {

void Append16(std::vector<uint8_t>* out, uint32_t value) {
  out->push_back(static_cast<uint8_t>(value));
  out->push_back(static_cast<uint8_t>(value >> 8));
}
void Append32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void Append64(std::vector<uint8_t>* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}
void AppendText(std::vector<uint8_t>* out, const std::string& text) {
  out->insert(out->end(), text.begin(), text.end());
}

// One record: its header with the body's length, then the body.
void AppendRecord(std::vector<uint8_t>* out, uint16_t type, const std::vector<uint8_t>& body) {
  // The header takes 8 bytes, low byte first: type (2), zero (2), body length (4). A body of 10
  // bytes thus makes a record of 18.
  Append16(out, type);
  Append16(out, 0);
  Append32(out, static_cast<uint32_t>(body.size()));
  out->insert(out->end(), body.begin(), body.end());
}

// A text of exactly limit bytes passes. The UTF-16 result is dropped; the conversion only serves
// as the test for valid UTF-8.
std::string CheckText(const char* what, const std::string& text,
                      uint32_t limit = MANIFEST_MAX_TEXT) {
  if (text.size() > limit) {
    return std::string(what) + " is " + std::to_string(text.size()) + " bytes long, more than " +
           std::to_string(limit);
  }
  if (text.find('\0') != std::string::npos) return std::string(what) + " holds a NUL character";
  std::u16string wide;
  if (!Utf16FromUtf8(text, &wide)) return std::string(what) + " is not valid UTF-8";
  return "";
}

// Stops at the first problem. Folders and files share one set of name keys, so a file also clashes
// with a folder of the same key, while parents are looked up by exact spelling.
std::string Checked(const Manifest& m) {
  std::set<std::u16string> keys;
  std::set<std::string> folders;
  for (const ManifestFolder& f : m.folders) {
    std::string problem = NameProblem(f.path);
    if (!problem.empty()) return "folder \"" + f.path + "\": " + problem;
    // Only folders already passed are in the set, which enforces the order: "a/b" listed before
    // "a" is refused.
    for (const std::string& parent : ParentFolders(f.path)) {
      if (folders.count(parent) == 0)
        return "folder \"" + f.path + "\" comes before its folder \"" + parent + "\"";
    }
    if (!keys.insert(NameKey(f.path)).second)
      return "folder \"" + f.path + "\": another path has the same name to Windows";
    folders.insert(f.path);
  }
  for (const ManifestFile& f : m.files) {
    std::string problem = NameProblem(f.path);
    if (!problem.empty()) return "file \"" + f.path + "\": " + problem;
    for (const std::string& parent : ParentFolders(f.path)) {
      if (folders.count(parent) == 0)
        return "file \"" + f.path + "\": its folder \"" + parent + "\" is not in the manifest";
    }
    if (!keys.insert(NameKey(f.path)).second)
      return "file \"" + f.path + "\": another path has the same name to Windows";
  }
  if (m.has_run) {
    std::string problem = NameProblem(m.run_program);
    if (!problem.empty()) return "the program to run \"" + m.run_program + "\": " + problem;
    if (std::string p =
            CheckText("the program's arguments", m.run_arguments, MANIFEST_MAX_ARGUMENTS);
        !p.empty())
      return p;
  }
  for (const auto& [what, text] :
       {std::pair<const char*, const std::string*>{"the product name", &m.product_name},
        {"the product version", &m.product_version},
        {"the install folder", &m.install_dir}}) {
    if (std::string p = CheckText(what, *text); !p.empty()) return p;
  }
  return "";
}

}  // namespace

std::string NameProblem(const std::string& path) {
  // The cast below would cut a longer size: 0x100000005 would be checked as 5 bytes.
  if (path.size() > 0xFFFFFFFFu) return PayloadNameProblemText(PAYLOAD_NAME_TOO_LONG);
  PayloadNameProblem problem = PAYLOAD_NAME_OK;
  if (PayloadCheckName(path.data(), static_cast<DWORD>(path.size()), &problem) == 0) return "";
  return PayloadNameProblemText(problem);
}

std::u16string NameKey(const std::string& path) {
  // One UTF-16 unit per byte is room enough, since UTF-8 spends at least one byte on each unit;
  // the key is then cut to the count returned.
  std::u16string key(path.size(), u'\0');
  DWORD units = 0;
  if (PayloadNameKey(path.data(), static_cast<DWORD>(path.size()),
                     reinterpret_cast<WCHAR*>(key.data()), static_cast<DWORD>(key.size()),
                     &units) != 0) {
    return std::u16string(path.begin(), path.end());
  }
  key.resize(units);
  return key;
}

std::vector<std::string> ParentFolders(const std::string& path) {
  std::vector<std::string> parents;
  // Each slash ends one parent, so the shorter paths come first. A path without a slash has no
  // parents and passes the folder checks in Checked.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    parents.push_back(path.substr(0, slash));
  return parents;
}

// The result grows in a local vector and moves to bytes at the very end, so on any problem bytes
// is left empty.
std::string WriteManifest(const Manifest& m, std::vector<uint8_t>* bytes) {
  bytes->clear();
  std::string problem = Checked(m);
  if (!problem.empty()) return problem;

  std::vector<uint8_t> out(MANIFEST_HEADER_SIZE, 0);  // the header, settled at the end
  uint32_t records = 0;
  std::vector<uint8_t> body;
  uint64_t data_bytes = 0;
  for (const ManifestFile& f : m.files) data_bytes += f.size;
  // 16 bytes of id, two counts of 4 and a total of 8 make a body of 32 bytes.
  body.assign(m.package_id.begin(), m.package_id.end());
  Append32(&body, static_cast<uint32_t>(m.files.size()));
  Append32(&body, static_cast<uint32_t>(m.folders.size()));
  Append64(&body, data_bytes);
  AppendRecord(&out, MANIFEST_RECORD_PACKAGE, body);
  ++records;
  for (const auto& [key, text] :
       {std::pair<uint32_t, const std::string*>{MANIFEST_TEXT_PRODUCT_NAME, &m.product_name},
        {MANIFEST_TEXT_PRODUCT_VERSION, &m.product_version},
        {MANIFEST_TEXT_INSTALL_DIR, &m.install_dir}}) {
    if (text->empty()) continue;
    body.clear();
    Append32(&body, key);
    AppendText(&body, *text);
    AppendRecord(&out, MANIFEST_RECORD_TEXT, body);
    ++records;
  }
  if (m.has_run) {
    body.clear();
    Append32(&body, m.run_no_wait ? MANIFEST_RUN_NO_WAIT : 0u);
    // The length tells a reader where the program ends and the arguments begin, as they follow
    // without a separator and fill the rest of the body. "app.exe" gives 7.
    Append32(&body, static_cast<uint32_t>(m.run_program.size()));
    AppendText(&body, m.run_program);
    AppendText(&body, m.run_arguments);
    AppendRecord(&out, MANIFEST_RECORD_RUN, body);
    ++records;
  }
  for (const ManifestFolder& f : m.folders) {
    body.clear();
    // The path needs no length of its own: it is what remains of the body after 16 fixed bytes.
    Append32(&body, f.attributes);
    Append32(&body, 0);
    Append64(&body, f.last_write_time);
    AppendText(&body, f.path);
    AppendRecord(&out, MANIFEST_RECORD_FOLDER, body);
    ++records;
    // Once past the limit the outcome is settled, so no more memory is spent; the check on total
    // below reports the problem.
    if (out.size() > MANIFEST_MAX_SIZE) break;
  }
  for (const ManifestFile& f : m.files) {
    body.clear();
    // 64 fixed bytes, then the path: a 10-byte path gives a body of 74 and a record of 82.
    Append64(&body, f.id);
    Append64(&body, f.size);
    Append32(&body, f.attributes);
    Append32(&body, 0);
    Append64(&body, f.last_write_time);
    body.insert(body.end(), f.sha256.begin(), f.sha256.end());
    AppendText(&body, f.path);
    AppendRecord(&out, MANIFEST_RECORD_FILE, body);
    ++records;
    if (out.size() > MANIFEST_MAX_SIZE) break;
  }
  // The END record, 8 bytes of header and 32 of digest, is counted before it exists, because the
  // manifest's header holds the final size and must be complete before the digest is taken.
  const uint64_t total = out.size() + 8 + 32;
  if (total > MANIFEST_MAX_SIZE) {
    return "the manifest of " + std::to_string(m.files.size()) + " files and " +
           std::to_string(m.folders.size()) + " folders would be more than " +
           std::to_string(MANIFEST_MAX_SIZE >> 20) + " MiB long";
  }
  // The count in the header includes END, which is appended only further down.
  ++records;  // END
  WriteLe32(out.data(), MANIFEST_MAGIC);
  WriteLe32(out.data() + 4, MANIFEST_VERSION);
  WriteLe32(out.data() + 8, records);
  WriteLe32(out.data() + 12, static_cast<uint32_t>(total));
  // Covers the filled-in header and every record so far, but no byte of END, not even its record
  // header. Changing anything in those bytes after this line would make the digest wrong.
  const Sha256Digest digest = Sha256Of(out.data(), out.size());
  body.assign(digest.begin(), digest.end());
  AppendRecord(&out, MANIFEST_RECORD_END, body);
  *bytes = std::move(out);
  return "";
}

}  // namespace qmb::pack

// The outputs' rule: identities of inputs, of existing outputs and of the folders of new ones.
#include "tools/qmbpack/output_rule.h"

#include <filesystem>

#include "pack/os_tree.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "tools/qmbpack/commands.h"

namespace qmbpack {
namespace fs = std::filesystem;
namespace pack = qmb::pack;
namespace {

// The folder that holds the file `path` would name and the file's name in it, by the key under
// which the system compares names; false when no folder stands there or the path names none.
bool NewFileKey(const std::string& path, pack::FileIdentity* folder, std::string* key) {
  const fs::path p = fs::u8path(path);
  std::string name = p.filename().u8string();
  if (pack::os::WindowsNames()) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  }
  if (name.empty() || name == "." || name == "..") return false;
  const std::string parent = p.has_parent_path() ? p.parent_path().u8string() : ".";
  if (!pack::FolderIdentity(parent, folder)) return false;
  *key = pack::os::NameKey(name);
  return true;
}

}  // namespace

void AddInput(const std::string& path, const std::string& what, std::vector<Input>* inputs) {
  Input input{{}, what, path};
  bool exists = false;
  if (pack::RegularFileIdentity(path, &input.identity, &exists)) inputs->push_back(input);
}

bool IsSetupExecutable(const std::string& path) {
  pack::InputFile in;
  std::vector<uint8_t> head;
  if (!in.Open(path).empty() || !in.ReadAt(0, 64 * 1024, &head).empty()) return false;
  pack::PeImage image;
  if (!pack::ParsePe(head, &image).empty()) return false;
  for (const pack::PeSection& section : image.sections) {
    if (section.name == pack::kEngineSectionName) return true;
  }
  return false;
}

int CheckOutput(const std::string& output, const char* option, bool setup_only, bool force,
                const std::vector<Input>& inputs) {
  pack::FileIdentity identity;
  bool exists = false;
  if (!pack::RegularFileIdentity(output, &identity, &exists)) {
    const pack::PathKind kind = pack::KindOf(output);
    if (kind == pack::PathKind::kFolder)
      return Fail(Quote(output) + ": " + option + " is a folder");
    // A FIFO, a device or a socket is never replaced, --force or not.
    if (kind == pack::PathKind::kOther) {
      return Fail(Quote(output) +
                  ": exists and is not a regular file (a FIFO, a device or a socket): qmbpack "
                  "never replaces one, not even with --force");
    }
    return kExitOk;
  }
  for (const Input& input : inputs) {
    if (input.identity == identity) {
      return Fail(Quote(output) + ": " + option + " names " + input.what + " " + Quote(input.path) +
                  "; choose another file");
    }
  }
  if (setup_only && !force && !IsSetupExecutable(output)) {
    return Fail(Quote(output) + ": exists and is not a setup executable (it has no " +
                pack::kEngineSectionName +
                " section): qmbpack replaces only a setup executable unless --force is given");
  }
  return kExitOk;
}

bool SameFile(const std::string& a, const std::string& b) {
  pack::FileIdentity ia, ib;
  bool a_exists = false, b_exists = false;
  const bool a_file = pack::RegularFileIdentity(a, &ia, &a_exists);
  const bool b_file = pack::RegularFileIdentity(b, &ib, &b_exists);
  if (a_file && b_file) return ia == ib;
  if (a_exists || b_exists) return false;
  std::string ka, kb;
  return NewFileKey(a, &ia, &ka) && NewFileKey(b, &ib, &kb) && ia == ib && ka == kb;
}

}  // namespace qmbpack

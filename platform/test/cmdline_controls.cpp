// Test controls of what the engine command line and the launch sequence reach in the host layer
// (qmb_test_cmdline.h): the system directory, the process command line, the library loader's
// fake modules and the count of mapped views.
#include "internal.h"
#include "qmb_test_cmdline.h"
#include "state.h"

namespace qmbtest {

// Lets tests set and inspect the host layer's system settings and library loader, working directly
// on the shared state objects under their own locks. Paths given to RegisterModule and
// ModuleReferenceCount pass through ModuleKey, so different spellings of one path reach the same
// entry. ResetSystemSettings and ResetModules each restore only their own half, so a test that
// changed both needs both.
static_assert(std::is_same_v<ModuleExports, qmbplat::ModuleExports>, "one export map");

const char16_t* const kDefaultSystemDirectory = qmbplat::kDefaultSystemDirectory;

void SetSystemDirectory(const std::u16string& directory) {
  qmbplat::SystemState& s = qmbplat::System();
  std::lock_guard<std::mutex> guard(s.lock);
  s.system_directory = directory;
}

void SetCommandLine(const std::u16string& command_line) {
  qmbplat::SystemState& s = qmbplat::System();
  std::lock_guard<std::mutex> guard(s.lock);
  s.command_line = command_line;
  // The flag marks the override, not the text, so an empty command line can be set too.
  s.command_line_set = true;
}

void ResetSystemSettings() {
  qmbplat::SystemState& s = qmbplat::System();
  std::lock_guard<std::mutex> guard(s.lock);
  s.system_directory = qmbplat::kDefaultSystemDirectory;
  s.command_line_set = false;
}

void RegisterModule(const std::u16string& path, const ModuleExports& exports) {
  qmbplat::Loader& s = qmbplat::Libraries();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  // Registering the same key again replaces the earlier exports.
  s.registered[qmbplat::ModuleKey(qmbplat::Utf8FromWide(path.c_str()))] = exports;
}

bool PinModule(HMODULE module) {
  qmbplat::Loader& s = qmbplat::Libraries();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  qmbplat::Module* m = qmbplat::LoadedModule(s, module);
  if (m == nullptr) return false;
  m->pinned = true;
  return true;
}

unsigned ModuleReferenceCount(const std::u16string& path) {
  qmbplat::Loader& s = qmbplat::Libraries();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const std::string key = qmbplat::ModuleKey(qmbplat::Utf8FromWide(path.c_str()));
  for (const auto& m : s.modules) {
    // Unloaded modules stay in the list with zero references, so a matching key alone does not end
    // the search.
    if (m->key == key && m->references > 0) return m->references;
  }
  return 0;
}

std::vector<LibraryLoad> LibraryLoads() {
  qmbplat::Loader& s = qmbplat::Libraries();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  std::vector<LibraryLoad> loads;
  // Copied under the lock into the test interface's own record type, so the result outlives
  // ResetModules.
  for (const qmbplat::LibraryLoad& l : s.loads) loads.push_back({l.path, l.flags, l.result});
  return loads;
}

void ResetModules() {
  qmbplat::Loader& s = qmbplat::Libraries();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  for (const auto& m : s.modules) {
    // Modules from dlopen keep their references and pins. Fake ones become not loaded, but their
    // entries remain.
    if (m->dl != nullptr) continue;
    m->references = 0;
    m->pinned = false;
  }
  s.registered.clear();
  s.loads.clear();
}

size_t MappedViewCount() { return qmbplat::MappedViewCount(); }

}  // namespace qmbtest

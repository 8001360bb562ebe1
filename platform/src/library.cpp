// Host Win32 layer: LoadLibraryExW, GetProcAddress and FreeLibrary. Three kinds of module stand
// behind a handle: fake modules that tests register (qmb_test_cmdline.h), the host's own
// version.dll under "<system directory>\version.dll", and shared objects from dlopen. Reference
// counts follow Windows; handles are the addresses of records that live as long as the process,
// so a stale handle is recognised, never dereferenced as freed memory.
#include <dlfcn.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "internal.h"
#include "state.h"

namespace {

using qmbplat::Loader;
using qmbplat::Module;
using qmbplat::ModuleExports;

Loader& State() { return qmbplat::Libraries(); }
std::string Key(const std::string& utf8) { return qmbplat::ModuleKey(utf8); }

std::string VersionDllKey() {
  return Key(qmbplat::Utf8FromWide(qmbplat::SystemDirectory().c_str()) + "/version.dll");
}

// Records with no references match too, so a fake module that was freed and loaded again gets its
// old record and therefore the same handle. Records with a live dlopen handle are skipped, because
// a fake must not take one over.
Module* ByKey(Loader& s, const std::string& key) {
  for (const auto& m : s.modules) {
    if (m->key == key && m->dl == nullptr) return m.get();
  }
  return nullptr;
}

// dlopen returns the same handle for an object that is already loaded, so two spellings of one
// path end up sharing a single record here.
Module* ByDl(Loader& s, void* dl) {
  for (const auto& m : s.modules) {
    if (m->dl == dl && m->references > 0) return m.get();
  }
  return nullptr;
}

HMODULE LoadFake(Loader& s, const std::string& key, const std::u16string& path,
                 const ModuleExports& exports) {
  Module* m = ByKey(s, key);
  if (m == nullptr) {
    s.modules.push_back(std::make_unique<Module>());
    m = s.modules.back().get();
    m->key = key;
  }
  if (m->references == 0) {
    m->path = path;
    m->exports = exports;  // a fresh load sees the registration as it is now
  }
  ++m->references;
  return reinterpret_cast<HMODULE>(m);
}

HMODULE LoadShared(Loader& s, const std::string& utf8, const std::string& key,
                   const std::u16string& path) {
  std::string host_path = utf8;
  // Only the separators change. Case is kept, unlike in the key, because host file names can be
  // case-sensitive.
  for (char& c : host_path) {
    if (c == '\\') c = '/';
  }
  // RTLD_NOW makes unresolved functions fail here and not at their first call; RTLD_LOCAL keeps
  // the object's symbols out of the lookups of objects loaded later.
  void* dl = dlopen(host_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    struct stat st;
    SetLastError(stat(host_path.c_str(), &st) == 0 ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Module* m = ByDl(s, dl);
  if (m == nullptr) {
    s.modules.push_back(std::make_unique<Module>());
    m = s.modules.back().get();
    m->key = key;
    m->path = path;
    m->dl = dl;
  }
  ++m->references;
  return reinterpret_cast<HMODULE>(m);
}

std::string Hex(DWORD v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

}  // namespace

// A registered fake wins over version.dll, and both win over dlopen, so a test can replace any
// path by registering it. The flags are only recorded and do not change how a module is loaded; a
// non-null file is refused.
HMODULE LoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
  Loader& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  const std::u16string wide = path != nullptr ? std::u16string(path) : std::u16string();
  const std::string utf8 = qmbplat::Utf8FromWide(path);
  // Recorded before Enter and the parameter checks, so a call that fails still shows up in the
  // list, with a null result.
  s.loads.push_back({wide, flags, nullptr});
  if (qmbplat::Enter(qmbplat::Call::LoadLibraryExW, utf8 + " flags=" + Hex(flags))) return nullptr;
  if (path == nullptr || wide.empty() || file != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string key = Key(utf8);
  HMODULE result;
  auto it = s.registered.find(key);
  if (it != s.registered.end()) {
    result = LoadFake(s, key, wide, it->second);
  } else if (key == VersionDllKey()) {
    result = LoadFake(s, key, wide, qmbplat::VersionDllExports());
  } else {
    result = LoadShared(s, utf8, key, wide);
  }
  // The lock has been held since the entry was pushed, so no other thread can have added one after
  // it.
  s.loads.back().result = result;
  return result;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // As on Windows, a name pointer below 0x10000 is an ordinal and must not be read as a string: 5
  // is noted as "#5". Ordinals are not looked up, so they end in ERROR_PROC_NOT_FOUND even for a
  // loaded module.
  const bool by_ordinal = reinterpret_cast<uintptr_t>(name) < 0x10000;
  const std::string what =
      by_ordinal ? "#" + std::to_string(reinterpret_cast<uintptr_t>(name)) : std::string(name);
  if (qmbplat::Enter(qmbplat::Call::GetProcAddress, what)) return nullptr;
  Loader& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Module* m = qmbplat::LoadedModule(s, module);
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  FARPROC proc = nullptr;
  if (!by_ordinal) {
    if (m->dl != nullptr) {
      proc = reinterpret_cast<FARPROC>(dlsym(m->dl, name));
    } else {
      auto it = m->exports.find(name);
      if (it != m->exports.end()) proc = it->second;
    }
  }
  if (proc == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

BOOL FreeLibrary(HMODULE module) {
  if (qmbplat::Enter(qmbplat::Call::FreeLibrary, "")) return FALSE;
  Loader& s = State();
  std::lock_guard<std::recursive_mutex> guard(s.lock);
  Module* m = qmbplat::LoadedModule(s, module);
  if (m == nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  // Pinned modules report success without losing a reference, so they stay loaded however often
  // they are freed.
  if (m->pinned) return TRUE;
  // A fake module at zero keeps its key, which lets ByKey find the record on the next load. Until
  // then LoadedModule rejects its handle.
  if (--m->references == 0 && m->dl != nullptr) {
    dlclose(m->dl);
    m->dl = nullptr;
    m->key.clear();  // the record is spent; a later dlopen gets a new one
  }
  return TRUE;
}

namespace qmbplat {

Loader& Libraries() {
  static Loader* loader = new Loader;  // never destroyed
  return *loader;
}

// Gives the spellings of one path the same key: `C:\Lib\\Foo.DLL` becomes `c:/lib/foo.dll`. Only
// ASCII letters are folded; other UTF-8 bytes pass unchanged. The result is for comparing and is
// not the path given to dlopen.
std::string ModuleKey(const std::string& utf8) {
  std::string key;
  for (char c : utf8) {
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '/' && !key.empty() && key.back() == '/') continue;
    key += c;
  }
  return key;
}

// The handle is only compared with record addresses, so an unknown value is harmless. A record
// without references gives nullptr, which makes a handle invalid after its last FreeLibrary
// although the record still exists.
Module* LoadedModule(Loader& s, HMODULE handle) {
  for (const auto& m : s.modules) {
    if (reinterpret_cast<HMODULE>(m.get()) == handle) return m->references > 0 ? m.get() : nullptr;
  }
  return nullptr;
}

}  // namespace qmbplat

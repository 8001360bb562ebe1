// Reading and checking the launcher and the engine library.
#include "pack/setup_inputs.h"

#include "pack/input_file.h"
#include "pack/pe_image.h"
#include "pack/pe_sections.h"
#include "pack/problem.h"
#include "pack/version_resource.h"

namespace qmb::pack {
namespace {

// Loads the launcher and the engine library whole and checks that each has the form a setup
// executable needs. ReadInputFile only guards size and stability; CheckLauncher and
// CheckEngineLibrary then judge the bytes in memory, both starting from ParsePe and returning the
// reason for a refusal or an empty string.
constexpr uint16_t kImageFileDll = 0x2000;

}  // namespace

std::string ReadInputFile(const std::string& path, uint64_t limit, const char* what,
                          std::vector<uint8_t>* bytes) {
  InputFile in;
  std::string problem = in.Open(path);
  if (!problem.empty()) return problem;
  if (in.size() > limit) {
    return Describe(
        path, std::string("too large for ") + what + " (" + std::to_string(in.size()) + " bytes)");
  }
  const size_t size = static_cast<size_t>(in.size());
  // One byte more than the size is requested so that growth shows: for a file opened at 100 bytes,
  // a result of 101 means it grew and 99 that it shrank, and both fail the comparison below.
  if (!(problem = in.ReadAt(0, size + 1, bytes)).empty()) return problem;
  if (bytes->size() != size) return Describe(path, "cannot read: it changed while it was read");
  return "";
}

std::string CheckLauncher(const std::vector<uint8_t>& launcher) {
  PeImage image;
  const std::string problem = ParsePe(launcher, &image);
  // This depends on the wording of ParsePe: a message starting with "not a PE" is passed on as it
  // is, while another one gets the 32-bit explanation around it.
  if (problem.compare(0, 8, "not a PE") == 0) return problem;
  if (!problem.empty()) return "not a 32-bit launcher (" + problem + ")";
  if ((image.characteristics & kImageFileDll) != 0) return "not a 32-bit launcher: it is a DLL";
  for (const PeSection& s : image.sections) {
    if (s.name == kEngineSectionName || s.name == kPayloadSectionName) {
      return "already has a " + s.name + " section: it is a setup executable, not a bare launcher";
    }
  }
  // The limit itself is not used here; the call only proves that the PackageCode slot can be found
  // before packing begins.
  size_t limit = 0;
  const std::string slot = VersionSlotLimit(launcher, u"PackageCode", &limit);
  if (!slot.empty()) return "not a launcher to pack: " + slot;
  return "";
}

std::string CheckEngineLibrary(const std::vector<uint8_t>& engine) {
  PeImage image;
  std::string problem = ParsePe(engine, &image);
  if (problem.compare(0, 8, "not a PE") == 0) return problem;
  if (!problem.empty()) return "not a 32-bit engine library (" + problem + ")";
  if ((image.characteristics & kImageFileDll) == 0) return "not an engine library: it is not a DLL";
  std::vector<PeExport> exports;
  problem = ReadExports(engine, image, &exports);
  if (!problem.empty())
    return "not an engine library: its exports are unreadable (" + problem + ")";
  for (const PeExport& e : exports) {
    if (e.name == kEngineExport) return "";
  }
  return std::string("not an engine library: it does not export ") + kEngineExport;
}

}  // namespace qmb::pack

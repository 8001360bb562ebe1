// Reading the parts of a setup executable that the inspecting commands need, and rewriting it
// with in-place changes and a new tail.
#include "pack/setup_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "container/format.h"
#include "pack/input_file.h"
#include "pack/output_file.h"
#include "pack/pe_checksum.h"
#include "pack/pe_sections.h"
#include "pack/problem.h"

namespace qmb::pack {
namespace fs = std::filesystem;
namespace {

// Opens a setup executable by parsing its headers from a first short read, then working out from
// the section table how much of the launcher part to load. OpenSetupImage fills a SetupImage, and
// RewriteSetupFile later reopens the same path and relies on the size and CheckSum position
// recorded there, so the file must stay unchanged between the two. Problems travel as text, an
// empty string meaning success. ComputeFileChecksum and RewriteSetupFile both feed PeChecksumSum
// in file order with the CheckSum field zeroed, so they follow one rule for the sum.
constexpr size_t kFirstRead = 64 * 1024;     // where the section table must end
constexpr uint64_t kMaxHead = 256ull << 20;  // the launcher part, read into memory
constexpr uint64_t kMaxCertificateTable = 64ull << 20;
constexpr size_t kPiece = 1u << 20;

std::string ReadAt(std::ifstream& in, const std::string& path, uint64_t offset, size_t size,
                   std::vector<uint8_t>* bytes) {
  bytes->resize(size);
  // An earlier read that hit the end of the file leaves failbit set, and seekg does nothing while
  // it is set; clearing it lets one stream serve several reads.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size));
  // All or nothing: a short read empties `bytes`, so a caller never sees a partial range. Only
  // badbit is reported as a read failure; otherwise the range simply runs past the end of the
  // file.
  if (static_cast<size_t>(in.gcount()) != size) {
    bytes->clear();
    return Describe(path, in.bad() ? "read failed" : "ends early");
  }
  return "";
}

}  // namespace

std::string ReadFileRange(const std::string& path, uint64_t offset, size_t size,
                          std::vector<uint8_t>* bytes) {
  std::ifstream in(SystemPath(path), std::ios::binary);
  if (!in) return Describe(path, std::string("cannot read: ") + std::strerror(errno));
  return ReadAt(in, path, offset, size, bytes);
}

std::string OpenSetupImage(const std::string& path, SetupImage* image) {
  *image = SetupImage{};
  image->path = path;
  std::error_code error;
  const fs::path file = SystemPath(path);
  const fs::file_status status = fs::status(file, error);
  if (error || !fs::exists(status)) return Describe(path, "no such file");
  if (!fs::is_regular_file(status)) return Describe(path, "not a regular file");
  image->file_size = fs::file_size(file, error);
  if (error) return Describe(path, "cannot read: " + error.message());
  std::ifstream in(file, std::ios::binary);
  if (!in) return Describe(path, std::string("cannot read: ") + std::strerror(errno));

  std::vector<uint8_t> first;
  // The size is capped at the file's own length because ReadAt treats a short read as a failure,
  // and a file under 64 KiB is still acceptable.
  std::string problem = ReadAt(
      in, path, 0, static_cast<size_t>(std::min<uint64_t>(image->file_size, kFirstRead)), &first);
  if (!problem.empty()) return problem;
  problem = ParsePe(first, &image->pe);
  if (!problem.empty()) return Describe(path, problem);

  uint64_t head_end = image->pe.size_of_headers;
  image->sections_end = image->pe.size_of_headers;
  for (size_t i = 0; i < image->pe.sections.size(); ++i) {
    const PeSection& s = image->pe.sections[i];
    const bool engine = s.name == kEngineSectionName, payload = s.name == kPayloadSectionName;
    // The first section of each name supplies the index, but a later one of the same name still
    // has its flag set and so stays out of `head_end`.
    if (engine && image->engine_section < 0) image->engine_section = static_cast<int>(i);
    if (payload && image->payload_section < 0) image->payload_section = static_cast<int>(i);
    if (s.size_of_raw_data == 0) continue;
    // Widened before adding: in 32 bits, 0xFFFFF000 + 0x2000 would wrap to 0x1000 and hide a
    // section that reaches past 4 GiB.
    const uint64_t end = uint64_t{s.pointer_to_raw_data} + s.size_of_raw_data;
    image->sections_end = std::max(image->sections_end, end);
    if (!engine && !payload) head_end = std::max(head_end, end);
  }
  // The section table can claim more than the file holds, so the head is clamped and the read
  // below cannot fail for that reason. `sections_end` is left as claimed.
  head_end = std::min(head_end, image->file_size);
  if (head_end > kMaxHead) return Describe(path, "its launcher part is larger than 256 MiB");
  // A head ending at 0x6000 is cut from the 64 KiB already read; one ending at 0x20000 is read
  // again from offset 0.
  if (head_end <= first.size()) {
    first.resize(static_cast<size_t>(head_end));
    image->head.swap(first);
  } else {
    problem = ReadAt(in, path, 0, static_cast<size_t>(head_end), &image->head);
    if (!problem.empty()) return problem;
  }

  uint64_t offset = 0, size = 0;
  if (CertificateTableRange(image->pe, &offset, &size)) {
    image->certificate.present = true;
    image->certificate.offset = offset;
    image->certificate.size = size;
    std::vector<uint8_t> table;
    // The offset is tested first, so the subtraction cannot underflow and no sum of offset and
    // size can overflow. Problems with this table are recorded rather than returned, which lets
    // the image still open.
    if (offset > image->file_size || size > image->file_size - offset) {
      image->certificate_problem = "the certificate table reaches beyond the end of the file";
    } else if (size > kMaxCertificateTable) {
      image->certificate_problem = "the certificate table is larger than 64 MiB";
    } else if (!(problem = ReadAt(in, path, offset, static_cast<size_t>(size), &table)).empty()) {
      image->certificate_problem = problem;
    } else {
      image->certificate_problem = ParseCertificateTable(table, &image->certificate);
    }
  }

  uint64_t window = 0;
  if (AppendedWindow(image->file_size, &image->tail_offset, &window)) {
    problem = ReadAt(in, path, image->tail_offset, static_cast<size_t>(window), &image->tail);
    if (!problem.empty()) return problem;
    LocateAppendedBlock(image->tail.data(), image->tail.size(), image->tail_offset, &image->block);
  }
  return "";
}

std::string ComputeFileChecksum(const std::string& path, uint64_t checksum_offset, uint32_t* sum) {
  std::ifstream in(SystemPath(path), std::ios::binary);
  if (!in) return Describe(path, std::string("cannot read: ") + std::strerror(errno));
  std::vector<uint8_t> piece(kPiece);
  PeChecksumSum total;
  uint64_t at = 0;
  for (;;) {
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    // The CheckSum field's bytes count as zero.
    for (uint64_t k = checksum_offset; k < checksum_offset + 4; ++k) {
      // Tested byte by byte because the field may straddle two pieces: at offset 1,048,574 its
      // first two bytes end one piece and the other two start the next.
      if (k >= at && k < at + got) piece[static_cast<size_t>(k - at)] = 0;
    }
    total.Add(at, piece.data(), got);
    at += got;
  }
  // A failing read ends the loop just as the end of the file does; only badbit tells them apart,
  // and without this test a partial sum would pass as the result.
  if (in.bad()) return Describe(path, "read failed");
  *sum = total.Finish(at);
  return "";
}

std::string RewriteSetupFile(const SetupImage& image, const std::vector<uint8_t>& head,
                             uint64_t keep_end, const std::vector<uint8_t>& tail,
                             const std::string& output) {
  // Requires head.size() <= keep_end <= file_size. A head of 1,000 bytes, a `keep_end` of 5,000
  // and a tail of 200 give a file of 5,200 bytes.
  if (head.size() > image.file_size || keep_end < head.size() || keep_end > image.file_size) {
    return Describe(image.path, "the changed parts do not fit the file");
  }
  const uint64_t checksum_offset = image.pe.checksum_offset;
  if (checksum_offset + 4 > head.size()) return Describe(image.path, "its headers are cut short");
  std::ifstream in(SystemPath(image.path), std::ios::binary);
  if (!in) return Describe(image.path, std::string("cannot read: ") + std::strerror(errno));

  OutputFile out;
  std::string problem = out.Create(output);
  if (!problem.empty()) return problem;
  PeChecksumSum sum;
  std::vector<uint8_t> first(head);
  // The caller's head may carry an old checksum, which must not enter the sum. Zeros are written
  // for now, and the real value is patched in once the whole result has been summed.
  std::memset(first.data() + checksum_offset, 0, 4);
  sum.Add(0, first.data(), first.size());
  if (!(problem = out.Write(first.data(), first.size())).empty()) return problem;

  std::vector<uint8_t> piece(kPiece);
  in.seekg(static_cast<std::streamoff>(head.size()));
  for (uint64_t at = head.size(); at < keep_end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), keep_end - at));
    in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(want));
    if (static_cast<size_t>(in.gcount()) != want) {
      return Describe(image.path, "changed or became shorter while it was copied");
    }
    // The position goes with each piece because the PE checksum adds 16-bit words: after a head of
    // odd length, the first byte copied here is the high half of a word.
    sum.Add(at, piece.data(), want);
    if (!(problem = out.Write(piece.data(), want)).empty()) return problem;
    at += want;
  }
  sum.Add(keep_end, tail.data(), tail.size());
  if (!(problem = out.Write(tail.data(), tail.size())).empty()) return problem;

  uint8_t field[4];
  // The file length is part of a PE checksum, so the sum can only be finished after the tail is
  // written.
  WriteLe32(field, sum.Finish(out.size()));
  if (!(problem = out.WriteAt(checksum_offset, field, 4)).empty()) return problem;
  // Closed before the rename: Windows does not replace a file that is open without delete sharing.
  in.close();
  return out.Commit();
}

}  // namespace qmb::pack

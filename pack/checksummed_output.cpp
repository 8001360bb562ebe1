// The checksummed output: the checksum summed range by range as each range becomes final.
#include "pack/checksummed_output.h"

#include "container/format.h"

namespace qmb::pack {

std::string ChecksummedOutput::Append(const uint8_t* data, size_t size) {
  // The offset is read before Write moves the end of the file: the sum needs the position where
  // these bytes will land.
  sum_.Add(out_.size(), data, size);
  return out_.Write(data, size);
}

std::string ChecksummedOutput::AppendZeros(uint64_t count) { return out_.WriteZeros(count); }

std::string ChecksummedOutput::Reserve(uint64_t size, uint64_t* offset) {
  *offset = out_.size();
  reserved_[*offset] = size;
  return out_.WriteZeros(size);
}

std::string ChecksummedOutput::Settle(uint64_t offset, const uint8_t* data, size_t size) {
  const auto found = reserved_.find(offset);
  // Only a reservation with this exact start and length matches. A part of a range, or a range
  // already settled and erased below, is refused before its bytes can enter the sum a second time.
  if (found == reserved_.end() || found->second != size) {
    return "internal: no reservation of " + std::to_string(size) + " bytes at " +
           std::to_string(offset);
  }
  reserved_.erase(found);
  sum_.Add(offset, data, size);
  return out_.WriteAt(offset, data, size);
}

std::string ChecksummedOutput::FinishHeaders(std::vector<uint8_t> headers, size_t checksum_offset,
                                             uint32_t* checksum) {
  const auto found = reserved_.find(0);
  // Testing checksum_offset against the size first keeps the subtraction after it from wrapping
  // below zero.
  if (found == reserved_.end() || found->second != headers.size() || reserved_.size() != 1 ||
      checksum_offset > headers.size() || headers.size() - checksum_offset < 4) {
    return "internal: the headers are not the last range to settle";
  }
  reserved_.clear();
  // With 1024 header bytes and checksum_offset 216, bytes 0 to 215 and 220 to 1023 are summed.
  // Finish takes the file length, which is part of a PE checksum, so nothing may be appended
  // afterwards.
  sum_.Add(0, headers.data(), checksum_offset);
  sum_.Add(checksum_offset + 4, headers.data() + checksum_offset + 4,
           headers.size() - checksum_offset - 4);
  *checksum = sum_.Finish(out_.size());
  WriteLe32(headers.data() + checksum_offset, *checksum);
  return out_.WriteAt(0, headers.data(), headers.size());
}

std::string ChecksummedOutput::Commit() {
  if (!reserved_.empty()) return "internal: a reserved range was never written";
  return out_.Commit();
}

}  // namespace qmb::pack

// A PE file written front to back with its checksum kept on the way, for a setup executable too
// large to hold in memory. Every byte range of the file is written once with its final bytes
// (Append, AppendZeros), or reserved first and settled once later (Reserve, then Settle with
// exactly that range); a range's bytes go into the checksum when, and only when, they become final.
// So every byte is counted once by construction, zero bytes adding nothing. The headers are the
// last reservation: FinishHeaders sums them without their CheckSum field and writes them with the
// checksum in that field. Part of the packaging library (pack/), over OutputFile: the file appears
// complete at Commit or not at all.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pack/output_file.h"
#include "pack/pe_checksum.h"

namespace qmb::pack {

class ChecksummedOutput {
 public:
  // Every function returns an empty string, else "\"target\": <what is wrong>" (as OutputFile)
  // or, for a range that breaks the rules above, a sentence starting with "internal:".
  std::string Create(const std::string& target) { return out_.Create(target); }
  uint64_t size() const { return out_.size(); }

  std::string Append(const uint8_t* data, size_t size);
  std::string AppendZeros(uint64_t count);

  // Zeros at the end of the file as a stand-in for `size` bytes that Settle gives later.
  std::string Reserve(uint64_t size, uint64_t* offset);
  std::string Settle(uint64_t offset, const uint8_t* data, size_t size);

  // Settles the reservation at offset 0 with `headers` (their final bytes but the CheckSum
  // field), once every other range is final and the file has its whole length, and gives the
  // file's checksum, which it stores in the CheckSum field at `checksum_offset`.
  std::string FinishHeaders(std::vector<uint8_t> headers, size_t checksum_offset,
                            uint32_t* checksum);

  // Renames the file into place; refused while a reserved range was never settled.
  std::string Commit();

 private:
  OutputFile out_;
  PeChecksumSum sum_;
  std::map<uint64_t, uint64_t> reserved_;  // offset -> size of each range not yet settled
};

}  // namespace qmb::pack

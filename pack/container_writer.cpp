// The container writer: checks the input, builds the entry stream piece by piece (headers in
// memory, data from memory or read from files 1 MiB at a time), compresses it with liblzma's raw
// LZMA1 encoder (end marker on) and places the prefix in front of the compressed stream.
#include "pack/container_writer.h"

#include <lzma.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "container/format.h"
#include "pack/input_file.h"
#include "pack/problem.h"
#include "pack/sha256.h"

namespace qmb::pack {
namespace {

// One size serves the encoder's output buffer, the file reads and the slices of in-memory data, so
// it bounds each of these buffers and sets how often progress is reported for large entries.
constexpr size_t kPieceSize = 1u << 20;

std::string Hex64(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
  return text;
}

// The encoder's options from the container options, or why liblzma would refuse them.
std::string EncoderOptions(const ContainerOptions& options, lzma_options_lzma* lzma) {
  // The largest byte is 224 = (4 * 5 + 4) * 9 + 8, that is pb 4, lp 4, lc 8. From 225 on the
  // division below would give pb 5, so the check comes before the byte is taken apart.
  if (options.properties > CONTAINER_MAX_PROPERTIES_BYTE) {
    char text[96];
    std::snprintf(text, sizeof text, "properties byte 0x%02X is above the highest valid value 0xE0",
                  options.properties);
    return text;
  }
  // The preset fills the whole structure and returns true on failure. It has to run before the
  // assignments below, which replace its lc, lp, pb and dictionary; the other way round it would
  // overwrite them.
  if (lzma_lzma_preset(lzma, options.preset)) {
    return "liblzma knows no encoder preset " + std::to_string(options.preset);
  }
  // For 0x5D = 93: lc = 93 % 9 = 3, lp = (93 % 45) / 9 = 3 / 9 = 0, pb = 93 / 45 = 2.
  lzma->lc = options.properties % 9;
  lzma->lp = (options.properties % 45) / 9;
  lzma->pb = options.properties / 45;
  lzma->dict_size = options.dictionary_size;
  // Zero passes both checks on the explicit dictionary, because it asks EncoderDictionary to
  // choose a size.
  if (options.encoder_dictionary_size != 0 &&
      options.encoder_dictionary_size < LZMA_DICT_SIZE_MIN) {
    return "the encoder's dictionary (" + std::to_string(options.encoder_dictionary_size) +
           " bytes) is below liblzma's least, 4096 bytes";
  }
  if (options.encoder_dictionary_size > options.dictionary_size) {
    return "the encoder's dictionary (" + std::to_string(options.encoder_dictionary_size) +
           " bytes) is larger than the dictionary the container announces (" +
           std::to_string(options.dictionary_size) + " bytes): a reader could not decode it";
  }
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
  // The memory estimate serves as a test of the settings: liblzma returns UINT64_MAX for a filter
  // chain it does not support, so bad combinations show up here without an encoder being
  // allocated.
  if (lzma_raw_encoder_memusage(filters) == UINT64_MAX) {
    char text[224];
    std::snprintf(text, sizeof text,
                  "liblzma's encoder refuses properties byte 0x%02X (lc %u, lp %u, pb %u) with a "
                  "dictionary of %" PRIu32
                  " bytes: it needs lc + lp <= 4 and a dictionary of 4 KiB "
                  "to 1.5 GiB",
                  options.properties, lzma->lc, lzma->lp, lzma->pb, options.dictionary_size);
    return text;
  }
  return "";
}

// The size of a file entry's data, or why it cannot be read.
std::string FileDataSize(const std::string& path, uint64_t* size) {
  InputFile file;
  const std::string problem = file.Open(path);
  if (problem.empty()) *size = file.size();
  return problem;
}

// The raw LZMA1 encoder over one output buffer, handing what it produces to the sink.
class Encoder {
 public:
  // The sink and the options are kept by reference, so both must outlive the encoder. EncodeStream
  // meets this by keeping the encoder local to the call that received them.
  Encoder(const ByteSink& sink, const ContainerOptions& options) : sink_(sink), options_(options) {}
  ~Encoder() { lzma_end(&stream_); }
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Must succeed before Feed or Finish, since it sets up the liblzma stream and the output buffer.
  // `total` only caps the automatic dictionary and goes to the progress callback; it is not
  // compared with what is fed later.
  std::string Start(uint64_t total) {
    total_ = total;
    lzma_options_lzma lzma;
    std::string error = EncoderOptions(options_, &lzma);
    if (!error.empty()) return error;
    // EncoderOptions has just judged the announced dictionary; the working one replaces it only
    // now. The raw stream does not record this size, and ContainerPrefix still writes the
    // announced one, which is at least what a reader needs.
    lzma.dict_size = EncoderDictionary(options_, total);
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &lzma}, {LZMA_VLI_UNKNOWN, nullptr}};
    const lzma_ret ret = lzma_raw_encoder(&stream_, filters);
    if (ret == LZMA_MEM_ERROR) {
      return "not enough memory for the encoder with a dictionary of " +
             std::to_string(lzma.dict_size) + " bytes";
    }
    if (ret != LZMA_OK)
      return "liblzma's encoder refuses the settings (error " + std::to_string(ret) + ")";
    out_.resize(kPieceSize);
    return "";
  }

  // Returns once liblzma has taken all the input, not once all of it has been written: compressed
  // bytes may stay inside the encoder until a later call or Finish. The caller may therefore reuse
  // its buffer after a successful return.
  std::string Feed(const uint8_t* data, size_t size) {
    stream_.next_in = data;
    stream_.avail_in = size;
    while (stream_.avail_in > 0) {
      std::string error = Run(LZMA_RUN);
      if (!error.empty()) return error;
    }
    // Progress counts uncompressed entry-stream bytes, headers included, so it ends at `total`
    // when the source delivers what it promised.
    done_ += size;
    if (options_.progress) options_.progress(done_, total_);
    return "";
  }

  // What the encoder still holds can be larger than one output buffer, so LZMA_FINISH is repeated
  // until liblzma reports the end of the stream. Stopping earlier would lose the tail and the end
  // marker.
  std::string Finish() {
    for (;;) {
      stream_.next_in = nullptr;
      stream_.avail_in = 0;
      std::string error = Run(LZMA_FINISH);
      if (!error.empty()) return error;
      if (finished_) return "";
    }
  }

  uint64_t produced() const { return produced_; }
  uint64_t done() const { return done_; }

 private:
  // One step of liblzma with the whole output buffer free. The sink must use or copy the bytes
  // before it returns, because the next step overwrites the same buffer.
  std::string Run(lzma_action action) {
    stream_.next_out = out_.data();
    stream_.avail_out = out_.size();
    const lzma_ret ret = lzma_code(&stream_, action);
    const size_t made = out_.size() - stream_.avail_out;
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) {
      return "compression failed (liblzma error " + std::to_string(ret) + ")";
    }
    // Making nothing is normal while the encoder is still collecting input; the sink is then not
    // called.
    if (made > 0) {
      std::string error = sink_(out_.data(), made);
      if (!error.empty()) return error;
      produced_ += made;
    }
    // LZMA_STREAM_END is a success and can come together with output, so it is recorded only after
    // that output has reached the sink.
    if (ret == LZMA_STREAM_END) finished_ = true;
    return "";
  }

  const ByteSink& sink_;
  const ContainerOptions& options_;
  // The initializer lets the destructor call lzma_end even when Start was never called or failed
  // early.
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> out_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  uint64_t produced_ = 0;
  bool finished_ = false;
};

// Streams one file's data into the encoder, exactly `size` bytes of it. The file is opened again
// now: what stands at its path must still be a regular file of that size.
std::string FeedFile(const ByteSink& feed, const std::string& path, uint64_t size,
                     const std::array<uint8_t, 32>* sha256) {
  InputFile in;
  std::string error = in.Open(path);
  if (!error.empty()) return error;
  // As large as the file needs, up to one piece: a fresh 1 MiB block per small file costs more
  // than reading it.
  std::vector<uint8_t> piece(static_cast<size_t>(size < kPieceSize ? size : kPieceSize));
  Sha256 digest;
  uint64_t left = size;
  while (left > 0) {
    // A file of 2.5 MiB is asked for as 1 MiB, 1 MiB and 0.5 MiB. The loop counts what Read really
    // gave, so a short read only leads to another round.
    const size_t want = left < piece.size() ? static_cast<size_t>(left) : piece.size();
    size_t got = 0;
    if (!(error = in.Read(piece.data(), want, &got)).empty()) return error;
    // The entry header with the full DataSize is already in the stream. Ending early without an
    // error would make a reader take the next entry's header for data of this one.
    if (got == 0) return Describe(path, "became shorter while it was packed");
    // The digest runs over the same buffer that is fed to the encoder, so it covers the bytes
    // packed and not an earlier reading of the file.
    if (sha256 != nullptr) digest.Update(piece.data(), got);
    if (!(error = feed(piece.data(), got)).empty()) return error;
    left -= got;
  }
  // Reading one byte past the expected size must give nothing; this finds a file that grew after
  // it was opened. An empty file skips the loop above but is still probed here.
  uint8_t more = 0;
  size_t got = 0;
  if (!(error = in.Read(&more, 1, &got)).empty()) return error;
  if (got != 0) return Describe(path, "grew while it was packed");
  // The comparison can only come after all the data have gone to the encoder, so on this error the
  // sink may already hold part of the stream, and the caller must discard it.
  if (sha256 != nullptr && digest.Final() != *sha256)
    return Describe(path, "changed after its digest was taken, while it was packed");
  return "";
}

// Cuts the bytes into pieces so that progress moves during a large entry: 2.5 MiB makes three
// calls. Empty data make no call at all.
std::string FeedBytes(const ByteSink& feed, const std::vector<uint8_t>& bytes) {
  for (size_t at = 0; at < bytes.size(); at += kPieceSize) {
    const size_t step = bytes.size() - at < kPieceSize ? bytes.size() - at : kPieceSize;
    std::string error = feed(bytes.data() + at, step);
    if (!error.empty()) return error;
  }
  return "";
}

// The data sizes of all entries, in order; files are sized now and read later.
std::string DataSizes(const std::vector<ContainerEntry>& entries, std::vector<uint64_t>* sizes) {
  sizes->clear();
  for (const ContainerEntry& entry : entries) {
    uint64_t size = entry.data.bytes.size();
    if (entry.data.from_file) {
      std::string error = FileDataSize(entry.data.path, &size);
      if (!error.empty()) return "entry " + Hex64(entry.id) + ": " + error;
    }
    sizes->push_back(size);
  }
  return "";
}

// Options, ids and files, in this order; `sizes` receives the data size of every entry.
std::string CheckEntries(const std::vector<ContainerEntry>& entries,
                         const ContainerOptions& options, std::vector<uint64_t>* sizes) {
  // The filled structure is thrown away; the call is made for its verdict on the options alone.
  lzma_options_lzma lzma;
  std::string error = EncoderOptions(options, &lzma);
  if (!error.empty()) return error;
  std::map<uint64_t, size_t> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    // On a duplicate, emplace leaves the map as it was and gives the earlier element, whose index
    // goes into the message. Positions are counted from 1: ids A, B, A are reported as entries 1
    // and 3.
    auto [at, fresh] = seen.emplace(entries[i].id, i);
    if (!fresh) {
      return "entry id " + Hex64(entries[i].id) + " is given twice (entries " +
             std::to_string(at->second + 1) + " and " + std::to_string(i + 1) +
             "); a reader would only ever find the first";
    }
  }
  // Sizing comes last because it opens every file, while the checks above need only memory.
  return DataSizes(entries, sizes);
}

}  // namespace

EntryData EntryData::File(std::string path) {
  EntryData data;
  data.from_file = true;
  data.path = std::move(path);
  return data;
}

EntryData EntryData::Bytes(std::vector<uint8_t> bytes) {
  EntryData data;
  data.bytes = std::move(bytes);
  return data;
}

// With the defaults, preset 6 brings 8 MiB, below the announced 64 MiB. A stream of 100,000 bytes
// lowers that to 100,000, and one of 100 bytes is raised to 4096. An explicit size is returned
// unchanged, even for a shorter stream.
uint32_t EncoderDictionary(const ContainerOptions& options, uint64_t stream_length) {
  if (options.encoder_dictionary_size != 0) return options.encoder_dictionary_size;
  lzma_options_lzma preset;
  uint32_t size = options.dictionary_size;
  if (!lzma_lzma_preset(&preset, options.preset)) size = std::min(size, preset.dict_size);
  // The comparison is made in 64 bits, and the cast happens only when the length is below a 32-bit
  // value, so streams over 4 GiB are not cut.
  if (stream_length < size) size = static_cast<uint32_t>(stream_length);
  return std::max<uint32_t>(size, LZMA_DICT_SIZE_MIN);
}

std::string CheckContainerInput(const std::vector<ContainerEntry>& entries,
                                const ContainerOptions& options) {
  std::vector<uint64_t> sizes;
  return CheckEntries(entries, options, &sizes);
}

std::array<uint8_t, 64> EntryHeaderBytes(const ContainerEntry& entry, uint64_t data_size) {
  std::array<uint8_t, ENTRY_HEADER_SIZE> bytes{};
  EntryHeader header;
  // Bytes of the header that no line below sets go out as zero, which keeps the output the same
  // for the same input.
  std::memset(&header, 0, sizeof header);
  WriteLe32(header.Magic, ENTRY_MAGIC);
  WriteLe64(header.EntryId, entry.id);
  WriteLe64(header.DataSize, data_size);
  WriteLe64(header.CreationTime, entry.creation_time);
  WriteLe64(header.LastWriteTime, entry.last_write_time);
  WriteLe32(header.Attributes, entry.attributes);
  WriteLe64(header.ProductVersion, entry.product_version);
  WriteLe64(header.FileVersion, entry.file_version);
  std::memcpy(bytes.data(), &header, sizeof header);
  return bytes;
}

std::string ContainerPrefix(const ContainerOptions& options, uint32_t container_length,
                            std::array<uint8_t, CONTAINER_STREAM_OFFSET>* prefix) {
  // These options carry the announced dictionary, not the one from EncoderDictionary, and so the
  // properties bytes encoded below tell a reader the announced size.
  lzma_options_lzma lzma;
  std::string error = EncoderOptions(options, &lzma);
  if (!error.empty()) return error;
  ContainerHeader header;
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.ContainerStamp, options.stamp.data(), sizeof header.ContainerStamp);
  WriteLe32(header.Magic, CONTAINER_MAGIC);
  WriteLe32(header.FormatVersion, CONTAINER_FORMAT_VERSION);
  WriteLe32(header.ContainerLength, container_length);
  std::memcpy(header.PackageId, options.package_id.data(), sizeof header.PackageId);
  CheckBlock check;
  WriteLe32(check.First, options.check_word);
  // The XOR of the two words gives CHECK_BLOCK_CONSTANT for any check_word, so a reader can test
  // the block without knowing the word.
  WriteLe32(check.Second, options.check_word ^ CHECK_BLOCK_CONSTANT);

  const lzma_filter filter = {LZMA_FILTER_LZMA1, &lzma};
  uint32_t size = 0;
  // The size is confirmed before encoding, since lzma_properties_encode writes into a fixed array
  // without being told its length.
  if (lzma_properties_size(&size, &filter) != LZMA_OK || size != CONTAINER_PROPERTIES_SIZE) {
    return "liblzma gives no 5-byte properties for LZMA1";
  }
  uint8_t properties[CONTAINER_PROPERTIES_SIZE];
  if (lzma_properties_encode(&filter, properties) != LZMA_OK) {
    return "liblzma cannot encode the properties";
  }
  // The caller's prefix is touched only after every step that can fail. The properties take the
  // last 5 of the 77 bytes, starting at offset 72.
  std::memcpy(prefix->data(), &header, sizeof header);
  std::memcpy(prefix->data() + CONTAINER_HEADER_SIZE, &check, sizeof check);
  std::memcpy(prefix->data() + CONTAINER_HEADER_SIZE + CHECK_BLOCK_SIZE, properties,
              sizeof properties);
  return "";
}

std::string EncodeStream(uint64_t total, const ContainerOptions& options,
                         const StreamSource& source, const ByteSink& sink, uint64_t* stream_size) {
  Encoder encoder(sink, options);
  std::string error = encoder.Start(total);
  if (error.empty()) {
    error =
        source([&encoder](const uint8_t* data, size_t size) { return encoder.Feed(data, size); });
  }
  // Finish runs only after the source has delivered everything; after a problem the stream is left
  // without its end marker, and *stream_size is not set.
  if (error.empty()) error = encoder.Finish();
  if (!error.empty()) return error;
  *stream_size = encoder.produced();
  return "";
}

std::string EncodeEntries(const std::vector<ContainerEntry>& entries,
                          const ContainerOptions& options, const ByteSink& sink,
                          uint64_t* stream_size) {
  std::vector<uint64_t> sizes;
  std::string error = CheckEntries(entries, options, &sizes);
  if (!error.empty()) return error;
  uint64_t total = 0;
  // Two entries with 0 and 1000 data bytes give 64 + 64 + 1000 = 1128.
  for (uint64_t size : sizes) total += ENTRY_HEADER_SIZE + size;
  // The sizes measured above are used for the total, each header's DataSize and FeedFile's limit,
  // so the three agree even if a file changes in between; FeedFile then reports the change.
  const StreamSource source = [&](const ByteSink& feed) -> std::string {
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::array<uint8_t, ENTRY_HEADER_SIZE> header = EntryHeaderBytes(entries[i], sizes[i]);
      std::string problem = feed(header.data(), header.size());
      if (problem.empty()) {
        const std::array<uint8_t, 32>* digest =
            entries[i].check_sha256 ? &entries[i].sha256 : nullptr;
        problem = entries[i].data.from_file ? FeedFile(feed, entries[i].data.path, sizes[i], digest)
                                            : FeedBytes(feed, entries[i].data.bytes);
      }
      if (!problem.empty()) return problem;
    }
    return "";
  };
  return EncodeStream(total, options, source, sink, stream_size);
}

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
  constexpr int64_t kUnixEpoch = 11644473600;  // seconds from 1601-01-01 to 1970-01-01
  // Second 0 gives 116444736000000000, and 1 second with 500 nanoseconds adds 10000000 + 5.
  // Remainders below 100 nanoseconds are dropped. The sum must not be negative before the cast, so
  // `seconds` may go down to -11644473600.
  return static_cast<uint64_t>(seconds + kUnixEpoch) * 10000000u + nanoseconds / 100u;
}

}  // namespace qmb::pack

// The packaging steps in memory, over the packaging library's streaming parts.
#include "support/pack_in_memory.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "container/format.h"
#include "pack/le_bytes.h"
#include "pack/output_file.h"
#include "pack/pe_checksum.h"

namespace qmbtest {
namespace {

namespace pack = qmb::pack;

// The prefix of a container whose stream is `stream_size` bytes, or why there is none.
std::string Prefix(const pack::ContainerOptions& options, uint64_t stream_size,
                   std::array<uint8_t, CONTAINER_STREAM_OFFSET>* prefix) {
  // Subtracting from the limit keeps a huge stream_size from wrapping round the test, and makes
  // the narrowing to 32 bits below lossless.
  if (stream_size > 0xFFFFFFFFull - CONTAINER_STREAM_OFFSET) {
    return "the container would be " + std::to_string(stream_size + CONTAINER_STREAM_OFFSET) +
           " bytes long, more than its 32-bit ContainerLength can hold";
  }
  return pack::ContainerPrefix(
      options, static_cast<uint32_t>(stream_size + CONTAINER_STREAM_OFFSET), prefix);
}

// A container in memory from whatever writes its stream into the sink it is given.
std::string InMemory(const pack::ContainerOptions& options,
                     const std::function<std::string(const pack::ByteSink&, uint64_t*)>& encode,
                     std::vector<uint8_t>* container) {
  // The prefix needs the stream's length, known only after encoding, so its room is reserved at
  // the front and the sink appends behind it.
  std::vector<uint8_t> bytes(CONTAINER_STREAM_OFFSET);
  const pack::ByteSink sink = [&bytes](const uint8_t* data, size_t size) -> std::string {
    bytes.insert(bytes.end(), data, data + size);
    return "";
  };
  uint64_t stream_size = 0;
  std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
  std::string error = encode(sink, &stream_size);
  if (error.empty()) error = Prefix(options, stream_size, &prefix);
  // On any error *container keeps what it held before the call.
  if (!error.empty()) return error;
  std::copy(prefix.begin(), prefix.end(), bytes.begin());
  *container = std::move(bytes);
  return "";
}

}  // namespace

std::string BuildContainer(const std::vector<pack::ContainerEntry>& entries,
                           const pack::ContainerOptions& options, std::vector<uint8_t>* container) {
  return InMemory(
      options,
      [&](const pack::ByteSink& sink, uint64_t* size) {
        return pack::EncodeEntries(entries, options, sink, size);
      },
      container);
}

std::string BuildContainerFromStream(const std::vector<uint8_t>& entry_stream,
                                     const pack::ContainerOptions& options,
                                     std::vector<uint8_t>* container) {
  // The stream is fed as one piece. The source holds a reference to entry_stream, which outlives
  // the EncodeStream call below.
  const pack::StreamSource source = [&entry_stream](const pack::ByteSink& feed) {
    return feed(entry_stream.data(), entry_stream.size());
  };
  return InMemory(
      options,
      [&](const pack::ByteSink& sink, uint64_t* size) {
        return pack::EncodeStream(entry_stream.size(), options, source, sink, size);
      },
      container);
}

std::string WriteContainerFile(const std::vector<pack::ContainerEntry>& entries,
                               const pack::ContainerOptions& options, const std::string& path,
                               uint64_t* container_length) {
  // Bad input is refused before anything is created.
  std::string error = pack::CheckContainerInput(entries, options);
  if (!error.empty()) return error;
  pack::OutputFile out;
  if (!(error = out.Create(path)).empty()) return error;
  // Zeros hold the place of the prefix, so the stream can be written straight behind them; WriteAt
  // fills them in once the length is known.
  if (!(error = out.WriteZeros(CONTAINER_STREAM_OFFSET)).empty()) return error;
  const pack::ByteSink sink = [&out](const uint8_t* data, size_t size) {
    return out.Write(data, size);
  };
  uint64_t stream_size = 0;
  std::array<uint8_t, CONTAINER_STREAM_OFFSET> prefix{};
  error = pack::EncodeEntries(entries, options, sink, &stream_size);
  // Each step runs only if those before it succeeded, so Commit is reached only with the stream
  // and its prefix both written. container_length may be null and is set only after the commit.
  if (error.empty()) error = Prefix(options, stream_size, &prefix);
  if (error.empty()) error = out.WriteAt(0, prefix.data(), prefix.size());
  if (error.empty()) error = out.Commit();
  if (error.empty() && container_length != nullptr)
    *container_length = CONTAINER_STREAM_OFFSET + stream_size;
  return error;
}

std::string PlaceContainers(const std::vector<uint8_t>& launcher,
                            const std::vector<uint8_t>& engine_container,
                            const std::vector<uint8_t>& payload_container,
                            std::vector<uint8_t>* setup, const pack::PlacementOptions& options) {
  pack::ContainerPlacement placement;
  std::vector<uint8_t> out;
  std::string error = pack::PlanContainers(launcher, engine_container.size(),
                                           payload_container.size(), &placement, &out, options);
  if (!error.empty()) return error;
  for (const auto& [name, c] :
       {std::pair<const char*, const std::vector<uint8_t>*>{"engine", &engine_container},
        {"payload", &payload_container}}) {
    // The length a container states in its header has to equal the bytes at hand, and this is
    // settled before either container is copied.
    const uint32_t length = pack::Le32(*c, offsetof(ContainerHeader, ContainerLength));
    if (length != c->size()) {
      return std::string("the ") + name + " container's ContainerLength (" +
             std::to_string(length) + ") differs from its length (" + std::to_string(c->size()) +
             ")";
    }
  }
  // Growing comes before the copies, whose offsets lie in the finished layout; bytes added here
  // that neither container covers stay zero.
  out.resize(static_cast<size_t>(placement.file_size), 0);
  std::memcpy(out.data() + placement.engine_offset, engine_container.data(),
              engine_container.size());
  std::memcpy(out.data() + placement.payload_offset, payload_container.data(),
              payload_container.size());
  // The checksum covers the containers too, so it is computed after both copies. The swap follows
  // it, leaving *setup unchanged on failure.
  if (!(error = UpdatePeChecksum(&out)).empty()) return error;
  setup->swap(out);
  return "";
}

uint32_t ComputePeChecksum(const std::vector<uint8_t>& file, size_t checksum_offset) {
  const size_t size = file.size();
  // Written as a subtraction so that an offset near the top of size_t cannot wrap. A field that
  // does not fit in the file gives 0.
  if (checksum_offset > size || size - checksum_offset < 4) return 0;
  pack::PeChecksumSum sum;
  sum.Add(0, file.data(), checksum_offset);
  // The checksum field is left out of the sum, so its present value has no effect. With the field
  // at 344 in a file of 1000 bytes, the sum takes bytes 0..343 and then 652 bytes from 348, each
  // part at its true offset, while Finish gets the full 1000.
  sum.Add(checksum_offset + 4, file.data() + checksum_offset + 4, size - checksum_offset - 4);
  return sum.Finish(size);
}

std::string VerifyPeChecksum(const std::vector<uint8_t>& file) {
  pack::PeImage image;
  const std::string error = pack::ParsePe(file, &image);
  if (!error.empty()) return error;
  const uint32_t computed = ComputePeChecksum(file, image.checksum_offset);
  // An empty string means the stored and computed values agree; a mismatch is reported with both.
  if (computed == image.checksum) return "";
  char text[96];
  std::snprintf(text, sizeof text, "PE checksum is 0x%08X, should be 0x%08X",
                static_cast<unsigned>(image.checksum), static_cast<unsigned>(computed));
  return text;
}

std::string UpdatePeChecksum(std::vector<uint8_t>* file) {
  pack::PeImage image;
  const std::string error = pack::ParsePe(*file, &image);
  if (!error.empty()) return error;
  // Since the old field value is not summed, the new one can be stored in place and
  // VerifyPeChecksum will then compute the same number.
  pack::Put32(file, image.checksum_offset, ComputePeChecksum(*file, image.checksum_offset));
  return "";
}

std::string ReadImports(const std::vector<uint8_t>& f, const pack::PeImage& img,
                        std::vector<PeImport>* imports) {
  imports->clear();
  // Directory 1 is the import directory. An image without one is no error and yields an empty
  // list.
  if (img.directories.size() < 2 || img.directories[1].virtual_address == 0) return "";
  size_t desc = 0;
  if (!pack::RvaToOffset(img, img.directories[1].virtual_address, &desc))
    return "import directory outside the sections";
  // Descriptors are 20 bytes long, with the lookup table at 0, the name at 12 and the address
  // table at 16. The all-zero terminator must be among the first 256, so at most 255 DLLs are
  // accepted.
  for (int n = 0; n < 256; ++n, desc += 20) {
    uint32_t lookup = 0, name_rva = 0, thunk = 0;
    if (!pack::Get32(f, desc, &lookup) || !pack::Get32(f, desc + 12, &name_rva) ||
        !pack::Get32(f, desc + 16, &thunk)) {
      return "truncated import directory";
    }
    if (lookup == 0 && name_rva == 0 && thunk == 0) return "";
    PeImport imp;
    size_t off = 0;
    if (!pack::RvaToOffset(img, name_rva, &off) || !pack::ReadPeString(f, off, &imp.dll))
      return "bad import name";
    size_t table = 0;
    // Some images have no separate lookup table; the address table then lists the same entries in
    // the file.
    if (!pack::RvaToOffset(img, lookup ? lookup : thunk, &table)) return "bad import lookup table";
    for (int k = 0; k < 65536; ++k, table += 4) {
      uint32_t entry = 0;
      if (!pack::Get32(f, table, &entry)) return "truncated import lookup table";
      if (entry == 0) break;
      // The top bit marks an import by ordinal, kept in the low 16 bits: 0x80000011 becomes "#17".
      if (entry & 0x80000000u) {
        imp.functions.push_back("#" + std::to_string(entry & 0xFFFF));
        continue;
      }
      std::string fn;
      // A named entry starts with a 16-bit hint, so the name itself begins two bytes on.
      if (!pack::RvaToOffset(img, entry, &off) || !pack::ReadPeString(f, off + 2, &fn))
        return "bad import entry";
      imp.functions.push_back(fn);
    }
    imports->push_back(imp);
  }
  // Reached only when 256 descriptors went by without a terminator; *imports then still holds
  // those read so far.
  return "too many import descriptors";
}

const pack::PeResource* FindPeResource(const std::vector<pack::PeResource>& resources,
                                       uint32_t type, uint32_t id, uint32_t language) {
  for (const pack::PeResource& r : resources) {
    // Types and names can be strings instead of numbers, so is_name is tested before the id is
    // compared. The result points into resources and lasts only as long as that vector is left
    // unchanged.
    if (!r.type.is_name && r.type.id == type && !r.name.is_name && r.name.id == id &&
        r.language == language) {
      return &r;
    }
  }
  return nullptr;
}

}  // namespace qmbtest

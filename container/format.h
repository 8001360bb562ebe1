// The container format: the byte layout of a container (77-byte prefix, then one raw LZMA stream)
// and of an entry header, the constants of the format and the little-endian field readers and
// writers. The one place where these layouts and values are fixed; the reader (container/) and the
// writer (pack/) both take them from here. Needs nothing but <stdint.h>, so that ordinary C++
// tools include it as well as the freestanding core.
//
// A container, offsets from its first byte:
//     0   64  ContainerHeader
//    64    8  CheckBlock
//    72    5  LZMA properties: (pb * 5 + lp) * 9 + lc, then the dictionary size (32-bit)
//    77   ..  raw LZMA stream (no header, no size), ended by the end-of-stream marker
// Decoded, the stream is the entry stream: entries back to back, each an EntryHeader and then
// exactly DataSize bytes of data, with no gap, count or closing record.
//
// The structures mirror the layout byte for byte and hold byte arrays only: fields that come from
// a file are read through ReadLe32/ReadLe64, never through a cast.
#pragma once
#include <stddef.h>
#include <stdint.h>

// ---- constants ---------------------------------------------------------------------------------
constexpr uint32_t CONTAINER_MAGIC = 0x3361706Bu;           // "kpa3"
constexpr uint32_t CONTAINER_FORMAT_VERSION = 0x00090039u;  // the only version accepted
constexpr uint32_t CONTAINER_FLAG_ENCRYPTED = 0x00000001u;  // bit 0 of Flags
constexpr uint32_t ENTRY_MAGIC = 0x3365706Bu;               // "kpe3"

// The two CheckBlock words of every container give this value by exclusive-or. It is a fixed part
// of the format, the same in every reader and writer; this is its only definition.
constexpr uint32_t CHECK_BLOCK_CONSTANT = 0x5E3A91C7u;

constexpr uint32_t CONTAINER_HEADER_SIZE = 64;
constexpr uint32_t CHECK_BLOCK_SIZE = 8;
constexpr uint32_t CONTAINER_PROPERTIES_SIZE = 5;
constexpr uint32_t CONTAINER_STREAM_OFFSET = 77;  // 64 + 8 + 5
constexpr uint32_t ENTRY_HEADER_SIZE = 64;
constexpr uint32_t CONTAINER_MAX_PROPERTIES_BYTE = 224;  // (4 * 5 + 4) * 9 + 8

// The id of the setup engine library in the engine container: low word 0xFFFF000F, high word
// 0xFFFFFFFF. Ids of this pattern have the high word 0xFFFFFFFF and a low word of 0xFFFF0000 plus
// a small number.
constexpr uint64_t ENGINE_ENTRY_ID = 0xFFFFFFFFFFFF000Full;
constexpr uint32_t ENGINE_ENTRY_ID_LOW = 0xFFFF000Fu;
constexpr uint32_t ENGINE_ENTRY_ID_HIGH = 0xFFFFFFFFu;
static_assert(ENGINE_ENTRY_ID == ((uint64_t{ENGINE_ENTRY_ID_HIGH} << 32) | ENGINE_ENTRY_ID_LOW),
              "the two words of ENGINE_ENTRY_ID");

// The setup executable carries the engine container as the raw data of a section named
// STUB_SECTION_NAME and the payload container as that of ARCH_SECTION_NAME (names fill the 8-byte
// field without a terminator). The launcher looks for its section header only within the first
// LAUNCHER_HEADER_BYTES of its own image, the header page that is always mapped: a section table
// that ends beyond it is never read whole.
constexpr char STUB_SECTION_NAME[] = ".qmbstub";
constexpr char ARCH_SECTION_NAME[] = ".qmbarch";
constexpr uint32_t SECTION_NAME_SIZE = 8;
constexpr uint32_t LAUNCHER_HEADER_BYTES = 0x1000;
static_assert(sizeof(STUB_SECTION_NAME) == SECTION_NAME_SIZE + 1, "the name fills its field");
static_assert(sizeof(ARCH_SECTION_NAME) == SECTION_NAME_SIZE + 1, "the name fills its field");

// ---- layouts -----------------------------------------------------------------------------------
struct ContainerHeader {
  uint8_t ContainerStamp[16];  // read by nobody; the writer's choice
  uint8_t Magic[4];            // CONTAINER_MAGIC
  uint8_t FormatVersion[4];    // CONTAINER_FORMAT_VERSION
  uint8_t Flags[4];            // CONTAINER_FLAG_ENCRYPTED; other bits carry no meaning
  uint8_t Reserved1[4];        // zero
  uint8_t ContainerLength[4];  // 77 + length of the compressed stream; never read by the reader
  uint8_t Reserved2[12];       // zero
  uint8_t PackageId[16];       // GUID in the Windows memory layout
};

struct CheckBlock {
  uint8_t First[4];   // free
  uint8_t Second[4];  // First ^ CHECK_BLOCK_CONSTANT (the two may be stored in swapped order)
};

struct EntryHeader {
  uint8_t Magic[4];           // ENTRY_MAGIC
  uint8_t Reserved1[4];       // zero
  uint8_t EntryId[8];         // low 32-bit word first
  uint8_t DataSize[8];        // number of data bytes that follow the header
  uint8_t CreationTime[8];    // FILETIME, low word first
  uint8_t LastWriteTime[8];   // FILETIME, low word first; stamped on the extracted file
  uint8_t Attributes[4];      // Win32 attribute bits of the extracted file
  uint8_t Reserved2[4];       // zero
  uint8_t ProductVersion[8];  // dwProductVersionLS, then dwProductVersionMS
  uint8_t FileVersion[8];     // dwFileVersionLS, then dwFileVersionMS
};

static_assert(sizeof(ContainerHeader) == CONTAINER_HEADER_SIZE, "ContainerHeader is 64 bytes");
static_assert(offsetof(ContainerHeader, Magic) == 16, "ContainerHeader layout");
static_assert(offsetof(ContainerHeader, ContainerLength) == 32, "ContainerHeader layout");
static_assert(offsetof(ContainerHeader, PackageId) == 48, "ContainerHeader layout");
static_assert(sizeof(CheckBlock) == CHECK_BLOCK_SIZE, "CheckBlock is 8 bytes");
static_assert(sizeof(EntryHeader) == ENTRY_HEADER_SIZE, "EntryHeader is 64 bytes");
static_assert(offsetof(EntryHeader, EntryId) == 8, "EntryHeader layout");
static_assert(offsetof(EntryHeader, DataSize) == 16, "EntryHeader layout");
static_assert(offsetof(EntryHeader, LastWriteTime) == 32, "EntryHeader layout");
static_assert(offsetof(EntryHeader, Attributes) == 40, "EntryHeader layout");
static_assert(offsetof(EntryHeader, ProductVersion) == 48, "EntryHeader layout");
static_assert(offsetof(EntryHeader, FileVersion) == 56, "EntryHeader layout");
static_assert(CONTAINER_HEADER_SIZE + CHECK_BLOCK_SIZE + CONTAINER_PROPERTIES_SIZE ==
                  CONTAINER_STREAM_OFFSET,
              "the stream follows the prefix at once");

// ---- little-endian fields ----------------------------------------------------------------------
inline uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t ReadLe64(const uint8_t* p) {
  return static_cast<uint64_t>(ReadLe32(p)) | (static_cast<uint64_t>(ReadLe32(p + 4)) << 32);
}

inline void WriteLe32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline void WriteLe64(uint8_t* p, uint64_t value) {
  WriteLe32(p, static_cast<uint32_t>(value));
  WriteLe32(p + 4, static_cast<uint32_t>(value >> 32));
}

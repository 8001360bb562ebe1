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

// The id of the manifest, the first entry of the payload container: low word 0xFFFF004D (0x4D is
// 'M'), high word 0xFFFFFFFF. Its layout follows below ("manifest"); docs/manifest-format.md
// holds the byte tables.
constexpr uint64_t MANIFEST_ENTRY_ID = 0xFFFFFFFFFFFF004Dull;
constexpr uint32_t MANIFEST_ENTRY_ID_LOW = 0xFFFF004Du;
constexpr uint32_t MANIFEST_ENTRY_ID_HIGH = 0xFFFFFFFFu;
static_assert(MANIFEST_ENTRY_ID ==
                  ((uint64_t{MANIFEST_ENTRY_ID_HIGH} << 32) | MANIFEST_ENTRY_ID_LOW),
              "the two words of MANIFEST_ENTRY_ID");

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

// ---- manifest ----------------------------------------------------------------------------------
// The manifest is the data of the entry MANIFEST_ENTRY_ID, the first entry of a payload
// container: a ManifestHeader, then RecordCount records, each a ManifestRecordHeader and Length
// bytes of body. The records come in this order: one PACKAGE; any TEXT; at most one RUN;
// FolderCount FOLDER (a parent before its children); FileCount FILE (file n describes the n-th
// entry after the manifest); one END, the last bytes of the manifest. A record of a type that a
// reader does not know is skipped when its Flags carry MANIFEST_RECORD_OPTIONAL and refused
// otherwise. A body may be longer than the fields a reader knows (later versions append fields);
// a reader ignores the rest. Paths are UTF-8 with '/' between components, 1..MANIFEST_MAX_PATH
// bytes, and follow the name rules of payload/name.h.
constexpr uint32_t MANIFEST_MAGIC = 0x336D706Bu;  // "kpm3"
constexpr uint32_t MANIFEST_VERSION = 1;          // a reader refuses a greater one
constexpr uint32_t MANIFEST_HEADER_SIZE = 16;
constexpr uint32_t MANIFEST_RECORD_HEADER_SIZE = 8;
constexpr uint32_t MANIFEST_MAX_SIZE = 64u << 20;   // TotalSize, the whole manifest
constexpr uint32_t MANIFEST_MAX_TEXT = 4096;        // bytes of a TEXT record's text
constexpr uint32_t MANIFEST_MAX_PATH = 4096;        // bytes of a path
constexpr uint32_t MANIFEST_MAX_ARGUMENTS = 32767;  // bytes of a RUN record's arguments
constexpr uint32_t MANIFEST_MAX_COMPONENT = 255;    // UTF-16 units of one path component

constexpr uint16_t MANIFEST_RECORD_OPTIONAL = 0x0001;  // bit 0 of a record's Flags

constexpr uint16_t MANIFEST_RECORD_PACKAGE = 1;
constexpr uint16_t MANIFEST_RECORD_TEXT = 2;
constexpr uint16_t MANIFEST_RECORD_RUN = 3;
constexpr uint16_t MANIFEST_RECORD_FOLDER = 4;
constexpr uint16_t MANIFEST_RECORD_FILE = 5;
constexpr uint16_t MANIFEST_RECORD_END = 6;

constexpr uint32_t MANIFEST_TEXT_PRODUCT_NAME = 1;
constexpr uint32_t MANIFEST_TEXT_PRODUCT_VERSION = 2;
constexpr uint32_t MANIFEST_TEXT_INSTALL_DIR = 3;  // may hold %VARIABLES%

constexpr uint32_t MANIFEST_RUN_NO_WAIT = 0x00000001;  // bit 0 of a RUN record's Flags

struct ManifestHeader {
  uint8_t Magic[4];        // MANIFEST_MAGIC
  uint8_t Version[4];      // MANIFEST_VERSION
  uint8_t RecordCount[4];  // records that follow, END included
  uint8_t TotalSize[4];    // the whole manifest in bytes: the entry's DataSize
};

struct ManifestRecordHeader {
  uint8_t Type[2];    // MANIFEST_RECORD_*
  uint8_t Flags[2];   // MANIFEST_RECORD_OPTIONAL; other bits zero
  uint8_t Length[4];  // bytes of body that follow
};

// The fixed fields at the start of each body; the variable part follows them.
struct ManifestPackage {
  uint8_t PackageId[16];  // equal to the container header's PackageId
  uint8_t FileCount[4];
  uint8_t FolderCount[4];
  uint8_t DataBytes[8];  // the sum of the file sizes
};

struct ManifestText {
  uint8_t Key[4];  // MANIFEST_TEXT_*; then the UTF-8 text: the rest of the body, no NUL
};

struct ManifestRun {
  uint8_t Flags[4];          // MANIFEST_RUN_NO_WAIT
  uint8_t ProgramLength[4];  // then the program's path (ProgramLength bytes), then the arguments
};

struct ManifestFolder {
  uint8_t Attributes[4];
  uint8_t Reserved[4];   // zero
  uint8_t LastWrite[8];  // FILETIME, low word first; then the path
};

struct ManifestFile {
  uint8_t EntryId[8];
  uint8_t Size[8];
  uint8_t Attributes[4];
  uint8_t Reserved[4];   // zero
  uint8_t LastWrite[8];  // FILETIME, low word first
  uint8_t Sha256[32];    // of the file's bytes; then the path
};

struct ManifestEnd {
  uint8_t Sha256[32];  // of every manifest byte before this record's header
};

static_assert(sizeof(ManifestHeader) == MANIFEST_HEADER_SIZE, "ManifestHeader is 16 bytes");
static_assert(sizeof(ManifestRecordHeader) == MANIFEST_RECORD_HEADER_SIZE,
              "ManifestRecordHeader is 8 bytes");
static_assert(sizeof(ManifestPackage) == 32, "ManifestPackage is 32 bytes");
static_assert(sizeof(ManifestText) == 4, "ManifestText is 4 bytes");
static_assert(sizeof(ManifestRun) == 8, "ManifestRun is 8 bytes");
static_assert(sizeof(ManifestFolder) == 16, "ManifestFolder is 16 bytes");
static_assert(sizeof(ManifestFile) == 64, "ManifestFile is 64 bytes");
static_assert(offsetof(ManifestFile, Sha256) == 32, "ManifestFile layout");
static_assert(sizeof(ManifestEnd) == 32, "ManifestEnd is 32 bytes");

// ---- little-endian fields ----------------------------------------------------------------------
inline uint16_t ReadLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

inline void WriteLe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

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

// What the parts of the payload library share: the payload's own record and the walk that
// Install builds on. Not part of the library's interface.
#pragma once
#include "container/reader.h"
#include "payload/manifest.h"
#include "payload/payload.h"

constexpr DWORD kTextCount = 5;  // product name, version, install folder, run program, arguments
constexpr DWORD kRunProgramText = 3;

// The decoder's input: the pull, and the payload that counts what it hands out.
struct PayloadSource {
  DecoderSource Base;  // first: the decoder hands the pull this address
  Payload* Owner;
};

// The writer thread of a walk: while the walk's thread decodes the next chunk, it hashes and
// writes the last ones. The two pass chunks through a ring of slots with two semaphores (Free:
// slots the decoder may fill; Filled: slots the writer is to take); Done counts the files the
// writer has finished. Made at the first file written or checked; without it (the system would
// not give a thread) the walk's thread does all the work itself.
// A slot holds several chunks: under Wine every semaphore call is a round trip to its server, and
// fewer, larger hand-overs keep their cost out of the install's time.
constexpr DWORD kWriterSlots = 4;
constexpr DWORD kWriterSlotSize = 4 * READER_BUFFER_SIZE;
struct PayloadWriter {
  HANDLE Thread, Free, Filled, Done;
  BYTE* Slots[kWriterSlots];  // kWriterSlotSize bytes each
  DWORD Sizes[kWriterSlots];  // bytes in the slot, or one of the marks of payload.cpp
  DWORD Head;                 // the next slot the decoder fills (the walk's thread only)
  DWORD Tail;                 // the next slot the writer takes (the writer only)
  // The file in hand: set before its first chunk is handed over, read back after Done.
  HANDLE Out;  // INVALID_HANDLE_VALUE: hash only
  BOOL Check;
  PayloadSha256 Sha;
  DWORD Error;  // the writer's first failure in this file (read and written atomically)
};

struct Payload {
  ContainerReader* Reader;
  PayloadSource Source;
  PayloadInfo Info;
  WCHAR* Texts[kTextCount];  // from MemAlloc; null when absent
  BYTE* Manifest;            // the manifest's bytes, null without one
  DWORD ManifestSize;
  ManifestInfo Facts;
  EntryHeader Pending;  // without a manifest: the first entry's header, read at open
  BOOL HasPending, AtEnd;
  BYTE* Chunk;  // READER_BUFFER_SIZE bytes of decoded data
  WCHAR* Path;  // the current item's path, PathUnits units
  DWORD PathUnits;
  DWORD Pulled;     // input bytes handed to the decoder
  DWORD PullError;  // the last failing refill's error
  DWORD Reported;   // the last `consumed` reported
  BOOL Walked;
  PayloadWriter* Writer;  // null until made, or when it could not be
  BOOL WriterTried;
  LONG Cancel;  // set by PayloadCancel, read before each chunk
};

// The walk of PayloadWalk (verify: check every digest, whatever the action).
DWORD PayloadWalkAll(Payload* payload, const PayloadCallbacks* walk, bool verify);

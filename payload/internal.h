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
  LONG Cancel;  // set by PayloadCancel, read before each chunk
};

// The walk of PayloadWalk (verify: check every digest, whatever the action).
DWORD PayloadWalkAll(Payload* payload, const PayloadCallbacks* walk, bool verify);

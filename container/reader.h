// The container reader: a context over one container at some offset of a file, the buffered input
// over that file (FileBuffer, also used for the output file of an extraction), and the feed that
// hands the input to the LZMA decoder, a wrapper of liblzma's raw LZMA1 decoder. Together they
// turn the container into a forward-only stream of decoded bytes; extract.h walks its entries.
//
// Every operation returns a Win32 error number, 0 for success, and passes the number of a failing
// step on unchanged. One context serves one thread.
//
// Calling order: ReaderCreate, ReaderOpen, any number of DecoderRead calls (through the entry
// operations of extract.h) with a DecoderSource over the context, ReaderDestroy (which closes).
// The reader never seeks inside the container and never returns to an earlier byte.
//
// Choices of this reader:
//   - a 65536-byte block, the decoder state or its dictionary that cannot be allocated gives
//     ERROR_NOT_ENOUGH_MEMORY (8); no byte is ever stored through a block that was not obtained;
//   - properties that the properties rule accepts but liblzma does not (lc + lp > 4, which
//     includes 224: lc 8, lp 4, pb 4) give ERROR_DLL_INIT_FAILED (1114), like a first byte of 225
//     and more;
//   - ReaderCreate puts INVALID_HANDLE_VALUE into the File of the fresh context's InputBuffer, so
//     closing or destroying a context that was never opened closes nothing.
#pragma once
#include <lzma.h>

#include "base/base.h"
#include "container/format.h"

constexpr DWORD READER_BUFFER_SIZE = 65536;

// One open file bound to one zero-filled heap block of READER_BUFFER_SIZE bytes.
// Invariant: Base <= Cursor <= End <= Limit. Input: Cursor is the first byte not yet handed out,
// End the end of the bytes read. Output: Cursor is the first byte not yet written, End the end of
// the bytes to write.
struct FileBuffer {
  HANDLE File;  // INVALID_HANDLE_VALUE when none is open
  BYTE* Base;   // the block, from MemAlloc; null when none is held
  BYTE* Cursor;
  BYTE* End;
  BYTE* Limit;  // Base + READER_BUFFER_SIZE
};

enum DecoderPhase : DWORD {
  DECODER_NEEDS_INIT = 0,  // no byte of the stream consumed yet
  DECODER_RUNNING = 1,
  DECODER_FINISHED = 2,  // end marker decoded: every later read produces 0 bytes
};

// The LZMA decoder of one open container. It persists across all decode calls, since all entries
// of a container are one solid stream. Owned by the context (ContainerReader::Decoder).
struct DecoderState {
  DWORD Lc, Lp, Pb;      // from the properties byte
  DWORD DictionarySize;  // as stored, 0 read as 1
  DWORD Phase;           // a DecoderPhase
  DWORD Failure;         // a decode failure met beyond the bytes already handed out, reported by
                         // the next DecoderRead call (0 when there is none)
  // liblzma's decoder: its working state, its dictionary (set up at its full size when the
  // container is opened), and in next_in/avail_in the input block last handed over by the pull,
  // which the decoder reads in place and keeps from one call to the next.
  lzma_stream Stream;
};

struct ContainerReader {
  ContainerHeader Header;  // the first 64 bytes of the container as read by ReaderOpen
  FileBuffer InputBuffer;  // over the container file
  DecoderState* Decoder;   // null until ReaderOpen reaches the properties; freed by ReaderClose
};

// The input of a decode call: the pull operation and the context whose InputBuffer it drains. The
// decoder calls Pull with the source itself, so a source may be embedded at the start of a larger
// record that a different pull operation reads.
struct DecoderSource {
  // Hands out the next input block: 0 with *block/*size set to a non-empty block that stays valid
  // until the next call, or non-zero when no input byte can be had.
  DWORD (*Pull)(DecoderSource* source, const BYTE** block, DWORD* size);
  ContainerReader* Reader;
};

// ---- context -----------------------------------------------------------------------------------

// A new zero-filled context whose InputBuffer holds INVALID_HANDLE_VALUE and no block; null when
// the heap refuses. The caller releases it with ReaderDestroy.
ContainerReader* ReaderCreate();

// Opens the container at `offset` of the file `path` (read access, shared for reading, sequential
// scan), seeks there (an offset of 0 makes no seek; the offset is a signed 32-bit distance, so only
// offsets below 2 GiB are reached), reads and checks the header, the CheckBlock and the properties
// and sets up the decoder with its whole dictionary. Expects a context with no open file (fresh or
// closed). Results:
//   0      open; the next input byte is the first byte of the LZMA stream (container offset 77);
//   87     ERROR_INVALID_PARAMETER: null reader or null path (nothing acquired or released);
//   the error of CreateFileW, SetFilePointer (seek failed or landed elsewhere) or ReadFile (a
//          refill that delivered nothing);
//   38     ERROR_HANDLE_EOF: the file ends within the first 77 bytes of the container (also:
//          offset past the end);
//   13     ERROR_INVALID_DATA: wrong Magic or FormatVersion; CheckBlock mismatch with
//          CONTAINER_FLAG_ENCRYPTED clear;
//   6001   ERROR_DECRYPTION_FAILED: CheckBlock mismatch with CONTAINER_FLAG_ENCRYPTED set;
//   1114   ERROR_DLL_INIT_FAILED: properties refused by the rule or by liblzma;
//   8      ERROR_NOT_ENOUGH_MEMORY: the input block, the decoder state or its dictionary cannot be
//          allocated.
// On every failure but 87 the context is closed again (file, block and decoder released) and stays
// for ReaderDestroy.
DWORD ReaderOpen(ContainerReader* reader, LPCWSTR path, DWORD offset);

// Releases the decoder (dictionary included) and the InputBuffer (file and block). Safe on a fresh
// or already closed context. Returns 87 (ERROR_INVALID_PARAMETER) for a null reader, else 0.
// Header keeps its bytes.
DWORD ReaderClose(ContainerReader* reader);

// ReaderClose, then frees the context. Returns 87 (ERROR_INVALID_PARAMETER) for a null reader,
// else 0.
DWORD ReaderDestroy(ContainerReader* reader);

// ---- input -------------------------------------------------------------------------------------

// Refills the block from the file: sets Cursor and End to Base (pending bytes are lost, so call it
// only when Cursor == End), then reads until the block is full or the file ends. Returns 0 when the
// block is full or at least one byte came; 87 (ERROR_INVALID_PARAMETER) for a null buffer or one
// without a block (nothing read, nothing changed); 38 (ERROR_HANDLE_EOF) when the file ended before
// any byte; the ReadFile error when a read failed (the bytes read before the failure stay between
// Base and End).
DWORD InputFill(FileBuffer* buffer);

// Copies `count` bytes from the buffer to `destination`, refilling as needed. Returns 0; 87
// (ERROR_INVALID_PARAMETER) when the buffer or `destination` is null; else the result of the
// refill that left it short (38, ERROR_HANDLE_EOF, or a ReadFile error). A count of 0 returns 0 and
// reads nothing.
DWORD InputRead(FileBuffer* buffer, DWORD count, void* destination);

// Gives `buffer` a new zero-filled block of READER_BUFFER_SIZE bytes: Base, Cursor and End at its
// start, Limit at its end; File is not touched. Returns 0, or ERROR_NOT_ENOUGH_MEMORY (8) when the
// heap refuses, with Base null.
DWORD FileBufferAllocate(FileBuffer* buffer);

// Closes the file (if one is open) and sets File to INVALID_HANDLE_VALUE, frees the block, and
// sets the four pointers to null. Always returns 0.
DWORD FileBufferRelease(FileBuffer* buffer);

// The pull operation over a context's InputBuffer: refills when the buffer is empty (the result of
// the refill is not consulted) and hands out the whole pending stretch at once, which then counts
// as consumed. Returns 0 with a non-empty block, 1 when no input byte can be had (end of file or
// read error alike).
DWORD DecoderPull(DecoderSource* source, const BYTE** block, DWORD* size);

// ---- decoder -----------------------------------------------------------------------------------

// The properties rule over the properties bytes: refused when `size` < 5 or the first byte is 225
// or more; otherwise pb = byte / 45, lp = (byte % 45) / 9, lc = byte % 9 and DictionarySize = bytes
// 1..4 little-endian, 0 taken as 1. Decodes into locals and stores Lc, Lp, Pb and DictionarySize
// into `state` only on acceptance. Returns 0, or 1114 (ERROR_DLL_INIT_FAILED) on refusal (87,
// ERROR_INVALID_PARAMETER, for null arguments).
DWORD DecodeProperties(DecoderState* state, const BYTE* properties, DWORD size);

// Decodes up to `count` bytes into `destination` and stores the number produced in `*produced`.
// It stops at `count` bytes or at the end marker: 0 with *produced < count means the end marker
// came in this call; once it has come (phase DECODER_FINISHED) every call returns 0 with 0 bytes.
// Each call resumes exactly where the previous one stopped, so how the output is cut into calls
// never changes the bytes produced, nor where a failure shows: liblzma decodes one symbol beyond
// the output it was asked for, and a corrupt symbol met there fails the next call, not this one.
// The end marker met there finishes the phase in this call. Input comes from `source` only when the
// decoder has used every byte of the block it holds; the block is read in place. Non-zero results
// (*produced then carries no meaning): the pull's own non-zero result; 1 when a pull reports
// success with an empty block; 13 (ERROR_INVALID_DATA) for corrupt data; 8
// (ERROR_NOT_ENOUGH_MEMORY) when liblzma runs out of memory; 87 (ERROR_INVALID_PARAMETER) for null
// arguments.
DWORD DecoderRead(DecoderState* state, DecoderSource* source, BYTE* destination, DWORD count,
                  DWORD* produced);

// Entry search and extraction over an open container reader, and ExtractEngine, the one call
// the launch sequence makes. Every function returns a Win32 error number, 0 for success.
//
// The stream of an open reader stands either at an entry header (after ReaderOpen, and after each
// completed skip or extraction) or at an entry's data (after ReaderReadEntryHeader). It moves
// forward only. After a failure in the middle of an entry its position is undefined and the reader
// is fit only for ReaderClose and ReaderDestroy.
//
// Choices of this system:
//   - the 65536-byte block of a skip or an extraction that cannot be allocated gives
//     ERROR_NOT_ENOUGH_MEMORY (8);
//   - the output file is never written through whatever already stands at its path. The launcher
//     runs elevated, and the temporary directory of the output is writable by less privileged
//     processes of the same user, which could plant a hard or symbolic link there and so redirect
//     a truncating write onto any file. An existing file (or link) at the output path therefore has
//     its read-only and system bits cleared (ClearReadOnlyAndSystem: not for a file with further
//     names, whose attributes belong to the file a planted hard link names) and is deleted, and the
//     output is created with CREATE_NEW; a link is removed, never followed. When the old file
//     cannot be removed, CreateFileW's ERROR_FILE_EXISTS (80) is the result.
#pragma once
#include "base/base.h"
#include "container/reader.h"

// Fills `header` with the next entry header of the stream (all 64 bytes zeroed first). Results:
// 0 (the stream now stands at the entry's data); 87 (ERROR_INVALID_PARAMETER) for a null reader or
// header; 30 (ERROR_READ_FAULT) when the decode fails or the end marker comes before 64 bytes; 13
// (ERROR_INVALID_DATA) when the header's Magic is not ENTRY_MAGIC.
DWORD ReaderReadEntryHeader(ContainerReader* reader, EntryHeader* header);

// Reads entry headers one after the other and skips the data of each entry whose id differs in
// either word from (`id_low`, `id_high`), until the first match. Returns 0 with `header` holding
// the found entry's header and the stream at its first data byte; 87 (ERROR_INVALID_PARAMETER) for
// a null reader; otherwise the failure of ReaderReadEntryHeader or ReaderSkipEntry. An absent id
// ends with 30 (ERROR_READ_FAULT), when the header read at the end marker comes up short. There is
// no limit on the entries passed over.
DWORD ReaderFindEntry(ContainerReader* reader, EntryHeader* header, DWORD id_low, DWORD id_high);

// Decodes and throws away the DataSize bytes of the entry whose header was just read, in chunks
// of at most 65536 bytes through a block of its own; no output I/O. Results: 0 (the stream stands
// at the next header); 87 (ERROR_INVALID_PARAMETER) for a null reader or header; 8
// (ERROR_NOT_ENOUGH_MEMORY) when the block cannot be allocated; 30 (ERROR_READ_FAULT) when the
// decode fails; 38 (ERROR_HANDLE_EOF) when the end marker comes inside the data.
DWORD ReaderSkipEntry(ContainerReader* reader, const EntryHeader* header);

// Writes the DataSize bytes of the entry whose header was just read to a new file at
// `output_path`: one 65536-byte block, decoded into and written out chunk by chunk. On success the
// file is closed, carries the header's LastWriteTime as its last-write time (creation and access
// times are left to the file system) and then, after closing, the header's Attributes; the stream
// stands at the next header. Results: 0; 87 (ERROR_INVALID_PARAMETER) for a null reader, header or
// path; 8 (ERROR_NOT_ENOUGH_MEMORY) when the block cannot be allocated; the error of CreateFileW
// (80, ERROR_FILE_EXISTS, when an old file at the path could not be removed); 30
// (ERROR_READ_FAULT) when the decode fails; 38 (ERROR_HANDLE_EOF) when the end marker comes inside
// the data; the error of WriteFile; 39 (ERROR_HANDLE_DISK_FULL) when WriteFile writes 0 bytes. A
// failure after the file was created leaves it closed and on disk with the bytes written so far,
// without the entry's time and attributes. `created`, when not null, tells whether this call
// created the file now at `output_path` (its CREATE_NEW succeeded), whatever the result: only then
// is that file this call's own.
DWORD ReaderExtractEntry(ContainerReader* reader, const EntryHeader* header, LPCWSTR output_path,
                         BOOL* created = nullptr);

// Reads the file at `path` once, in blocks of READER_BUFFER_SIZE bytes, and compares the PE image
// checksum of its bytes with the CheckSum field of its optional header. The container carries no
// checksum of its data, and a damaged stream decodes to wrong bytes: an engine whose code was
// damaged so must not be loaded, since running it could do anything. Results: 0 when the file is
// no PE image, its CheckSum field is 0 (the image carries no checksum), or the checksum holds; 13
// (ERROR_INVALID_DATA) when it differs; 87 (ERROR_INVALID_PARAMETER) for a null path; 8
// (ERROR_NOT_ENOUGH_MEMORY) when the block cannot be allocated; the error of CreateFileW or
// ReadFile. The file is opened for reading, shared for reading only, and closed again.
DWORD CheckImageChecksum(LPCWSTR path);

// Creates a reader, opens the container at `offset` of `container_path`, finds the first entry
// whose id is (`id_low`, `id_high`), writes its data to `output_path`, destroys the reader and
// checks the written image's checksum (CheckImageChecksum). Returns 0 when the file is complete
// and its checksum holds; otherwise the first failing step's error number (8,
// ERROR_NOT_ENOUGH_MEMORY, when no context can be allocated, else that of ReaderOpen,
// ReaderFindEntry, ReaderExtractEntry or CheckImageChecksum), and whatever was created at
// `output_path` stays there for the caller to delete. `created` as for ReaderExtractEntry (FALSE
// when no extraction began).
DWORD ExtractEngine(LPCWSTR container_path, DWORD offset, DWORD id_low, DWORD id_high,
                    LPCWSTR output_path, BOOL* created = nullptr);

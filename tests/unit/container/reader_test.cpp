// The reader context, its input buffer and the decoder feed, in both builds: life cycle, opening
// at offsets, the properties rule, and DecoderRead under every way of cutting input and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "container/extract.h"
#include "container/reader.h"
#include "container_fixture.h"
#include "support/lzma_synth.h"

namespace ctrtest {
namespace {

// A DecoderSource over bytes in memory that hands out at most `step` bytes per pull and checks
// that the decoder asks only once it has used every byte of the block it holds.
struct MemorySource {
  // Must stay the first member: MemoryPull gets a pointer to this base and casts it back to the
  // whole MemorySource.
  DecoderSource base;
  // Null switches off the early-pull check.
  DecoderState* state = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t at = 0;
  size_t step = 1;
  unsigned pulls = 0;
  unsigned early_pulls = 0;  // pulls while the decoder still held input
};

// The memory counterpart of DecoderPull. It returns 0 with a block, or 1 once all bytes are handed
// out, in which case block and size stay as the caller left them and the pull isn't counted.
DWORD MemoryPull(DecoderSource* source, const BYTE** block, DWORD* size) {
  MemorySource* memory = reinterpret_cast<MemorySource*>(source);
  // Checked before the new block is handed out, so avail_in still describes the previous one;
  // anything left there means the decoder asked too soon.
  if (memory->state != nullptr && memory->state->Stream.avail_in != 0) ++memory->early_pulls;
  if (memory->at == memory->size) return 1;
  // With 10 bytes and a step of 3 the pulls give 3, 3, 3 and 1. The end is handled above, so a
  // block is empty only if step is 0.
  const size_t n = std::min(memory->step, memory->size - memory->at);
  *block = memory->data + memory->at;
  *size = static_cast<DWORD>(n);
  // Counts bytes handed out, not bytes decoded; a test that wants the latter must subtract what is
  // left in avail_in.
  memory->at += n;
  ++memory->pulls;
  return 0;
}

// Keeps a pointer into `bytes`, which must therefore outlive the source and stay unresized.
// `offset` must not exceed the size, or the subtraction wraps; the tests pass 77 to start where an
// opened reader's cursor stands.
MemorySource MakeMemorySource(DecoderState* state, const Bytes& bytes, size_t offset, size_t step) {
  MemorySource source;
  source.base.Pull = &MemoryPull;
  source.base.Reader = nullptr;
  source.state = state;
  source.data = bytes.data() + offset;
  source.size = bytes.size() - offset;
  source.step = step;
  return source;
}

class ReaderTest : public ::testing::Test {
 protected:
  // Writes `container` into a file behind `offset` bytes of filler and `trailer` behind it.
  WString Put(const Bytes& container, size_t offset = 0, const Bytes& trailer = {}) {
    Bytes file(offset, 0xA5);
    file.insert(file.end(), container.begin(), container.end());
    file.insert(file.end(), trailer.begin(), trailer.end());
    EXPECT_TRUE(WriteBytes(dir_.File("c.bin"), file));
    // The name is the same on each call, so a second Put in one test replaces the first container.
    return dir_.Wide("c.bin");
  }

  // Opens a reader over `container`; the test owns it.
  ContainerReader* Open(const Bytes& container) {
    ContainerReader* reader = ReaderCreate();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so compiles
    // only in void functions.
    EXPECT_NE(nullptr, reader);
    EXPECT_EQ(0u, ReaderOpen(reader, Put(container).c_str(), 0));
    return reader;
  }

  TempDir dir_;
};

TEST_F(ReaderTest, FreshContextHoldsNothingAndClosesSafely) {
  ContainerReader* reader = ReaderCreate();
  ASSERT_NE(nullptr, reader);
  EXPECT_EQ(INVALID_HANDLE_VALUE, reader->InputBuffer.File);
  EXPECT_EQ(nullptr, reader->InputBuffer.Base);
  EXPECT_EQ(nullptr, reader->Decoder);
  // Closing a context that was never opened succeeds, and so does closing it twice; the context
  // itself lives on until ReaderDestroy.
  EXPECT_EQ(0u, ReaderClose(reader));
  EXPECT_EQ(0u, ReaderClose(reader));
  EXPECT_EQ(INVALID_HANDLE_VALUE, reader->InputBuffer.File);
  EXPECT_EQ(0u, ReaderDestroy(reader));

  // A null context is refused by all three calls, by ReaderOpen even when the path names an
  // existing file.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ReaderClose(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ReaderDestroy(nullptr));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), ReaderOpen(nullptr, Put({}).c_str(), 0));
}

TEST_F(ReaderTest, OpenLeavesTheStreamAtOffset77AndTheDecoderReady) {
  const Bytes container = MakeContainer({{1, TextBytes(100, 1)}});
  ContainerReader* reader = ReaderCreate();
  // The filler in front proves that positions count from the container and not from the file's
  // start. The 70000 bytes behind it give the first refill enough to fill the whole buffer, which
  // the End check below relies on.
  ASSERT_EQ(0u, ReaderOpen(reader, Put(container, 12345, NoiseBytes(70000, 3)).c_str(), 12345));
  EXPECT_EQ(0, std::memcmp(&reader->Header, container.data(), 64));
  const FileBuffer& in = reader->InputBuffer;
  // Opening has used up the 64 bytes kept in Header and 13 more; the compressed stream begins
  // right behind them.
  EXPECT_EQ(77, in.Cursor - in.Base);
  EXPECT_EQ(READER_BUFFER_SIZE,
            static_cast<DWORD>(in.End - in.Base));  // the refill asked for a full block
  EXPECT_EQ(READER_BUFFER_SIZE, static_cast<DWORD>(in.Limit - in.Base));
  EXPECT_EQ(0, std::memcmp(in.Cursor, container.data() + 77, container.size() - 77));
  ASSERT_NE(nullptr, reader->Decoder);
  // Opening only sets the decoder's properties; no DecoderRead has run yet.
  EXPECT_EQ(static_cast<DWORD>(DECODER_NEEDS_INIT), reader->Decoder->Phase);
  EXPECT_EQ(3u, reader->Decoder->Lc);
  EXPECT_EQ(0u, reader->Decoder->Lp);
  EXPECT_EQ(2u, reader->Decoder->Pb);
  EXPECT_EQ(1u << 20, reader->Decoder->DictionarySize);

  // Close must put the fields back to their fresh state, since the same context is opened a second
  // time below.
  EXPECT_EQ(0u, ReaderClose(reader));
  EXPECT_EQ(nullptr, reader->Decoder);
  EXPECT_EQ(nullptr, reader->InputBuffer.Base);
  EXPECT_EQ(INVALID_HANDLE_VALUE, reader->InputBuffer.File);
  // A closed context opens again.
  EXPECT_EQ(0u, ReaderOpen(reader, dir_.Wide("c.bin").c_str(), 12345));
  // Destroyed while still open, without a ReaderClose before it.
  EXPECT_EQ(0u, ReaderDestroy(reader));
}

TEST_F(ReaderTest, OpenFailuresCloseTheContextAgain) {
  const Bytes container = MakeContainer({{1, TextBytes(100, 1)}});
  struct Case {
    const char* name;
    WString path;
    DWORD offset;
    DWORD expected;
  };
  // The container starts at byte 1000, so 1000 is the one offset that would open; the cases below
  // miss it in different ways.
  const WString good = Put(container, 1000);
  // The offset reaches the seek as a signed 32-bit distance. 0x7FFFFFF0 is still positive: seeking
  // past the end is allowed and only the read finds nothing. 0x80000000 turns into -2147483648,
  // which the seek itself refuses. Offset 999 puts one filler byte in front of the header, so
  // everything in it is shifted by one and the data is rejected.
  const Case cases[] = {
      {"null path (an empty path stands for it)", WString(), 0, ERROR_INVALID_PARAMETER},
      {"no such file", dir_.Wide("missing.bin"), 0, ERROR_FILE_NOT_FOUND},
      {"offset at the end", good, static_cast<DWORD>(1000 + container.size()), ERROR_HANDLE_EOF},
      {"offset past the end", good, 0x7FFFFFF0u, ERROR_HANDLE_EOF},
      {"offset 2 GiB: a negative distance", good, 0x80000000u, ERROR_NEGATIVE_SEEK},
      {"offset 0xFFFFFFFF: the distance -1", good, 0xFFFFFFFFu, ERROR_NEGATIVE_SEEK},
      {"offset into the filler", good, 999, ERROR_INVALID_DATA},
  };
  for (const Case& c : cases) {
    ContainerReader* reader = ReaderCreate();
    ASSERT_NE(nullptr, reader);
    // WString can't hold a null pointer, so the empty string in the table is turned into one here.
    LPCWSTR path = c.path.empty() ? nullptr : c.path.c_str();
    EXPECT_EQ(c.expected, ReaderOpen(reader, path, c.offset)) << c.name;
    // Checked before ReaderDestroy, so it is the failed open that has to release the file, the
    // buffer and the decoder.
    EXPECT_EQ(INVALID_HANDLE_VALUE, reader->InputBuffer.File) << c.name;
    EXPECT_EQ(nullptr, reader->InputBuffer.Base) << c.name;
    EXPECT_EQ(nullptr, reader->Decoder) << c.name;
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
}

TEST(DecodeProperties, TheRuleAndItsRefusals) {
  // `expected` is 0 for success; the last four values matter only then.
  struct Case {
    BYTE bytes[5];
    DWORD size;
    DWORD expected;
    DWORD lc, lp, pb, dictionary;
  };
  // The first byte is (pb * 5 + lp) * 9 + lc: 0x5D is 93 = (2 * 5 + 0) * 9 + 3, and 0xE0 is 224 =
  // (4 * 5 + 4) * 9 + 8, with all three at their maximum. The other four are the dictionary size,
  // low byte first, so 00 00 00 04 gives 0x04000000. The last case has acceptable bytes and fails
  // on its length of 4 alone.
  const Case cases[] = {
      {{0x5D, 0x00, 0x00, 0x00, 0x04}, 5, 0, 3, 0, 2, 0x04000000u},
      {{0x00, 0x00, 0x10, 0x00, 0x00}, 5, 0, 0, 0, 0, 0x1000u},
      {{0xE0, 0x01, 0x00, 0x00, 0x00}, 5, 0, 8, 4, 4, 1},  // 224: the highest byte the rule takes
      {{0x5D, 0x00, 0x00, 0x00, 0x00}, 5, 0, 3, 0, 2, 1},  // dictionary 0 is read as 1
      {{0x5D, 0xFF, 0xFF, 0xFF, 0xFF}, 5, 0, 3, 0, 2, 0xFFFFFFFFu},
      {{0xE1, 0x00, 0x00, 0x01, 0x00}, 5, ERROR_DLL_INIT_FAILED, 0, 0, 0, 0},
      {{0xFF, 0x00, 0x00, 0x01, 0x00}, 5, ERROR_DLL_INIT_FAILED, 0, 0, 0, 0},
      {{0x5D, 0x00, 0x00, 0x01, 0x00}, 4, ERROR_DLL_INIT_FAILED, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DecoderState state = {};
    // 77 is none of the values expected in the table, so a field that was written shows up.
    state.Lc = state.Lp = state.Pb = state.DictionarySize = 77;  // refusal leaves these alone
    EXPECT_EQ(c.expected, DecodeProperties(&state, c.bytes, c.size)) << int(c.bytes[0]);
    if (c.expected != 0) {
      EXPECT_EQ(77u, state.Lc);
      EXPECT_EQ(77u, state.Lp);
      EXPECT_EQ(77u, state.Pb);
      EXPECT_EQ(77u, state.DictionarySize);
      continue;
    }
    EXPECT_EQ(c.lc, state.Lc) << int(c.bytes[0]);
    EXPECT_EQ(c.lp, state.Lp) << int(c.bytes[0]);
    EXPECT_EQ(c.pb, state.Pb) << int(c.bytes[0]);
    EXPECT_EQ(c.dictionary, state.DictionarySize) << int(c.bytes[0]);
  }
}

TEST_F(ReaderTest, InputReadAndPullOverTheFileBuffer) {
  const Bytes container = MakeContainer({{1, NoiseBytes(150000, 4)}});  // spans three blocks
  ContainerReader* reader = Open(container);
  FileBuffer* in = &reader->InputBuffer;

  BYTE byte = 0x55;
  // A read of no bytes succeeds and leaves the destination alone.
  EXPECT_EQ(0u, InputRead(in, 0, &byte));
  EXPECT_EQ(0x55, byte);
  // The refused read must not move the cursor either: the pulls below still have to deliver
  // everything from byte 77 on.
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), InputRead(in, 1, nullptr));

  // The pull hands out the whole pending stretch, then one refill per block, then 1 at the end.
  DecoderSource source = {&DecoderPull, reader};
  Bytes seen;
  const BYTE* block = nullptr;
  DWORD size = 0;
  unsigned pulls = 0;
  while (DecoderPull(&source, &block, &size) == 0) {
    ASSERT_GT(size, 0u);
    // The pull counts its block as used at once. The block still lies in the reader's buffer, so
    // it has to be copied before the next pull refills that buffer.
    EXPECT_EQ(in->End, in->Cursor);
    seen.insert(seen.end(), block, block + size);
    ++pulls;
  }
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(0u, size);
  EXPECT_EQ(Bytes(container.begin() + 77, container.end()), seen);
  // Rounded up over the whole container, header included: the first pull gives what the open left
  // of the first block, 77 bytes less than a full one. A container of 2.3 blocks takes 3 pulls.
  EXPECT_EQ((container.size() + READER_BUFFER_SIZE - 1) / READER_BUFFER_SIZE, pulls);
  // The end is lasting, and the two calls report it differently: the pull with a plain 1,
  // InputRead with the error number.
  EXPECT_EQ(1u, DecoderPull(&source, &block, &size));
  EXPECT_EQ(static_cast<DWORD>(ERROR_HANDLE_EOF), InputRead(in, 1, &byte));
  EXPECT_EQ(0u, ReaderDestroy(reader));
}

// ---- DecoderRead ------------------------------------------------------------------------------

class DecoderReadTest : public ReaderTest {
 protected:
  // Gives 290000 bytes: 70000 of text, 90000 of noise, then the other 130000 of text. The decoder
  // thus meets well and badly compressible data, and the output is longer than all but the largest
  // request used below.
  void SetUp() override {
    stream_ = TextBytes(200000, 7);
    const Bytes noise = NoiseBytes(90000, 8);
    stream_.insert(stream_.begin() + 70000, noise.begin(), noise.end());
    container_ = MakeContainerFromStream(stream_);
  }
  Bytes stream_;  // what the container decodes to (not entries: the decoder does not care)
  Bytes container_;
};

TEST_F(DecoderReadTest, OutputCutIntoAnyPiecesGivesTheSameBytes) {
  // Of these sizes only 1 divides 290000 evenly, so there the loop ends on an extra call that
  // produces nothing. The others end on a partly filled buffer, and 1 << 20 takes the whole stream
  // in one call.
  for (DWORD piece : {1u, 7u, 64u, 4095u, 65536u, 1u << 20}) {
    ContainerReader* reader = Open(container_);
    DecoderSource source = {&DecoderPull, reader};
    Bytes out;
    Bytes buffer(piece);
    DWORD produced = 0;
    for (;;) {
      ASSERT_EQ(0u, DecoderRead(reader->Decoder, &source, buffer.data(), piece, &produced));
      out.insert(out.end(), buffer.begin(), buffer.begin() + produced);
      // A short count is how the end shows; the return value is 0 there as well.
      if (produced < piece) break;
      // The end marker may come in the call that fills the output, but only after the last byte.
      if (reader->Decoder->Phase == DECODER_FINISHED) {
        ASSERT_EQ(stream_.size(), out.size());
      }
    }
    EXPECT_EQ(stream_, out) << "pieces of " << piece;
    EXPECT_EQ(static_cast<DWORD>(DECODER_FINISHED), reader->Decoder->Phase);
    for (int again = 0; again < 2; ++again) {
      // A value the call has to overwrite, so the 0 below can't be left over from the loop.
      produced = 99;
      EXPECT_EQ(0u, DecoderRead(reader->Decoder, &source, buffer.data(), piece, &produced));
      EXPECT_EQ(0u, produced);
    }
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
}

TEST_F(DecoderReadTest, OneBytePerPullGivesTheSameBytesAndReadsNothingBehindTheEndMarker) {
  Bytes file = container_;
  const Bytes behind = NoiseBytes(1000, 9);  // what follows the container in the file
  file.insert(file.end(), behind.begin(), behind.end());
  for (size_t step : {size_t{1}, size_t{3}, size_t{65536}}) {
    // The reader is opened just for its prepared decoder; the input comes from memory and the
    // reader's own buffer isn't pulled from.
    ContainerReader* reader = Open(container_);
    MemorySource source = MakeMemorySource(reader->Decoder, file, 77, step);
    // The ten spare bytes make the decoder stop at the end marker and not because the output is
    // full.
    Bytes out(stream_.size() + 10);
    DWORD produced = 0;
    ASSERT_EQ(0u, DecoderRead(reader->Decoder, &source.base, out.data(),
                              static_cast<DWORD>(out.size()), &produced));
    out.resize(produced);
    EXPECT_EQ(stream_, out) << "step " << step;
    EXPECT_EQ(0u, source.early_pulls) << "step " << step;
    // In large steps a block also carries bytes from behind the marker. They were handed out but
    // must still be in avail_in, so they are subtracted.
    const size_t consumed = source.at - reader->Decoder->Stream.avail_in;
    EXPECT_EQ(container_.size() - 77, consumed) << "the stream's last byte is the container's";
    EXPECT_EQ(static_cast<DWORD>(DECODER_FINISHED), reader->Decoder->Phase);
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
}

TEST_F(DecoderReadTest, ARequestThatEndsAtTheLastByteLeavesNothingForTheNext) {
  for (size_t step : {size_t{1}, size_t{65536}}) {
    ContainerReader* reader = Open(container_);
    MemorySource source = MakeMemorySource(reader->Decoder, container_, 77, step);
    Bytes out(stream_.size());
    DWORD produced = 0;
    // Exactly the stream's length in 64 KiB requests: the last one ends at the last data byte.
    size_t at = 0;
    while (at < out.size()) {
      // 290000 bytes make four requests of 65536 and a last one of 27856, with no room to spare
      // that would force the decoder on to the marker.
      const DWORD want = static_cast<DWORD>(std::min<size_t>(65536, out.size() - at));
      ASSERT_EQ(0u, DecoderRead(reader->Decoder, &source.base, out.data() + at, want, &produced));
      ASSERT_EQ(want, produced);
      at += want;
    }
    EXPECT_EQ(stream_, out);
    // Whether the marker came with the last byte or not, the next call produces nothing.
    BYTE header[64];
    // The decoder may still have to read the marker here, so the call needs a working source even
    // though it gives no bytes.
    EXPECT_EQ(0u, DecoderRead(reader->Decoder, &source.base, header, 64, &produced));
    EXPECT_EQ(0u, produced);
    EXPECT_EQ(static_cast<DWORD>(DECODER_FINISHED), reader->Decoder->Phase);
    // Now the decoder is finished for certain, and asking again changes nothing.
    EXPECT_EQ(0u, DecoderRead(reader->Decoder, &source.base, header, 64, &produced));
    EXPECT_EQ(0u, produced);
    EXPECT_EQ(0u, source.early_pulls);
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
}

TEST_F(DecoderReadTest, FailuresOfTheSourceAndOfTheData) {
  BYTE out[256];
  DWORD produced = 0;
  {
    ContainerReader* reader = Open(container_);
    // A code of the source's own, which DecoderRead must pass on unchanged.
    DecoderSource failing = {[](DecoderSource*, const BYTE**, DWORD*) -> DWORD { return 7; },
                             reader};
    EXPECT_EQ(7u, DecoderRead(reader->Decoder, &failing, out, sizeof out, &produced));
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
  {
    ContainerReader* reader = Open(container_);
    // A pull that reports success with an empty block counts as the end of input and gives 1;
    // taken as progress, it would make the decoder ask forever. `none` is static because the
    // pointer is used after the lambda has returned.
    DecoderSource empty = {[](DecoderSource*, const BYTE** block, DWORD* size) -> DWORD {
                             static const BYTE none = 0;
                             *block = &none;
                             *size = 0;
                             return 0;
                           },
                           reader};
    EXPECT_EQ(1u, DecoderRead(reader->Decoder, &empty, out, sizeof out, &produced));
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
  {
    // Input that stops inside the stream.
    ContainerReader* reader = Open(container_);
    // The cut includes the 77 bytes in front of the stream, so 923 compressed bytes remain: nine
    // pulls of 100 and one of 23, then the source returns 1.
    const Bytes cut(container_.begin(), container_.begin() + 1000);
    MemorySource source = MakeMemorySource(reader->Decoder, cut, 77, 100);
    // Room for the full stream, so that the input runs out before the output does.
    Bytes big(stream_.size());
    EXPECT_EQ(1u, DecoderRead(reader->Decoder, &source.base, big.data(),
                              static_cast<DWORD>(big.size()), &produced));
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
  {
    // A match that reaches back past the start of the stream.
    LzmaSynth synth;
    synth.Literals(TextBytes(64, 1));
    // Only 64 bytes exist when this match asks for the one 1000 back.
    synth.Match(1000, 10);
    const Bytes corrupt = Containerize(synth.Finish());
    ContainerReader* reader = Open(corrupt);
    DecoderSource source = {&DecoderPull, reader};
    // The request ends exactly where the good data does, so it succeeds; the bad match comes to
    // light only in the next call.
    EXPECT_EQ(0u, DecoderRead(reader->Decoder, &source, out, 64, &produced));
    EXPECT_EQ(64u, produced);
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_DATA),
              DecoderRead(reader->Decoder, &source, out, 10, &produced));
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
  {
    ContainerReader* reader = Open(container_);
    DecoderSource source = {&DecoderPull, reader};
    // One argument is null at a time, with the others valid, so each check is tested by itself.
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              DecoderRead(nullptr, &source, out, 1, &produced));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              DecoderRead(reader->Decoder, nullptr, out, 1, &produced));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER),
              DecoderRead(reader->Decoder, &source, nullptr, 1, &produced));
    EXPECT_EQ(0u, ReaderDestroy(reader));
  }
}

// The test encoder itself: what it is told to write is what liblzma decodes.
TEST_F(ReaderTest, SynthesizedStreamsDecodeToWhatWasAskedFor) {
  LzmaSynth synth;
  Bytes expected;
  auto literals = [&](const Bytes& bytes) {
    synth.Literals(bytes);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  };
  // Repeats the match on the plain bytes. The size is read anew for each byte, so a match longer
  // than its distance runs into its own output: distance 5 and count 9 give the last five bytes
  // and then the first four of them again.
  auto copy = [&](uint32_t distance, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) expected.push_back(expected[expected.size() - distance]);
  };
  literals(NoiseBytes(5000, 1));
  synth.Match(1, 2);  // slot 0
  copy(1, 2);
  synth.Match(5, 9);  // dist_special
  copy(5, 9);
  synth.Match(4000, 273);  // direct bits and align
  copy(4000, 273);
  literals(TextBytes(300, 2));  // matched literals after the match
  // Far longer than the 273 bytes one LZMA match can cover, so it takes hundreds of them at the
  // same distance.
  synth.Repeat(4099, 100000);
  copy(4099, 100000);
  literals(NoiseBytes(1, 3));
  synth.Repeat(37, 1);
  copy(37, 1);
  synth.Repeat(37, 1);  // now a short rep
  copy(37, 1);
  // One byte more than the longest match, so a single one can't cover it.
  synth.Repeat(37, 274);
  copy(37, 274);
  literals(TextBytes(1000, 4));
  const Bytes container = Containerize(synth.Finish());

  ContainerReader* reader = Open(container);
  DecoderSource source = {&DecoderPull, reader};
  // The extra byte keeps the output from filling up, so the call runs on to the end marker and
  // Phase can be checked.
  Bytes out(expected.size() + 1);
  DWORD produced = 0;
  ASSERT_EQ(0u, DecoderRead(reader->Decoder, &source, out.data(), static_cast<DWORD>(out.size()),
                            &produced));
  out.resize(produced);
  EXPECT_EQ(expected, out);
  EXPECT_EQ(static_cast<DWORD>(DECODER_FINISHED), reader->Decoder->Phase);
  EXPECT_EQ(0u, ReaderDestroy(reader));
}

}  // namespace
}  // namespace ctrtest

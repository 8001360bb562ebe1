// A small raw LZMA1 encoder that writes exactly the symbols it is told: literals, matches, rep0
// matches and the end marker. Tests use it for streams no ordinary encoder makes quickly or at all:
// entries of several GiB of periodic data (liblzma's encoder takes about 12 s per GiB even at its
// fastest preset, this one a second or so per GiB), and matches that reach back past the start of
// the stream. Its output is plain LZMA, decoded by liblzma like any other stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qmbtest {

class LzmaSynth {
 public:
  LzmaSynth(unsigned lc = 3, unsigned lp = 0, unsigned pb = 2);

  void Literal(uint8_t byte);
  void Literals(const uint8_t* data, size_t size);
  void Literals(const std::vector<uint8_t>& data) { Literals(data.data(), data.size()); }

  // A match of `length` (2..273) bytes copied from `distance` (1-based) bytes back. The distance
  // is not checked against what has been written: a distance past the start makes a corrupt
  // stream on purpose.
  void Match(uint32_t distance, uint32_t length);

  // `count` bytes, each a copy of the byte `distance` bytes before it (distance <= 1 MiB and at
  // most what has been written): the stream then holds the last `distance` bytes over and over.
  void Repeat(uint32_t distance, uint64_t count);

  // The end marker and the range coder's flush; returns the stream. The object is spent.
  std::vector<uint8_t> Finish();

  uint64_t position() const { return position_; }  // bytes the stream decodes to so far
  size_t size() const { return out_.size(); }      // bytes of stream so far

 private:
  struct LengthModel {
    uint16_t choice = 1024, choice2 = 1024;
    uint16_t low[16][8], mid[16][8], high[256];
    LengthModel();
  };

  void Bit(uint16_t* prob, unsigned bit);
  void Direct(uint32_t value, unsigned bits);
  void Tree(uint16_t* probs, unsigned bits, uint32_t symbol);
  void ReverseTree(uint16_t* probs, unsigned bits, uint32_t symbol);
  void ShiftLow();
  void Length(LengthModel* model, uint32_t length, unsigned pos_state);
  void MatchSymbol(uint32_t zero_based_distance, uint32_t length);
  void Rep0(uint32_t length);
  uint8_t Back(uint32_t distance) const;  // 1-based
  void Put(uint8_t byte);

  unsigned lc_, lp_, pb_;
  // Range coder.
  uint64_t low_ = 0;
  uint32_t range_ = 0xFFFFFFFFu;
  uint8_t cache_ = 0;
  uint64_t cache_size_ = 1;
  std::vector<uint8_t> out_;
  // Model.
  unsigned state_ = 0;
  uint32_t reps_[4] = {0, 0, 0, 0};
  uint16_t is_match_[12][16], is_rep_[12], is_rep0_[12], is_rep0_long_[12][16];
  uint16_t dist_slot_[4][64], dist_special_[114], dist_align_[16];
  std::vector<uint16_t> literal_;
  LengthModel match_len_, rep_len_;
  // History.
  std::vector<uint8_t> ring_;
  uint64_t position_ = 0;
};

}  // namespace qmbtest

// The symbol-level LZMA1 encoder of the container tests: the published range coder and models,
// with the encoder's choices left to the caller.
#include "support/lzma_synth.h"

#include <algorithm>
#include <cassert>

namespace qmbtest {
namespace {

// Symbol calls break literals, matches and the end marker into binary decisions. Tree, ReverseTree
// and Length pick a probability for each decision, Bit narrows range_ by it and adapts it, and
// ShiftLow moves settled bytes to out_. A decoder repeats the same steps, so state_, reps_, the
// probabilities and position_ have to change here exactly as they change there. Finish comes last,
// since it flushes the coder and moves out_ away.
constexpr uint16_t kProbInit = 1024;
constexpr uint32_t kTop = 1u << 24;
constexpr uint32_t kMatchLenMax = 273;
constexpr size_t kRingSize = 1u << 20;

template <size_t N>
void Init(uint16_t (&probs)[N]) {
  std::fill(probs, probs + N, kProbInit);
}
template <size_t N, size_t M>
void Init(uint16_t (&probs)[N][M]) {
  for (auto& row : probs) Init(row);
}

// The slot holds the position of the highest set bit and the bit below it: 10 is binary 1010, so
// top is 3, the next bit is 0 and the slot is 6.
uint32_t DistSlot(uint32_t dist) {
  if (dist < 4) return dist;
  unsigned top = 31;
  while (!(dist >> top)) --top;
  return 2 * top + ((dist >> (top - 1)) & 1);
}

}  // namespace

LzmaSynth::LengthModel::LengthModel() {
  Init(low);
  Init(mid);
  Init(high);
}

LzmaSynth::LzmaSynth(unsigned lc, unsigned lp, unsigned pb)
    : lc_(lc), lp_(lp), pb_(pb), literal_(size_t{0x300} << (lc + lp), kProbInit), ring_(kRingSize) {
  Init(is_match_);
  Init(is_rep_);
  Init(is_rep0_);
  Init(is_rep0_long_);
  Init(dist_slot_);
  Init(dist_special_);
  Init(dist_align_);
}

void LzmaSynth::ShiftLow() {
  // A top byte of 0xFF with no carry yet could still be changed by a later one, so it is just
  // counted in cache_size_. Once the carry is known, the cached byte and the counted 0xFF bytes go
  // out with it added, turning each 0xFF into 0x00 if it is 1.
  if (static_cast<uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(low_ >> 32);
    uint8_t byte = cache_;
    do {
      out_.push_back(static_cast<uint8_t>(byte + carry));
      byte = 0xFF;
    } while (--cache_size_ != 0);
    cache_ = static_cast<uint8_t>(low_ >> 24);
  }
  ++cache_size_;
  low_ = (low_ & 0x00FFFFFFu) << 8;
}

void LzmaSynth::Bit(uint16_t* prob, unsigned bit) {
  // Probabilities are 11-bit chances of a 0, so a fresh 1024 splits the range in half. The shifts
  // by 5 keep them within 31..2017, which leaves both parts non-empty.
  const uint32_t bound = (range_ >> 11) * *prob;
  if (bit == 0) {
    range_ = bound;
    *prob = static_cast<uint16_t>(*prob + ((2048 - *prob) >> 5));
  } else {
    low_ += bound;
    range_ -= bound;
    *prob = static_cast<uint16_t>(*prob - (*prob >> 5));
  }
  while (range_ < kTop) {
    range_ <<= 8;
    ShiftLow();
  }
}

void LzmaSynth::Direct(uint32_t value, unsigned bits) {
  while (bits-- > 0) {
    range_ >>= 1;
    if ((value >> bits) & 1) low_ += range_;
    while (range_ < kTop) {
      range_ <<= 8;
      ShiftLow();
    }
  }
}

void LzmaSynth::Tree(uint16_t* probs, unsigned bits, uint32_t symbol) {
  uint32_t model = 1;
  while (bits-- > 0) {
    const unsigned bit = (symbol >> bits) & 1;
    Bit(&probs[model], bit);
    model = (model << 1) | bit;
  }
}

void LzmaSynth::ReverseTree(uint16_t* probs, unsigned bits, uint32_t symbol) {
  uint32_t model = 1;
  while (bits-- > 0) {
    const unsigned bit = symbol & 1;
    symbol >>= 1;
    Bit(&probs[model], bit);
    model = (model << 1) | bit;
  }
}

uint8_t LzmaSynth::Back(uint32_t distance) const {
  // Nothing written yet reads as zero, which also gives the first literal its previous byte.
  if (distance > position_) return 0;
  return ring_[(position_ - distance) & (kRingSize - 1)];
}

void LzmaSynth::Put(uint8_t byte) {
  ring_[position_ & (kRingSize - 1)] = byte;
  ++position_;
}

void LzmaSynth::Literal(uint8_t byte) {
  const unsigned pos_state = static_cast<unsigned>(position_) & ((1u << pb_) - 1);
  Bit(&is_match_[state_][pos_state], 0);
  const uint32_t context = ((static_cast<uint32_t>(position_) & ((1u << lp_) - 1)) << lc_) +
                           (static_cast<uint32_t>(Back(1)) >> (8 - lc_));
  uint16_t* probs = &literal_[size_t{0x300} * context];
  if (state_ < 7) {
    Tree(probs, 8, byte);
  } else {
    // After a match, the byte at rep0 helps choose the model. offset stays 0x100 while the coded
    // bits agree with that byte and drops to 0 at the first difference, after which the index is
    // that of a plain tree. The marker bit in symbol reaches 0x10000 after eight rounds.
    uint32_t match_byte = Back(reps_[0] + 1);
    uint32_t symbol = byte + 0x100u;
    uint32_t offset = 0x100;
    do {
      match_byte <<= 1;
      const uint32_t match_bit = match_byte & offset;
      Bit(&probs[offset + match_bit + (symbol >> 8)], (symbol >> 7) & 1);
      symbol <<= 1;
      offset &= ~(match_byte ^ symbol);
    } while (symbol < 0x10000u);
  }
  // States below 7 follow a literal. After a match in state 7, literals lead through 4 and 1 back
  // to 0.
  state_ = state_ < 4 ? 0 : state_ < 10 ? state_ - 3 : state_ - 6;
  Put(byte);
}

void LzmaSynth::Literals(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) Literal(data[i]);
}

void LzmaSynth::Length(LengthModel* model, uint32_t length, unsigned pos_state) {
  // Lengths 2..9 go to low, 10..17 to mid and 18..273 to high, so 273 becomes 255, the last value
  // of its 8-bit tree.
  length -= 2;
  if (length < 8) {
    Bit(&model->choice, 0);
    Tree(model->low[pos_state], 3, length);
    return;
  }
  Bit(&model->choice, 1);
  length -= 8;
  if (length < 8) {
    Bit(&model->choice2, 0);
    Tree(model->mid[pos_state], 3, length);
    return;
  }
  Bit(&model->choice2, 1);
  Tree(model->high, 8, length - 8);
}

void LzmaSynth::MatchSymbol(uint32_t dist, uint32_t length) {
  const unsigned pos_state = static_cast<unsigned>(position_) & ((1u << pb_) - 1);
  Bit(&is_match_[state_][pos_state], 1);
  Bit(&is_rep_[state_], 0);
  state_ = state_ < 7 ? 7 : 10;
  Length(&match_len_, length, pos_state);
  const uint32_t slot = DistSlot(dist);
  Tree(dist_slot_[std::min<uint32_t>(length - 2, 3)], 6, slot);
  if (slot >= 4) {
    // For dist 10 the slot is 6, footer_bits 2 and base 8, leaving 2 to be coded in two bits.
    const unsigned footer_bits = (slot >> 1) - 1;
    const uint32_t base = (2 | (slot & 1)) << footer_bits;
    const uint32_t reduced = dist - base;
    if (slot < 14) {
      ReverseTree(dist_special_ + base - slot - 1, footer_bits, reduced);
    } else {
      // Far distances send their upper footer bits unmodelled; the low four still go through an
      // adaptive tree.
      Direct(reduced >> 4, footer_bits - 4);
      ReverseTree(dist_align_, 4, reduced & 15);
    }
  }
  reps_[3] = reps_[2];
  reps_[2] = reps_[1];
  reps_[1] = reps_[0];
  reps_[0] = dist;
}

void LzmaSynth::Rep0(uint32_t length) {
  const unsigned pos_state = static_cast<unsigned>(position_) & ((1u << pb_) - 1);
  Bit(&is_match_[state_][pos_state], 1);
  Bit(&is_rep_[state_], 1);
  Bit(&is_rep0_[state_], 0);
  // A short rep carries no length, because Length starts at 2. As with MatchSymbol, moving
  // position_ is left to the caller.
  Bit(&is_rep0_long_[state_][pos_state], length != 1);
  if (length == 1) {
    state_ = state_ < 7 ? 9 : 11;
  } else {
    Length(&rep_len_, length, pos_state);
    state_ = state_ < 7 ? 8 : 11;
  }
}

void LzmaSynth::Match(uint32_t distance, uint32_t length) {
  assert(distance >= 1 && length >= 2 && length <= kMatchLenMax);
  MatchSymbol(distance - 1, length);
  // Copying byte by byte lets a match overlap itself: distance 1 and length 5 repeat the last byte
  // five times.
  for (uint32_t i = 0; i < length; ++i) Put(Back(distance));
}

void LzmaSynth::Repeat(uint32_t distance, uint64_t count) {
  assert(distance >= 1 && distance <= kRingSize && distance <= position_);
  if (count == 0) return;
  std::vector<uint8_t> period(distance);
  for (uint32_t i = 0; i < distance; ++i) period[i] = Back(distance - i);
  const uint64_t start = position_;

  // The symbols: a match (or rep0 when the distance is already rep0), then rep0 matches of the
  // longest length; a single byte left over is a short rep. The history is brought up to date
  // once at the end, from the period.
  uint64_t left = count;
  bool first = reps_[0] != distance - 1;
  while (left > 0) {
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(left, kMatchLenMax));
    if (first && length >= 2) {
      MatchSymbol(distance - 1, length);
      first = false;
    } else if (first) {
      // Reached just when count is 1. Literal advances position_ itself, hence the continue.
      Literal(period[0]);  // a single byte at a new distance: a literal is simplest
      left -= 1;
      continue;
    } else {
      Rep0(length);
    }
    position_ += length;
    left -= length;
  }
  const uint64_t end = position_;
  const uint64_t keep = std::min<uint64_t>(end - start, kRingSize);
  for (uint64_t q = end - keep; q < end; ++q) {
    ring_[q & (kRingSize - 1)] = period[(q - start) % distance];
  }
}

std::vector<uint8_t> LzmaSynth::Finish() {
  const unsigned pos_state = static_cast<unsigned>(position_) & ((1u << pb_) - 1);
  Bit(&is_match_[state_][pos_state], 1);
  Bit(&is_rep_[state_], 0);
  state_ = state_ < 7 ? 7 : 10;
  Length(&match_len_, 2, pos_state);
  // Slot 63 with every footer bit set is distance 0xFFFFFFFF, the end marker; it copies nothing.
  Tree(dist_slot_[0], 6, 63);
  Direct(0x3FFFFFFFu >> 4, 26);
  ReverseTree(dist_align_, 4, 15);
  // Five shifts push out the cached byte and the four bytes of low_.
  for (int i = 0; i < 5; ++i) ShiftLow();
  return std::move(out_);
}

}  // namespace qmbtest

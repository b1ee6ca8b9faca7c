/*
 * Tests KnownRecord, which holds a record and answers whether other bytes equal it. The other
 * bytes come as a plain vector, as a KnownRecord made from them, or as one built from 777-byte
 * pieces through its Builder. Sizes go from empty to 100 bytes to 3,000,000 bytes, and each case
 * flips, drops or appends one byte to show that a single difference anywhere is found. A last test
 * checks that a large record is held in under a quarter of its size and still compares after a
 * move.
 */
#include "zerlo/store/known_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace zerlo::store {
namespace {
namespace ZERLO_TEST_FILE {

// A record of `n` bytes that compresses well but not to nothing.
std::vector<uint8_t> record_of(size_t n) {
  std::vector<uint8_t> out(n);
  // Each byte is some value mod 61 plus 32, so it lies in 32 to 92. The i / 300 term shifts the
  // pattern every 300 bytes, so the data does not repeat exactly.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + i / 300) % 61 + 32);
  return out;
}

struct EqualsCase {
  const char* label;
  size_t size;
  // Changes the record's copy that is compared; none leaves it equal.
  void (*change)(std::vector<uint8_t>&);
  bool equal;
};

TEST(KnownRecordTest, EqualsExactlyTheRecord) {
  const EqualsCase cases[] = {
      {"empty, same", 0, [](std::vector<uint8_t>&) {}, true},
      {"empty against one byte", 0, [](std::vector<uint8_t>& b) { b.push_back(1); }, false},
      {"small, same", 100, [](std::vector<uint8_t>&) {}, true},
      {"small, first byte", 100, [](std::vector<uint8_t>& b) { b[0] ^= 1; }, false},
      {"small, last byte", 100, [](std::vector<uint8_t>& b) { b.back() ^= 0x80; }, false},
      {"small, shorter", 100, [](std::vector<uint8_t>& b) { b.pop_back(); }, false},
      {"small, longer", 100, [](std::vector<uint8_t>& b) { b.push_back(b.back()); }, false},
      {"many pieces, same", 3'000'000, [](std::vector<uint8_t>&) {}, true},
      {"many pieces, middle", 3'000'000, [](std::vector<uint8_t>& b) { b[1'500'001] ^= 4; },
       false},
      {"many pieces, last byte", 3'000'000, [](std::vector<uint8_t>& b) { b.back() ^= 2; },
       false},
      {"many pieces, one byte shorter", 3'000'000, [](std::vector<uint8_t>& b) { b.pop_back(); },
       false},
  };
  for (const EqualsCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<uint8_t> record = record_of(c.size);
    const KnownRecord known(record);
    EXPECT_EQ(known.size(), c.size);
    std::vector<uint8_t> other = record;
    c.change(other);
    EXPECT_EQ(known.equals(other), c.equal);
    // Against a record made from the other bytes, whole or in pieces (compressed otherwise).
    KnownRecord::Builder pieces;
    // Pieces are 777 bytes with a shorter remainder at the end, so piece boundaries fall at odd
    // offsets. An empty record adds no piece.
    for (size_t at = 0; at < other.size(); at += 777) {
      pieces.add(std::span(other).subspan(at, std::min<size_t>(777, other.size() - at)));
    }
    const KnownRecord made = pieces.finish();
    EXPECT_EQ(known.equals(KnownRecord(other)), c.equal);
    EXPECT_EQ(known.equals(made), c.equal);
    EXPECT_EQ(made.equals(known), c.equal);
  }
}

TEST(KnownRecordTest, HoldsLessThanALargeRecord) {
  const std::vector<uint8_t> record = record_of(3'000'000);
  KnownRecord known(record);
  EXPECT_LT(known.held(), record.size() / 4);
  // The moved-to record still compares equal, so the held data moved with it.
  KnownRecord moved = std::move(known);
  EXPECT_TRUE(moved.equals(record));
}

}  // namespace ZERLO_TEST_FILE
}  // namespace
}  // namespace zerlo::store

// The identifiers a client draws for its requests: version 4, variant 0b10, and random everywhere
// else, from a generator that is seeded afresh for each client.
#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tethra/base/uuid.hpp"

namespace {

using tethra::UuidBytes;
using tethra::UuidGenerator;

TEST(UuidGenerator, MarksVersionAndVariantAndVariesEveryOtherBit) {
  auto generator = UuidGenerator::seeded();
  ASSERT_TRUE(generator);
  std::array<std::uint8_t, 16> ones{}, zeros{};
  zeros.fill(0xFF);
  std::set<UuidBytes> seen;
  for (int i = 0; i < 512; ++i) {
    const UuidBytes id = generator->next();
    ASSERT_EQ(id[6] >> 4, 0x4) << i;
    ASSERT_EQ(id[8] >> 6, 0b10) << i;
    seen.insert(id);
    for (std::size_t b = 0; b < id.size(); ++b) {
      ones[b] |= id[b];
      zeros[b] &= id[b];
    }
  }
  EXPECT_EQ(seen.size(), 512u);
  // Over 512 draws each free bit has been both 1 and 0; only the marked ones are fixed.
  for (std::size_t b = 0; b < ones.size(); ++b) {
    SCOPED_TRACE(b);
    const std::uint8_t fixed = b == 6 ? 0xF0 : b == 8 ? 0xC0 : 0x00;
    EXPECT_EQ(ones[b] | fixed, 0xFF);
    EXPECT_EQ(zeros[b] & ~fixed & 0xFF, 0x00);
  }
}

TEST(UuidGenerator, EachGeneratorStartsFromItsOwnSeed) {
  auto first = UuidGenerator::seeded();
  auto second = UuidGenerator::seeded();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->next(), second->next());
  EXPECT_EQ(first->next_text().size(), 36u);
}

}  // namespace

// The block registry: which blocks free_image may hand back, and through which tag.
#include "block_registry.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

int g_tag_a, g_tag_b;

TEST(BlockRegistry, LiveBlockIsFoundOnlyWithItsOwnTag) {
  void* block = malloc(16);
  size_t before = block_registry_size();
  ASSERT_TRUE(block_registry_add(block, &g_tag_a));
  EXPECT_EQ(before + 1, block_registry_size());
  EXPECT_TRUE(block_registry_contains(block, &g_tag_a));
  EXPECT_FALSE(block_registry_contains(block, &g_tag_b));
  EXPECT_FALSE(block_registry_contains(static_cast<char*>(block) + 1, &g_tag_a));
  EXPECT_TRUE(block_registry_remove(block));
  EXPECT_FALSE(block_registry_contains(block, &g_tag_a));
  EXPECT_FALSE(block_registry_remove(block));  // a second hand-back finds nothing
  EXPECT_EQ(before, block_registry_size());
  free(block);
}

TEST(BlockRegistry, NullIsNeverRegistered) {
  EXPECT_FALSE(block_registry_add(NULL, &g_tag_a));
  EXPECT_FALSE(block_registry_contains(NULL, &g_tag_a));
  EXPECT_FALSE(block_registry_remove(NULL));
}

// Many blocks force several rehashes with tombstones in between; every live
// block must still be found and every removed one gone.
TEST(BlockRegistry, SurvivesGrowthAndChurn) {
  const int n = 5000;
  static void* blocks[n];
  size_t before = block_registry_size();
  for (int i = 0; i < n; ++i) {
    blocks[i] = malloc(8);
    ASSERT_TRUE(block_registry_add(blocks[i], &blocks[i]));
  }
  for (int i = 0; i < n; i += 2) ASSERT_TRUE(block_registry_remove(blocks[i]));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(i % 2 == 1, block_registry_contains(blocks[i], &blocks[i]));
  }
  for (int i = 1; i < n; i += 2) ASSERT_TRUE(block_registry_remove(blocks[i]));
  EXPECT_EQ(before, block_registry_size());
  for (int i = 0; i < n; ++i) free(blocks[i]);
}

}  // namespace

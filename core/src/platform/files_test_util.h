// Test helper shared by the platform tests of both systems.
#pragma once

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include "platform/files.h"

namespace velmora::platform {

// Writes `text` through `f`, goes back to its start and reads it back through the same handle: what a
// write test does with a file it made.
inline void expect_read_back(File& f, std::string_view text) {
  ASSERT_TRUE(write_file(f, text));
  ASSERT_TRUE(seek_file(f, 0));
  std::string back(text.size() + 4, '\0');
  auto got = read_file(f, back.data(), back.size());
  ASSERT_TRUE(got);
  ASSERT_EQ(*got, text.size());
  EXPECT_EQ(back.substr(0, *got), text);
}

}  // namespace velmora::platform

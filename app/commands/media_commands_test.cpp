#include <gtest/gtest.h>

#include "session.h"

TEST(MediaCommands, Placeholder) {}

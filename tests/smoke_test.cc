#include <gtest/gtest.h>
#include "kiv.h"
TEST(Smoke, Builds) { EXPECT_EQ(classify_argument("/q"), ArgumentKind::Quiet); }

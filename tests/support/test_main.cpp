// Test programs' entry: death tests re-execute the program, so the simulated computer in the
// child starts from its own fresh state with all of its threads.
#include <gtest/gtest.h>

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}

/*
 * Enters the sandbox while argv still holds GoogleTest's flags, then runs the tests.
 */
#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char **argv)
{
    vt::sandbox_enter(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

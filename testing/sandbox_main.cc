/*
 * Initialises GoogleTest, which strips its own flags from argv, before run_tests gets argv.
 */
#include <gtest/gtest.h>

#include "zarnik_test/run_tests.h"

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	return zarnik_test::run_tests(argv, true);
}

#include <gtest/gtest.h>

#include "zarnik_test/sandbox.h"

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (zarnik_test::enter_sandbox() != 0)
		return 1;
	return RUN_ALL_TESTS();
}

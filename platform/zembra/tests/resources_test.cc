// The execution-unit partition text that zembra_resources_create reads.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "zembra/zembra.h"

namespace {

// The text goes in with its own length, not as a terminated string. The default application name
// matches the "app virtio-net" line that most inputs here carry, so a case fails for its other
// lines and not for the name.
int parse(const std::string &text, zembra_resources **res, const char *app = "virtio-net")
{
	return zembra_resources_create(app, text.data(), text.size(), res);
}

TEST(ZembraResources, UnitsInTheFileOrderAndGroupsCounted)
{
	zembra_resources *res = nullptr;
	// Three eu lines and one eug line count; the comment line, the trailing comment and the blank
	// line add nothing.
	ASSERT_EQ(parse("# partition\napp virtio-net\neu 17\neu 3  # a comment\n\neu 255\neug 1 3 17\n", &res), 0);
	uint32_t n = 0;
	ASSERT_EQ(zembra_resources_get_eus_num(res, &n), 0);
	ASSERT_EQ(n, 3u);
	std::vector<uint32_t> eus(n);
	ASSERT_EQ(zembra_resources_get_eus(res, eus.data(), n), 0);
	// The units come back as 17, 3, 255: in the order of the text, neither sorted nor grouped. 255
	// is the highest number accepted, as 256 is refused below.
	EXPECT_EQ(eus, (std::vector<uint32_t>{17, 3, 255}));
	uint32_t groups = 0;
	ASSERT_EQ(zembra_resources_get_eugs_num(res, &groups), 0);
	EXPECT_EQ(groups, 1u);
	/* A shorter buffer gets the first ones. */
	uint32_t first = 0;
	ASSERT_EQ(zembra_resources_get_eus(res, &first, 1), 0);
	EXPECT_EQ(first, 17u);
	EXPECT_EQ(zembra_resources_destroy(res), 0);
}

struct BadPartition {
	const char *text;
	int err;
};

void PrintTo(const BadPartition &b, std::ostream *os)
{
	*os << testing::PrintToString(std::string(b.text));
}

class ZembraResourcesBad : public testing::TestWithParam<BadPartition> {};

TEST_P(ZembraResourcesBad, IsRefused)
{
	// The pointer starts as a non-null dummy, so the null check below proves that a refused text
	// clears the output.
	zembra_resources *res = reinterpret_cast<zembra_resources *>(1);
	EXPECT_EQ(parse(GetParam().text, &res), GetParam().err) << GetParam().text;
	EXPECT_EQ(res, nullptr);
}

// -ENOENT is for a well-formed text that names another application only; a malformed text gives
// -EINVAL.
INSTANTIATE_TEST_SUITE_P(Cases, ZembraResourcesBad,
			 testing::Values(BadPartition{"app other\neu 1\n", -ENOENT},
					 BadPartition{"eu 1\n", -EINVAL},             /* no application */
					 BadPartition{"app virtio-net\neu 256\n", -EINVAL},
					 BadPartition{"app virtio-net\neu -1\n", -EINVAL},
					 BadPartition{"app virtio-net\neu 1 2\n", -EINVAL},
					 BadPartition{"app virtio-net\neug 1\n", -EINVAL},
					 BadPartition{"app virtio-net\neug 1 x\n", -EINVAL},
					 BadPartition{"app virtio-net\nfoo 1\n", -EINVAL},
					 BadPartition{"app virtio-net\napp virtio-net\n", -EINVAL},
					 BadPartition{"app virtio-net\neu 99999999999\n", -EINVAL}));

TEST(ZembraResources, NullAndEmptyInputs)
{
	zembra_resources *res = nullptr;
	EXPECT_EQ(zembra_resources_create("virtio-net", "", 0, &res), -EINVAL);
	// 6 is the exact length of "app x\n", so the null name is the only thing wrong here, as the
	// null text is on the next line.
	EXPECT_EQ(zembra_resources_create(nullptr, "app x\n", 6, &res), -EINVAL);
	EXPECT_EQ(zembra_resources_create("virtio-net", nullptr, 6, &res), -EINVAL);
	EXPECT_EQ(zembra_resources_get_eus_num(nullptr, nullptr), -EINVAL);
}

} // namespace

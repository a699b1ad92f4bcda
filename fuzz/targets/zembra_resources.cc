// The execution-unit partition file: the input is the file's bytes, read by
// zembra_resources_create() for the application "virtio-net", then listed.
#include <cstdint>
#include <vector>

#include "zembra/zembra.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	zembra_resources *res = nullptr;
	if (zembra_resources_create("virtio-net", data, size, &res) != 0)
		return 0;
	uint32_t n = 0, groups = 0;
	zembra_resources_get_eus_num(res, &n);
	zembra_resources_get_eugs_num(res, &groups);
	std::vector<uint32_t> eus(n);
	zembra_resources_get_eus(res, eus.data(), n);
	zembra_resources_destroy(res);
	return 0;
}

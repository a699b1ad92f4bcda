// The params of the stand-in service's device methods: the input is a
// request's params text, read as "modify" (device and "global dc") and
// "log_level" read them. A device request the reader accepts names its
// device and has work to do; its fields carry only the bits it set.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <cjson/cJSON.h>

#include "service_methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	cJSON *params = cJSON_ParseWithLength(reinterpret_cast<const char *>(data), size);
	if (!params)
		return 0;
	std::string why;
	ondrevia_sim::device_request dev;
	if (ondrevia_sim::parse_device_request(params, &dev, &why) == 0) {
		const bool device_work = dev.mask || dev.aarfs || dev.drop_counter;
		if (device_work && !dev.pf && !dev.vuid)
			abort();
		if (!device_work && !dev.rx_dma_q_num)
			abort();
		if (dev.vf && !dev.pf)
			abort();
	} else if (why.empty()) {
		abort();
	}
	ondrevia_sim::dc_request dc;
	if (ondrevia_sim::parse_dc_request(params, &dc, &why) == 0) {
		if (!dc.enabled && !dc.poll_freq_sec)
			abort();
		if (dc.poll_freq_sec && (*dc.poll_freq_sec < 1 || *dc.poll_freq_sec > 600))
			abort();
	}
	ondrevia_sim::parse_log_level(params, &why);
	cJSON_Delete(params);
	return 0;
}

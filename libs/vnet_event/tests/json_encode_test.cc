/*
 * Pins the memory layout of the event and its settings at compile time, then checks the JSON
 * encoder's output byte for byte. Events from make_event or RandomEvents pass through encode,
 * which copies and frees the encoder's buffer, and are compared with literal bodies or with a
 * reference body built by cJSON. expect_same_as_cjson also runs json_body_write, which fills a
 * caller's buffer, so both ways of encoding must agree. The remaining tests cover size limits,
 * null arguments and the way back through the decoder.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <zarnik/zarnik_config.h>

#include "vnet_event/vnet_event.h"
#include "vnet_event/vnet_event_sub.h"
#include "event_compare.h"
#include "json_reference.h"
#include "vnet_event_internal.h"

namespace {

// The event record and the settings travel between components by layout.
static_assert(offsetof(vnet_event, schema_version) == 0);
static_assert(offsetof(vnet_event, type) == 4);
static_assert(offsetof(vnet_event, timestamp_ns) == 8);
static_assert(offsetof(vnet_event, vuid) == 16);
// The VUID starts at 16 and takes 64 bytes, so pf_index follows at 80 without a gap.
static_assert(offsetof(vnet_event, pf_index) == 80);
static_assert(offsetof(vnet_event, vf_index) == 82);
static_assert(offsetof(vnet_event, lm_state) == 84);
static_assert(offsetof(vnet_event, driver_state) == 88);
static_assert(offsetof(vnet_event, reserved_u32) == 92);
static_assert(offsetof(vnet_event, reserved_str) == 108);
// The 64-bit timestamp makes the record's size a multiple of 8, here 22 * 8.
static_assert(sizeof(vnet_event) == 176);
static_assert(offsetof(vnet_event_cfg, enabled) == 0);
static_assert(offsetof(vnet_event_cfg, broker_url) == 1);
// One byte for enabled and 256 for broker_url give 257; the character arrays need no alignment.
static_assert(offsetof(vnet_event_cfg, subject_prefix) == 257);
static_assert(offsetof(vnet_event_cfg, connect_timeout_ms) == 324);
static_assert(offsetof(vnet_event_cfg, reconnect_backoff_ms) == 328);
static_assert(offsetof(vnet_event_cfg, max_queue_depth) == 332);
static_assert(offsetof(vnet_event_cfg, log_level) == 336);
// The configuration file's publisher settings are the first six members.
static_assert(offsetof(zarnik_event_pub_cfg, enabled) == offsetof(vnet_event_cfg, enabled));
static_assert(offsetof(zarnik_event_pub_cfg, broker_url) == offsetof(vnet_event_cfg, broker_url));
static_assert(sizeof(zarnik_event_pub_cfg::broker_url) == sizeof(vnet_event_cfg::broker_url));
static_assert(offsetof(zarnik_event_pub_cfg, subject_prefix) == offsetof(vnet_event_cfg, subject_prefix));
// Matching offsets do not prove matching array sizes. connect_timeout_ms sits at 324 after
// alignment, so a prefix of 64 or of 66 bytes, starting at 257, would put it at the same place.
static_assert(sizeof(zarnik_event_pub_cfg::subject_prefix) == sizeof(vnet_event_cfg::subject_prefix));
static_assert(offsetof(zarnik_event_pub_cfg, connect_timeout_ms) == offsetof(vnet_event_cfg, connect_timeout_ms));
static_assert(offsetof(zarnik_event_pub_cfg, reconnect_backoff_ms) == offsetof(vnet_event_cfg, reconnect_backoff_ms));
static_assert(offsetof(zarnik_event_pub_cfg, max_queue_depth) == offsetof(vnet_event_cfg, max_queue_depth));

vnet_event make_event(uint32_t type, uint16_t pf, uint16_t vf, uint32_t lm, uint32_t drv, uint64_t ts,
		      const char *vuid = "MT2243X00001VNETS1D0F0")
{
	// Zeroing clears the reserved members and leaves the NUL that strncpy does not write for a
	// VUID of 63 bytes or more.
	vnet_event ev = {};
	ev.schema_version = 1;
	ev.type = type;
	ev.timestamp_ns = ts;
	strncpy(ev.vuid, vuid, sizeof(ev.vuid) - 1);
	ev.pf_index = pf;
	ev.vf_index = vf;
	ev.lm_state = lm;
	ev.driver_state = drv;
	return ev;
}

// Returns the body as a string and records a test failure if encoding fails. The result is then
// empty when no buffer came back, so a caller's comparison with a real body fails as well.
std::string encode(const vnet_event &ev)
{
	char *json = nullptr;
	size_t len = 0;
	EXPECT_EQ(vnet_event_json_encode(&ev, &json, &len), 0);
	if (!json)
		return {};
	std::string s(json, len);
	// Shows that the body is terminated at len and holds no NUL before it; it must run before the
	// buffer is freed.
	EXPECT_EQ(strlen(json), len);
	free(json);
	return s;
}

struct EncodeCase {
	const char *what;
	vnet_event ev;
	const char *json;
};

TEST(VnetEventJsonEncode, BodiesInMemberOrder)
{
	// make_event sets schema_version to 1, so the two other versions are patched in afterwards.
	vnet_event schema0 = make_event(1, 0, 1, 0, 0, 5);
	schema0.schema_version = 0;
	vnet_event schema7 = make_event(1, 0, 1, 0, 0, 5);
	schema7.schema_version = 7;

	// The comparison is on whole strings, so member order and spacing count. An lm_state of 0
	// leaves the member out, as in the first row, while 3 is written as "UNKNOWN"; driver_state is
	// written even when it is 0. The expected bodies are raw strings, so their backslashes are the
	// ones in the JSON.
	const EncodeCase cases[] = {
		{"driver state of VF 3 of PF 1", make_event(5, 1, 3, 0, 2, 123456789),
		 R"({"schema_version":1,"type":"VF_DRIVER_STATE_CHANGED","timestamp_ns":"123456789","vuid":"MT2243X00001VNETS1D0F0","pf_index":1,"vf_index":3,"driver_state":"DRIVER_OK"})"},
		{"lm_state 1 is SUSPENDED and sits before driver_state", make_event(3, 0, 7, 1, 0, 1),
		 R"({"schema_version":1,"type":"VF_SUSPENDED","timestamp_ns":"1","vuid":"MT2243X00001VNETS1D0F0","pf_index":0,"vf_index":7,"lm_state":"SUSPENDED","driver_state":"UNKNOWN"})"},
		{"lm_state 2 RUNNING", make_event(4, 2, 1, 2, 7, 2),
		 R"({"schema_version":1,"type":"VF_RESUMED","timestamp_ns":"2","vuid":"MT2243X00001VNETS1D0F0","pf_index":2,"vf_index":1,"lm_state":"RUNNING","driver_state":"DEVICE_NEEDS_RESET"})"},
		{"unknown states and type", make_event(9, 65535, 65535, 3, 9, 0),
		 R"({"schema_version":1,"type":"UNKNOWN","timestamp_ns":"0","vuid":"MT2243X00001VNETS1D0F0","pf_index":65535,"vf_index":65535,"lm_state":"UNKNOWN","driver_state":"UNKNOWN"})"},
		{"timestamp above 2^53 keeps every digit", make_event(1, 0, 1, 0, 0, 18446744073709551615ull),
		 R"({"schema_version":1,"type":"VF_CREATED","timestamp_ns":"18446744073709551615","vuid":"MT2243X00001VNETS1D0F0","pf_index":0,"vf_index":1,"driver_state":"UNKNOWN"})"},
		{"schema_version 0 is sent as 1", schema0,
		 R"({"schema_version":1,"type":"VF_CREATED","timestamp_ns":"5","vuid":"MT2243X00001VNETS1D0F0","pf_index":0,"vf_index":1,"driver_state":"UNKNOWN"})"},
		{"another schema_version is kept", schema7,
		 R"({"schema_version":7,"type":"VF_CREATED","timestamp_ns":"5","vuid":"MT2243X00001VNETS1D0F0","pf_index":0,"vf_index":1,"driver_state":"UNKNOWN"})"},
		{"vuid with quote, backslash and control bytes is escaped", make_event(2, 0, 1, 0, 1, 9, "a\"b\\c\n\x01"),
		 R"({"schema_version":1,"type":"VF_DESTROYED","timestamp_ns":"9","vuid":"a\"b\\c\n\u0001","pf_index":0,"vf_index":1,"driver_state":"RESET"})"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(encode(c.ev), c.json) << c.what;
}

TEST(VnetEventJsonEncode, UnterminatedVuidKeepsAtMost63Bytes)
{
	vnet_event ev = make_event(6, 0, 1, 0, 0, 1);
	// All 64 bytes are set, leaving no NUL in the array.
	memset(ev.vuid, 'v', sizeof(ev.vuid));
	memset(ev.reserved_u32, 0xff, sizeof(ev.reserved_u32)); // bytes after the VUID
	const std::string body = encode(ev);
	// The closing quote in the search text fixes the count: a body with 64 letters would not
	// match.
	EXPECT_NE(body.find("\"vuid\":\"" + std::string(63, 'v') + "\""), std::string::npos) << body;
	EXPECT_NE(body.find("\"type\":\"VF_LM_STATE_CHANGED\""), std::string::npos);
}

TEST(VnetEventJsonEncode, LongestBodyFits)
{
	// 63 control bytes, each escaped to six characters.
	vnet_event ev = make_event(5, 65535, 65535, 1, 7, 18446744073709551615ull);
	memset(ev.vuid, 0x1f, 63);
	ev.vuid[63] = '\0';
	const std::string body = encode(ev);
	EXPECT_GT(body.size(), 63u * 6);
	vnet_event back;
	ASSERT_EQ(vnet_event_json_decode(body.c_str(), &back), 0);
	// Decoding the escapes back to the same 63 bytes shows that none was cut or miswritten.
	EXPECT_EQ(std::string(back.vuid), std::string(63, '\x1f'));
}

TEST(VnetEventJsonEncode, NullArguments)
{
	vnet_event ev = make_event(1, 0, 1, 0, 0, 1);
	char *json = nullptr;
	size_t len = 0;
	EXPECT_EQ(vnet_event_json_encode(nullptr, &json, &len), -22);
	EXPECT_EQ(vnet_event_json_encode(&ev, nullptr, &len), -22);
	EXPECT_EQ(vnet_event_json_encode(&ev, &json, nullptr), -22);
}

TEST(VnetEventJsonEncode, DecoderReadsBackEveryType)
{
	// The values vary with the type: type 3 gives lm_state 0, which the encoder omits and the
	// decoder restores as its initial value, and driver_state 4. Timestamps just above 2^60 would
	// lose their low digits if they passed through a double.
	for (uint32_t type = 1; type <= 6; type++) {
		const vnet_event sent = make_event(type, static_cast<uint16_t>(type), static_cast<uint16_t>(type * 10),
						   type % 3, type + 1, (1ull << 60) + type);
		vnet_event got;
		ASSERT_EQ(vnet_event_json_decode(encode(sent).c_str(), &got), 0);
		EXPECT_TRUE(same_event(got, sent)) << "type " << type;
	}
}

// The direct encoder against the body cJSON builds, on events that cover
// every name, the bounds of every number and every byte value in the VUID.
class RandomEvents {
public:
	// The same seed gives the same events, as long as the order and number of draws in next() stay
	// unchanged.
	explicit RandomEvents(uint64_t seed) : rng_(seed) {}

	vnet_event next()
	{
		vnet_event ev;
		// Whatever lies beyond the VUID must not show.
		for (size_t i = 0; i < sizeof(ev); i++)
			reinterpret_cast<unsigned char *>(&ev)[i] = static_cast<unsigned char>(rng_());
		// 2147483647 and 2147483648 lie on either side of the signed 32-bit limit, where a signed
		// conversion would turn negative.
		ev.schema_version = pick<uint32_t>({0, 1, 2, 7, 9, 10, 99, 100, 2147483647u, 2147483648u,
						    4294967295u, static_cast<uint32_t>(rng_())});
		ev.type = pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7, 4294967295u, static_cast<uint32_t>(rng_())});
		// The last entry shifts a random number right by 0 to 63 bits, which spreads the values
		// over short and long digit counts.
		ev.timestamp_ns = pick<uint64_t>({0, 1, 9, 10, 999999999, (1ull << 53) - 1, 1ull << 53,
						 (1ull << 53) + 1, 10000000000000000000ull, 18446744073709551615ull,
						 rng_(), rng_() >> (rng_() % 64)});
		ev.pf_index = pick<uint16_t>({0, 1, 9, 10, 255, 256, 9999, 10000, 65535, static_cast<uint16_t>(rng_())});
		ev.vf_index = pick<uint16_t>({0, 1, 9, 10, 255, 256, 9999, 10000, 65535, static_cast<uint16_t>(rng_())});
		// The doubled 0 makes the omitted member more frequent: at least 2 picks in 7.
		ev.lm_state = pick<uint32_t>({0, 0, 1, 2, 3, 4294967295u, static_cast<uint32_t>(rng_())});
		ev.driver_state = pick<uint32_t>({0, 1, 2, 3, 4, 5, 6, 7, 8, 4294967295u, static_cast<uint32_t>(rng_())});
		fill_vuid(ev.vuid);
		return ev;
	}

private:
	// Picks one entry; the list must not be empty, since the size is the divisor. Random entries
	// are drawn while the list is built, whether or not they get picked. T is named by the caller,
	// and wider random values need a cast because braces forbid narrowing.
	template <typename T>
	T pick(std::initializer_list<T> values)
	{
		return values.begin()[rng_() % values.size()];
	}

	// 0 to 64 bytes (64: no NUL inside the record), drawn from all bytes,
	// from the escaped ones or from plain text.
	void fill_vuid(char *vuid)
	{
		// 0x80 and 0xff are negative where char is signed, so an encoder that compared plain char
		// with 0x20 would mistake them for control bytes.
		static constexpr unsigned char escaped[] = {'"', '\\', '\b', '\f', '\n', '\r', '\t', 0x01, 0x1f, 0x7f, 0x80, 0xff};
		const size_t len = rng_() % (VNET_EVENT_VUID_LEN + 1);
		// Mode 0 draws from 1 to 255, never NUL, so len stays the true length. Mode 2 adds 0 to 42
		// to '0', giving '0' to 'Z', a range without quote or backslash.
		const unsigned mode = static_cast<unsigned>(rng_() % 3);
		for (size_t i = 0; i < len; i++) {
			unsigned char c;
			if (mode == 0)
				c = static_cast<unsigned char>(1 + rng_() % 255);
			else if (mode == 1)
				c = escaped[rng_() % sizeof(escaped)];
			else
				c = static_cast<unsigned char>('0' + rng_() % 43);
			vuid[i] = static_cast<char>(c);
		}
		// At full length there is no room for a NUL and the VUID stays unterminated; at shorter
		// lengths the junk from next() remains behind the NUL.
		if (len < VNET_EVENT_VUID_LEN)
			vuid[len] = '\0';
	}

	std::mt19937_64 rng_;
};

// Takes the event through both encoders. A failed ASSERT leaves just this helper, so the calling
// test goes on unless it checks for failures itself.
void expect_same_as_cjson(const vnet_event &ev, const char *what)
{
	const std::string want = vnet_event_test::cjson_reference_encode(ev);
	// An empty reference would equal the empty string that encode returns on failure, and two
	// failures would pass as a match.
	ASSERT_FALSE(want.empty()) << what;
	EXPECT_EQ(encode(ev), want) << what;

	char body[vnet_event_impl::json_body_size];
	// The filler makes sure that the NUL checked at body[len] was put there by the writer.
	memset(body, 'x', sizeof(body));
	const size_t len = vnet_event_impl::json_body_write(ev, body, sizeof(body));
	// The length is settled first because the next two checks use it to read from body.
	ASSERT_EQ(len, want.size()) << what;
	EXPECT_EQ(std::string(body, len), want) << what;
	EXPECT_EQ(body[len], '\0') << what;
}

TEST(VnetEventJsonEncode, MatchesCjsonOnEveryNameCombination)
{
	// The ranges run past the named values, to type 7, lm_state 3 and driver_state 8, which makes
	// 8 * 4 * 9 = 288 events.
	for (uint32_t type = 0; type <= 7; type++)
		for (uint32_t lm = 0; lm <= 3; lm++)
			for (uint32_t drv = 0; drv <= 8; drv++) {
				const vnet_event ev = make_event(type, 1, 2, lm, drv, 3);
				const std::string what = "type " + std::to_string(type) + " lm " + std::to_string(lm) +
							 " drv " + std::to_string(drv);
				expect_same_as_cjson(ev, what.c_str());
			}
}

TEST(VnetEventJsonEncode, MatchesCjsonOnEveryVuidByte)
{
	// Each byte alone, then at every position of a long VUID.
	for (unsigned c = 1; c <= 255; c++) {
		char vuid[4] = {'a', static_cast<char>(c), 'z', '\0'};
		const vnet_event ev = make_event(1, 0, 1, 0, 0, 1, vuid);
		expect_same_as_cjson(ev, ("byte " + std::to_string(c)).c_str());
		for (size_t pos = 0; pos < VNET_EVENT_VUID_LEN - 1; pos++) {
			// 63 characters are the longest text that still leaves room for the NUL; the last
			// position puts the byte right before the closing quote.
			std::string text(VNET_EVENT_VUID_LEN - 1, 'm');
			text[pos] = static_cast<char>(c);
			const vnet_event at = make_event(1, 0, 1, 0, 0, 1, text.c_str());
			expect_same_as_cjson(at, ("byte " + std::to_string(c) + " at " + std::to_string(pos)).c_str());
		}
	}
}

TEST(VnetEventJsonEncode, MatchesCjsonAtEveryDigitCountBoundary)
{
	// Each power of ten and of two, and the numbers beside them: where the
	// count of digits changes.
	std::vector<uint64_t> values = {0, 18446744073709551615ull};
	// The last power used is 10^19, which still fits in 64 bits. The multiplication after it
	// wraps, but the loop ends before that value is used.
	for (uint64_t p = 1, k = 0; k < 20; k++, p *= 10)
		values.insert(values.end(), {p - 1, p, p + 1});
	for (unsigned k = 1; k < 64; k++)
		values.insert(values.end(), {(1ull << k) - 1, 1ull << k, (1ull << k) + 1});
	for (uint64_t v : values) {
		// The narrower fields take slices of the value: 65536 gives pf_index 0, vf_index 1 and
		// schema_version 65536. For 2^32 the low 32 bits are 0, so this also covers the version 0
		// that is sent as 1.
		vnet_event ev = make_event(1, static_cast<uint16_t>(v), static_cast<uint16_t>(v >> 16), 0, 0, v);
		ev.schema_version = static_cast<uint32_t>(v);
		expect_same_as_cjson(ev, ("value " + std::to_string(v)).c_str());
	}
}

TEST(VnetEventJsonEncode, MatchesCjsonOnRandomEvents)
{
	// The seed is repeated as text in the failure message below; change both together.
	constexpr uint64_t seed = 0x5eed2024;
	RandomEvents gen(seed);
	// Stops after the first failing event. To replay it, the generator has to run through the
	// earlier ones, since each draw moves its state on.
	for (int i = 0; i < 20000 && !::testing::Test::HasFailure(); i++) {
		const vnet_event ev = gen.next();
		expect_same_as_cjson(ev, ("seed 0x5eed2024 event " + std::to_string(i)).c_str());
	}
}

TEST(VnetEventJsonEncode, LongestBodyIsTheBound)
{
	vnet_event ev = make_event(5, 65535, 65535, 1, 7, 18446744073709551615ull);
	// Ten digits instead of one, together with the longest type name and SUSPENDED, which is
	// longer than RUNNING or UNKNOWN.
	ev.schema_version = 4294967295u;
	memset(ev.vuid, 0x01, sizeof(ev.vuid));
	expect_same_as_cjson(ev, "longest");
	// Equality keeps json_body_max exact: a longer member name or a new member must raise it.
	EXPECT_EQ(encode(ev).size(), vnet_event_impl::json_body_max);
}

TEST(VnetEventJsonEncode, DirectEncoderRefusesAShortBuffer)
{
	const vnet_event ev = make_event(1, 0, 1, 0, 0, 1);
	char body[vnet_event_impl::json_body_size];
	body[0] = 'x';
	// This body is far shorter than the buffer, yet one byte less than json_body_size is refused:
	// the check is on the capacity, not on the length needed. The result is 0 and the buffer stays
	// untouched.
	EXPECT_EQ(vnet_event_impl::json_body_write(ev, body, sizeof(body) - 1), 0u);
	EXPECT_EQ(body[0], 'x');
	EXPECT_EQ(vnet_event_impl::json_body_write(ev, nullptr, sizeof(body)), 0u);
}

} // namespace

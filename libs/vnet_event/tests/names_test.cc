#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zarnik/zarnik_types.h>

#include "vnet_event/vnet_event.h"
#include "vnet_event_internal.h"

namespace {

TEST(VnetEventNames, DriverStateFromString)
{
	const struct {
		const char *name;
		uint32_t state;
	} cases[] = {
		{"RESET", 1}, {"DRIVER_OK", 2}, {"FAILED", 3}, {"ACKNOWLEDGE", 4}, {"DRIVER", 5},
		{"FEATURES_OK", 6}, {"DEVICE_NEEDS_RESET", 7}, {"UNKNOWN", 0}, {"driver_ok", 0},
		{"DRIVER_OK ", 0}, {"", 0}, {nullptr, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(vnet_driver_state_from_str(c.name), c.state) << (c.name ? c.name : "(null)");
}

TEST(VnetEventNames, SubjectOfEveryType)
{
	using vnet_event_impl::subject_build;
	const char *kinds[] = {"lifecycle.created", "lifecycle.destroyed", "lm.suspended", "lm.resumed",
			       "driverstate.changed", "lm.statechanged"};
	vnet_event ev = {};
	ev.pf_index = 1;
	ev.vf_index = 3;
	char subject[256];
	for (uint32_t type = 1; type <= 6; type++) {
		ev.type = type;
		ASSERT_EQ(subject_build("events", &ev, subject, sizeof(subject)), 0);
		EXPECT_EQ(std::string(subject), std::string("events.1.3.") + kinds[type - 1]);
	}
	for (uint32_t type : {0u, 7u, 0xffffffffu}) {
		ev.type = type;
		EXPECT_EQ(subject_build("events", &ev, subject, sizeof(subject)), -22) << type;
	}
	ev.type = 1;
	EXPECT_EQ(subject_build("", &ev, subject, sizeof(subject)), -22);
	ev.pf_index = 65535;
	ev.vf_index = 65535;
	ASSERT_EQ(subject_build(std::string(63, 'p').c_str(), &ev, subject, sizeof(subject)), 0);
	EXPECT_EQ(std::string(subject), std::string(63, 'p') + ".65535.65535.lifecycle.created");
	ev.pf_index = 0;
	ev.vf_index = 10;
	ASSERT_EQ(subject_build("a.b", &ev, subject, sizeof(subject)), 0);
	EXPECT_EQ(std::string(subject), "a.b.0.10.lifecycle.created");

	// The subject and its NUL must fit the buffer, and the subject 255 bytes.
	const size_t len = strlen("a.b.0.10.lifecycle.created");
	EXPECT_EQ(subject_build("a.b", &ev, subject, len), -22);
	subject[len] = 'x';
	ASSERT_EQ(subject_build("a.b", &ev, subject, len + 1), 0);
	EXPECT_EQ(subject[len], '\0');
	const size_t room = 255 - strlen(".0.10.lifecycle.created");
	char big[512];
	ASSERT_EQ(subject_build(std::string(room, 'p').c_str(), &ev, big, sizeof(big)), 0);
	EXPECT_EQ(strlen(big), 255u);
	EXPECT_EQ(subject_build(std::string(room + 1, 'p').c_str(), &ev, big, sizeof(big)), -22);
}

TEST(VnetEventNames, SubjectPrefixAndFilterRules)
{
	using vnet_event_impl::subject_filter_valid;
	using vnet_event_impl::subject_prefix_valid;
	const struct {
		const char *text;
		bool prefix, filter;
	} cases[] = {
		{"events", true, true},
		{"dpu.events", true, true},
		{"events.>", false, true},
		{"events.*.3.>", false, true},
		{"*", false, true},
		{">", false, true},
		{"events.>.x", false, false},
		{"events.a*", false, false},
		{"events.a>", false, false},
		{"events..x", false, false},
		{".events", false, false},
		{"events.", false, false},
		{" events", false, false},
		{"ev ents", false, false},
		{"ev\tents", false, false},
		{"ev\x7f", false, false},
		{"", false, false},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(subject_prefix_valid(c.text), c.prefix) << '"' << c.text << '"';
		EXPECT_EQ(subject_filter_valid(c.text), c.filter) << '"' << c.text << '"';
	}
}

TEST(VnetEventNames, FilterEscaping)
{
	char out[600];
	vnet_event_impl::filter_escape("a\\b\nc\rd\te\x01\x7f\xff.>", out, sizeof(out));
	EXPECT_STREQ(out, "a\\\\b\\nc\\rd\\te\\x01\\x7f\\xff.>");
	const std::string many(300, '\x02');
	vnet_event_impl::filter_escape(many.c_str(), out, sizeof(out));
	EXPECT_EQ(strlen(out), 512u);
	char small[5];
	vnet_event_impl::filter_escape("\x01\x02", small, sizeof(small));
	EXPECT_STREQ(small, "\\x01");
}

TEST(VnetEventNames, UrlCredentialsAreHidden)
{
	const struct {
		const char *url, *shown;
	} cases[] = {
		{"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
		{"nats://alice:s3cret@broker:4222", "nats://***@broker:4222"},
		{"nats://tok3n@broker:4222", "nats://***@broker:4222"},
		{"tls://u:p@h1:4222,tls://u2:p2@h2:4222", "tls://***@h1:4222,tls://***@h2:4222"},
		{"nats://h1:4222,nats://u:p@h2:4222", "nats://***@h2:4222"},
		{"nats://u:p,w@h:1", "nats://***@h:1"},
		{"nats://u:p//x://y@h:1", "nats://***@h:1"},
		{"nats://u:p@w@h:1", "nats://***@h:1"},
		{"user:pw@h:1", "***@h:1"},
		{"nats://@h:1", "nats://***@h:1"},
		{"", ""},
	};
	char out[512];
	for (const auto &c : cases)
		EXPECT_STREQ(vnet_event_url_redact(c.url, out, sizeof(out)), c.shown) << c.url;
	EXPECT_STREQ(vnet_event_url_redact(nullptr, out, sizeof(out)), "");
	char small[10];
	EXPECT_STREQ(vnet_event_url_redact("nats://secret@host", small, sizeof(small)), "nats://**");
}

TEST(VnetEventFill, CommonFieldsFromTheDevice)
{
	zarnik_device pf = {};
	pf.type = VNET_DEV_TYPE_STATIC_PF;
	pf.id = 2;
	pf.vuid = "PFVUID";
	zarnik_device vf = {};
	vf.type = VNET_DEV_TYPE_VF;
	vf.id = 9;
	const std::string long_vuid(100, 'x');
	vf.vuid = long_vuid.c_str();
	vf.sriov.parent_dev = &pf;
	zarnik_device orphan = vf;
	orphan.sriov.parent_dev = nullptr;
	zarnik_device hp = pf;
	hp.type = VNET_DEV_TYPE_HOTPLUG_PF;
	hp.id = 5;

	const struct {
		const zarnik_device *dev;
		const char *vuid;
		uint16_t pf, vf;
	} cases[] = {
		{&pf, "PFVUID", 2, 0},
		{&hp, "PFVUID", 5, 0},
		{&vf, nullptr, 2, 9},
		{&orphan, nullptr, 0, 9},
		{nullptr, "", 0, 0},
	};
	for (const auto &c : cases) {
		vnet_event ev;
		memset(&ev, 0x5a, sizeof(ev));
		const uint64_t before = zarnik_event_timestamp_ns_get();
		zarnik_event_fill_common(&ev, c.dev);
		EXPECT_EQ(ev.schema_version, 1u);
		EXPECT_GE(ev.timestamp_ns, before);
		EXPECT_GT(ev.timestamp_ns, 0u);
		EXPECT_EQ(ev.type, 0u);
		EXPECT_EQ(ev.lm_state, 0u);
		EXPECT_EQ(ev.driver_state, 0u);
		EXPECT_EQ(ev.pf_index, c.pf);
		EXPECT_EQ(ev.vf_index, c.vf);
		EXPECT_EQ(std::string(ev.vuid), c.vuid ? std::string(c.vuid) : std::string(63, 'x'));
		EXPECT_EQ(ev.reserved_u32[3], 0u);
		EXPECT_EQ(ev.reserved_str[63], '\0');
	}
	zarnik_event_fill_common(nullptr, &pf); // no effect, no crash
}

} // namespace

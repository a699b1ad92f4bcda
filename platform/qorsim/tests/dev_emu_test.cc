// Device emulation objects, VHCA tunnels and the host's register writes on
// the daemon: every field the firmware decodes is checked (status byte and a
// syndrome of its own), and every host write reaches the device object and
// raises its event.
#include <poll.h>
#include <unistd.h>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"

namespace qorsim_test {
namespace {

constexpr uint8_t kBadParam = 0x03;
constexpr uint8_t kBadResState = 0x09;
constexpr uint8_t kBadInputLen = 0x50;
constexpr uint16_t kOpModifyGeneralObject = 0xa01;
constexpr uint16_t kOpDestroyGeneralObject = 0xa03;
constexpr uint16_t kObjTunnel = 0xe;
constexpr uint16_t kObjDevEmu = 0x15;
// Where the object starts in a mailbox, in bits: 128 bits are the 16 bytes of header before it.
// Object fields below are written as kObj plus their offset.
constexpr uint32_t kObj = 128;
// Header and object without a queue list. The list starts at kObj + 1024 = bit 1152, which is byte
// 144.
constexpr size_t kDevBytes = 144;
constexpr uint16_t kPf0 = 16, kPf1 = 17;

// Takes the input by value and gives back the changed copy, so that calls can be nested to set
// several fields. The buffer must already be long enough for the field.
std::vector<uint8_t> with(std::vector<uint8_t> in, uint32_t off, uint32_t width, uint64_t v)
{
	bits_set(in.data(), in.size(), off, width, v);
	return in;
}

// CREATE_GENERAL_OBJECT of a device emulation object as the sample card takes it.
std::vector<uint8_t> dev_create_in(uint16_t vhca, bool resources_on_manager = true, uint8_t version = 1)
{
	std::vector<uint8_t> in = mailbox_in(kOpCreateGeneralObject, kObjDevEmu, kDevBytes);
	bits_set(in.data(), in.size(), kObj + 80, 16, vhca);
	bits_set(in.data(), in.size(), kObj + 96, 1, 1);
	bits_set(in.data(), in.size(), kObj + 97, 1, resources_on_manager);
	bits_set(in.data(), in.size(), kObj + 110, 2, version);
	return in;
}

// The id sits in bits 64 to 95 of the header, the same place where the answer to a create returns
// it.
std::vector<uint8_t> obj_cmd_in(uint16_t opcode, uint16_t type, uint32_t id, size_t len)
{
	std::vector<uint8_t> in = mailbox_in(opcode, type, len);
	bits_set(in.data(), in.size(), 64, 32, id);
	return in;
}

// A query names the function as well as the object, and the firmware refuses the pair if they do
// not belong together.
std::vector<uint8_t> dev_query_in(uint32_t id, uint16_t vhca)
{
	return with(obj_cmd_in(kOpQueryGeneralObject, kObjDevEmu, id, kDevBytes), kObj + 80, 16, vhca);
}

// A modify with `select` and an optional version-2 queue list of `list` entries.
std::vector<uint8_t> dev_modify_in(uint32_t id, uint64_t select, size_t list = 0)
{
	// A list entry takes 64 bytes, so two entries make an input of 144 + 128 = 272 bytes.
	std::vector<uint8_t> in = obj_cmd_in(kOpModifyGeneralObject, kObjDevEmu, id, kDevBytes + 64 * list);
	bits_set(in.data(), in.size(), kObj, 64, select);
	if (list) {
		// The field holds 1 for the layout with 64-byte entries and 0 for the one with 32-byte
		// entries. Without a list it stays as mailbox_in left it.
		bits_set(in.data(), in.size(), kObj + 110, 2, 1);
		bits_set(in.data(), in.size(), kObj + 144, 16, list);
	}
	return in;
}

// The common fields a select-3 modify carries, valid for the sample card.
std::vector<uint8_t> common_cfg(std::vector<uint8_t> in, uint64_t num_queues = 9, uint64_t max_size = 256)
{
	in = with(std::move(in), kObj + 656, 16, num_queues);
	return with(std::move(in), kObj + 736, 16, max_size);
}

// 28 bytes are the header and 12 bytes of object; the function's id sits at the same object offset
// as in a device emulation object.
std::vector<uint8_t> tunnel_create_in(uint16_t vhca)
{
	return with(mailbox_in(kOpCreateGeneralObject, kObjTunnel, 28), kObj + 80, 16, vhca);
}

// Puts the two sides of the card into one test: firmware commands through the fixture's session,
// and the host's register accesses through `host_`. Tests act on one side and look at the other.
// The host connection is opened after the base fixture is set up and closed before it is torn
// down.
class DevEmuTest : public SimTest {
protected:
	explicit DevEmuTest(std::string config = zarnik_test::qorsim_config()) : SimTest(std::move(config)) {}

	void SetUp() override
	{
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr) << strerror(errno);
	}
	void TearDown() override
	{
		qorsim_host_close(host_);
		SimTest::TearDown();
	}

	// Uses EXPECT because a helper that returns a value cannot use ASSERT. After a failed create
	// the id means nothing, and the failure is already reported.
	uint32_t create_dev(uint16_t vhca, uint8_t version = 1)
	{
		Mailbox m = cmd(dev_create_in(vhca, true, version), 16);
		EXPECT_EQ(m.ret, 0) << std::hex << m.syndrome();
		return uint32_t(m.get(64, 32));
	}
	// `queues` is room for that many 64-byte entries; with 32-byte entries the same room holds
	// twice as many.
	Mailbox query_dev(uint32_t id, uint16_t vhca, size_t queues = 0)
	{
		return cmd(dev_query_in(id, vhca), kDevBytes + 64 * queues);
	}

	qorsim_host *host_ = nullptr;
};

// One refused input and the answer it must get. The input is built by a function because a modify
// needs the id of a device made while the test runs; the create cases ignore the argument.
struct Check {
	const char *name;
	std::function<std::vector<uint8_t>(uint32_t dev)> in;
	uint8_t status;
	uint32_t syndrome;
};

// Each row starts from an input the card accepts and spoils one thing, so the syndrome can be
// pinned to that field. InputTooShort is one byte under the 144 needed.
const Check kCreateChecks[] = {
	{"UnknownFunction", [](uint32_t) { return dev_create_in(0x999); }, kBadParam, 0x150001},
	{"NotEnabled", [](uint32_t) { return with(dev_create_in(kPf0), kObj + 96, 1, 0); }, kBadParam, 0x150002},
	{"ResourcesNotOnManager", [](uint32_t) { return dev_create_in(kPf0, false); }, kBadParam, 0x150003},
	{"DynamicDoorbellsWithoutCapability", [](uint32_t) { return with(dev_create_in(kPf0), kObj + 107, 1, 1); },
	 kBadParam, 0x150007},
	{"QueueLayoutVersion2", [](uint32_t) { return dev_create_in(kPf0, true, 2); }, kBadParam, 0x150008},
	{"InputTooShort", [](uint32_t) { auto in = dev_create_in(kPf0); in.resize(143); return in; }, kBadInputLen,
	 0x0b0002},
};

// The select bit decides which fields are looked at, so a row sets the bit and leaves the matching
// field zero or out of range. With nine queues the valid indexes are 0 to 8, so a list of 10 and
// an index of 9 are the first values refused. ListLongerThanInput announces two entries but
// carries the bytes of one.
const Check kModifyChecks[] = {
	{"HotplugStateOfStaticPf", [](uint32_t d) { return dev_modify_in(d, 1 << 10); }, kBadParam, 0x15000c},
	{"ZeroQueues", [](uint32_t d) { return common_cfg(dev_modify_in(d, 1 << 3), 0); }, kBadParam, 0x15000d},
	{"QueuesAboveCapability", [](uint32_t d) { return common_cfg(dev_modify_in(d, 1 << 3), 257); }, kBadParam,
	 0x15000d},
	{"MaxQueueSizeNotPowerOfTwo", [](uint32_t d) { return common_cfg(dev_modify_in(d, 1 << 3), 9, 300); },
	 kBadParam, 0x15000e},
	{"MtuTooSmall",
	 [](uint32_t d) { return with(with(dev_modify_in(d, 1 << 4), kObj + 960, 16, 4), kObj + 976, 16, 60); },
	 kBadParam, 0x15000f},
	{"NoQueuePairs", [](uint32_t d) { return dev_modify_in(d, 1 << 4); }, kBadParam, 0x150010},
	{"NoMsixVectors", [](uint32_t d) { return dev_modify_in(d, 1 << 8); }, kBadParam, 0x150011},
	{"ListLongerThanQueues", [](uint32_t d) { return dev_modify_in(d, 1 << 13, 10); }, kBadParam, 0x150012},
	{"ListLongerThanInput",
	 [](uint32_t d) { auto in = dev_modify_in(d, 1 << 13, 2); in.resize(kDevBytes + 64); return in; },
	 kBadParam, 0x150012},
	{"QueueIndexOutOfRange",
	 [](uint32_t d) { return with(dev_modify_in(d, 1 << 13, 1), kObj + 1024 + 16, 16, 9); }, kBadParam,
	 0x150013},
	{"QueueSizeAboveMaximum",
	 [](uint32_t d) { return with(dev_modify_in(d, 1 << 11, 1), kObj + 1024 + 256, 16, 512); }, kBadParam,
	 0x150014},
	{"QueueVectorAboveMsix",
	 [](uint32_t d) { return with(dev_modify_in(d, 1 << 12, 1), kObj + 1024 + 256 + 16, 16, 200); }, kBadParam,
	 0x150015},
	{"ListWithoutVersion",
	 [](uint32_t d) { return with(dev_modify_in(d, 1 << 13, 1), kObj + 110, 2, 0); }, kBadParam, 0x150008},
	{"AwarenessModeOfStaticPf", [](uint32_t d) { return dev_modify_in(d, 1 << 14); }, kBadParam, 0x150017},
	{"InputTooShort", [](uint32_t d) { auto in = dev_modify_in(d, 1); in.resize(100); return in; },
	 kBadInputLen, 0x0b0002},
};

TEST_F(DevEmuTest, CreateChecksEachField)
{
	for (const Check &c : kCreateChecks) {
		SCOPED_TRACE(c.name);
		Mailbox m = cmd(c.in(0), 16);
		// A refusal by the firmware comes back as -EIO from the call, with the status and syndrome
		// still readable in the output.
		EXPECT_EQ(m.ret, -EIO);
		EXPECT_EQ(m.status(), c.status);
		EXPECT_EQ(m.syndrome(), c.syndrome);
	}
}

TEST_F(DevEmuTest, ModifyChecksEachFieldAndChangesNothingOnFailure)
{
	const uint32_t dev = create_dev(kPf0);
	// Room for 16 entries covers the nine queues, so the snapshot holds the queue registers as
	// well as the common ones.
	const Mailbox before = query_dev(dev, kPf0, 16);
	ASSERT_EQ(before.ret, 0);
	for (const Check &c : kModifyChecks) {
		SCOPED_TRACE(c.name);
		/* Each also carries a valid status write, which must not land either. */
		std::vector<uint8_t> in = with(c.in(dev), kObj + 672, 8, 0x0f);
		if (in.size() >= kDevBytes)
			in = with(std::move(in), kObj, 64, bits_get(in.data(), in.size(), kObj, 64) | (c.syndrome == 0x15000c ? 0 : 1));
		Mailbox m = cmd(in, 16);
		EXPECT_EQ(m.ret, -EIO);
		EXPECT_EQ(m.status(), c.status);
		EXPECT_EQ(m.syndrome(), c.syndrome);
	}
	const Mailbox after = query_dev(dev, kPf0, 16);
	// Compares the whole output, so a change to a field no row mentions would show too.
	EXPECT_EQ(after.out, before.out);
}

// A modify that selects nothing succeeds and leaves every register as it was,
// whatever the fields it carries hold.
TEST_F(DevEmuTest, ModifySelectingNothingSucceedsAndChangesNothing)
{
	const uint32_t dev = create_dev(kPf0);
	const Mailbox before = query_dev(dev, kPf0, 16);
	ASSERT_EQ(before.ret, 0);
	// The status field holds 0x0f, but without its select bit it must be ignored.
	Mailbox m = cmd(with(dev_modify_in(dev, 0), kObj + 672, 8, 0x0f), 16);
	EXPECT_EQ(m.ret, 0) << std::hex << m.syndrome();
	const Mailbox after = query_dev(dev, kPf0, 16);
	EXPECT_EQ(after.out, before.out);
}

TEST_F(DevEmuTest, QueryNamesTheObjectsFunction)
{
	const uint32_t dev = create_dev(kPf0);
	// The object was made for function 16 and the query names 17.
	Mailbox m = query_dev(dev, kPf1);
	EXPECT_EQ(m.status(), kBadParam);
	EXPECT_EQ(m.syndrome(), 0x15000bu);
}

// The host writes before a device object exists, and objects made afterwards still report the
// values: the registers belong to the function, not to the object.
TEST_F(DevEmuTest, QueryReportsTheFunctionsRegistersInBothLayouts)
{
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_QUEUE_SIZE, 2, 64), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_QUEUE_DESC, 2, 0x10000), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_QUEUE_ENABLE, 2, 1), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_DEVICE_STATUS, 0, 0x0f), 0);

	// The second round makes another object for the same function while the first one still
	// exists, so two objects may share a function and read the same registers.
	for (uint8_t version : {0, 1}) {
		SCOPED_TRACE(int(version));
		const uint32_t dev = create_dev(kPf0, version);
		const size_t entry = version ? 64 : 32;
		// In the 64-byte entry the queue's registers start at bit 256, behind the entry's own
		// fields; in the 32-byte entry they start at once.
		const uint32_t inner = version ? 256 : 0;
		Mailbox m = query_dev(dev, kPf0, 4);
		ASSERT_EQ(m.ret, 0);
		EXPECT_EQ(m.get(kObj + 672, 8), 0x0fu);       /* device_status */
		EXPECT_EQ(m.get(kObj + 656, 16), 9u);         /* num_queues */
		EXPECT_EQ(m.get(kObj + 688, 16), 0x8100u);    /* pci_bdf 81:00.0 */
		EXPECT_EQ(m.get(kObj + 272, 16), 0x1af4u);    /* vendor */
		EXPECT_EQ(m.get(kObj + 96, 1), 1u);           /* enabled */
		// For function 16 this is 0xc00010 shifted by 8 with 0x5a below it: 0xc000105a.
		EXPECT_EQ(m.get(kObj + 192, 32), (0xc00000u | kPf0) << 8 | 0x5a);
		/* The output held 4 version-2 entries' room: every queue that fits. */
		const size_t listed = (64 * 4) / entry;
		// 256 bytes hold four long entries or eight short ones. Both are fewer than the nine
		// queues, so the count reported is what fits, not what the device has.
		EXPECT_EQ(m.get(kObj + 144, 16), listed);
		// Entry 2 starts at bit 1152 + 2 * 512 = 2176 in the long layout and at 1152 + 2 * 256 =
		// 1664 in the short one.
		const uint32_t q2 = kObj + 1024 + uint32_t(2 * entry * 8);
		// A short entry has no index checked here; its position in the list tells the queue.
		if (version) {
			EXPECT_EQ(m.get(q2 + 16, 16), 2u); /* queue_index */
		}
		EXPECT_EQ(m.get(q2 + inner, 16), 64u);
		EXPECT_EQ(m.get(q2 + inner + 32, 16), 1u);
		EXPECT_EQ(m.get(q2 + inner + 64, 64), 0x10000u);
		EXPECT_EQ(m.get(q2 + inner + 48, 16), 2u); /* notify offset */
	}
}

// The list names queue 3 first and queue 1 second, so an entry has to be matched by its index
// field and not by its position.
TEST_F(DevEmuTest, ModifyWritesTheRegistersTheHostReads)
{
	const uint32_t dev = create_dev(kPf0);
	/* Version-2 list: enable of queues 3 and 1 and the size of queue 3. */
	std::vector<uint8_t> in = dev_modify_in(dev, (1 << 0) | (1 << 13) | (1 << 11), 2);
	in = with(std::move(in), kObj + 672, 8, 0x4f);
	// An entry is 64 bytes, hence 512 bits from one to the next. Within it the index is at bit 16,
	// the size at 256 and the enable at 288.
	const uint32_t e0 = kObj + 1024, e1 = e0 + 512;
	in = with(std::move(in), e0 + 16, 16, 3);
	in = with(std::move(in), e0 + 256, 16, 128);
	in = with(std::move(in), e0 + 256 + 32, 16, 1);
	in = with(std::move(in), e1 + 16, 16, 1);
	in = with(std::move(in), e1 + 256, 16, 32);
	in = with(std::move(in), e1 + 256 + 32, 16, 1);
	Mailbox m = cmd(in, 16);
	ASSERT_EQ(m.ret, 0) << std::hex << m.syndrome();

	qorsim_host_regs regs;
	std::vector<qorsim_host_queue> qs(16);
	size_t n = 0;
	ASSERT_EQ(qorsim_host_read_regs(host_, kPf0, &regs, qs.data(), qs.size(), &n), 0);
	// The array has room for 16, but the count comes back as the nine queues of the device.
	ASSERT_EQ(n, 9u);
	EXPECT_EQ(regs.device_status, 0x4f);
	EXPECT_EQ(qs[3].enable, 1);
	EXPECT_EQ(qs[3].size, 128);
	EXPECT_EQ(qs[1].enable, 1);
	EXPECT_EQ(qs[1].size, 32);
	EXPECT_EQ(qs[2].size, 256); /* not in the list */
	// Would be 1 if the first entry had been applied to queue 0 by its position.
	EXPECT_EQ(qs[0].enable, 0);
}

// A reset takes two steps: the host's request only raises a flag, which the device object shows,
// and the registers keep their values until the card clears that flag.
TEST_F(DevEmuTest, ClearingTheResetRequestResetsTheDevice)
{
	const uint32_t dev = create_dev(kPf0);
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_QUEUE_ENABLE, 0, 1), 0);
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_DEVICE_STATUS, 0, 0x0f), 0);
	ASSERT_EQ(qorsim_host_reset_device(host_, kPf0), 0);

	qorsim_host_regs regs;
	qorsim_host_queue q0;
	size_t n = 0;
	ASSERT_EQ(qorsim_host_read_regs(host_, kPf0, &regs, &q0, 1, &n), 0);
	EXPECT_TRUE(regs.reset);
	EXPECT_EQ(regs.device_status, 0x0f); /* until the card completes the reset */
	// The object shows the pending request in its bit 98.
	EXPECT_EQ(query_dev(dev, kPf0).get(kObj + 98, 1), 1u);

	// The input leaves the reset field at zero, so selecting bit 2 writes that zero. This
	// completes the reset, which also clears the status and switches the queue off.
	ASSERT_EQ(cmd(dev_modify_in(dev, 1 << 2), 16).ret, 0);
	ASSERT_EQ(qorsim_host_read_regs(host_, kPf0, &regs, &q0, 1, &n), 0);
	EXPECT_FALSE(regs.reset);
	EXPECT_EQ(regs.device_status, 0);
	EXPECT_EQ(q0.enable, 0);
}

TEST_F(DevEmuTest, HostWritesRaiseTheObjectChangeEventOnEverySubscribedChannel)
{
	struct ibv_context *other = open_devx("qor5_0");
	ASSERT_NE(other, nullptr);
	/* Two objects of PF0 (one per session, two channels on the first) and one of PF1. */
	struct qor5dv_devx_obj *a = nullptr, *b = nullptr, *c = nullptr;
	std::vector<uint8_t> out(16);
	// The output buffer is shared and overwritten by the next create. That is enough here, as the
	// objects are used through their handles and not by id.
	auto create = [&](struct ibv_context *ctx, uint16_t vhca) {
		auto in = dev_create_in(vhca);
		return qor5dv_devx_obj_create(ctx, in.data(), in.size(), out.data(), out.size());
	};
	a = create(ctx_, kPf0);
	b = create(other, kPf0);
	c = create(ctx_, kPf1);
	ASSERT_TRUE(a && b && c);
	const uint16_t ev = 0x27;
	struct qor5dv_devx_event_channel *ch[4] = {
		qor5dv_devx_create_event_channel(ctx_, 0), qor5dv_devx_create_event_channel(ctx_, 0),
		qor5dv_devx_create_event_channel(other, 0), qor5dv_devx_create_event_channel(ctx_, 0)};
	// Runs parallel to `ch`: the first two channels watch the same object, the third an object of
	// the other session, the last one the other function.
	struct qor5dv_devx_obj *subscribed[4] = {a, a, b, c};
	for (int i = 0; i < 4; i++) {
		ASSERT_NE(ch[i], nullptr);
		// The cookie 100 + i tells which subscription an event came from.
		ASSERT_EQ(qor5dv_devx_subscribe_devx_event(ch[i], subscribed[i], sizeof(ev), &ev, 100 + i), 0);
	}

	// A single write must reach three channels: both on the first object and the one in the other
	// session.
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_DRIVER_FEATURE, 0, 1ull << 32), 0);
	for (int i = 0; i < 3; i++) {
		struct pollfd p = {ch[i]->fd, POLLIN, 0};
		ASSERT_EQ(poll(&p, 1, 5000), 1) << i;
		uint8_t buf[64];
		auto *hdr = reinterpret_cast<qor5dv_devx_async_event_hdr *>(buf);
		// 16 bytes are the 8-byte cookie and 8 bytes of event data.
		ASSERT_EQ(qor5dv_devx_get_event(ch[i], hdr, sizeof(buf)), 16);
		EXPECT_EQ(hdr->cookie, uint64_t(100 + i));
		EXPECT_EQ(bits_get(hdr->out_data, 8, 0, 16), kObjDevEmu); /* the object that changed */
	}
	struct pollfd p = {ch[3]->fd, POLLIN, 0};
	// Silence can only be shown by waiting. The three expected events have arrived by now, so a
	// short wait is enough to catch a stray fourth.
	EXPECT_EQ(poll(&p, 1, 100), 0) << "PF1's object saw PF0's change";

	// The channels, and with them the subscriptions, go before the objects they refer to.
	for (auto *x : ch)
		qor5dv_devx_destroy_event_channel(x);
	for (auto *x : {a, b, c})
		EXPECT_EQ(qor5dv_devx_obj_destroy(x), 0);
	EXPECT_EQ(ibv_close_device(other), 0);
}

TEST_F(DevEmuTest, OmittedEventDataLeavesTheCookieAlone)
{
	struct qor5dv_devx_event_channel *ch =
		qor5dv_devx_create_event_channel(ctx_, QOR5DV_DEVX_CREATE_EVENT_CHANNEL_FLAGS_OMIT_EV_DATA);
	ASSERT_NE(ch, nullptr);
	std::vector<uint8_t> in = dev_create_in(kPf0), out(16);
	struct qor5dv_devx_obj *obj = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(obj, nullptr);
	const uint16_t ev = 0x27;
	ASSERT_EQ(qor5dv_devx_subscribe_devx_event(ch, obj, sizeof(ev), &ev, 7), 0);
	// Changing the number of VFs raises the same event as a register write.
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf0, 2), 0);
	struct pollfd p = {ch->fd, POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 5000), 1);
	uint8_t buf[64];
	auto *hdr = reinterpret_cast<qor5dv_devx_async_event_hdr *>(buf);
	// Just the 8 bytes of the cookie, against 16 with event data.
	EXPECT_EQ(qor5dv_devx_get_event(ch, hdr, sizeof(buf)), 8);
	EXPECT_EQ(hdr->cookie, 7u);
	// A flag value the call does not know gives a null channel and EINVAL.
	EXPECT_EQ(qor5dv_devx_create_event_channel(ctx_, 2), nullptr);
	EXPECT_EQ(errno, EINVAL);
	qor5dv_devx_destroy_event_channel(ch);
	EXPECT_EQ(qor5dv_devx_obj_destroy(obj), 0);
}

TEST_F(DevEmuTest, HostRegisterWritesAreChecked)
{
	// The values lie just past what is accepted: a ninth index where 0 to 8 exist, 0x100 for an
	// 8-bit status, 2 for a boolean. An unknown function is told apart from a bad value by its own
	// error code.
	struct Case {
		const char *name;
		uint16_t vhca;
		qorsim_host_reg reg;
		uint16_t queue;
		uint64_t value;
		int ret;
	} cases[] = {
		{"UnknownFunction", 0x999, QORSIM_HOST_REG_DEVICE_STATUS, 0, 1, -ENODEV},
		{"StatusAbove8Bits", kPf0, QORSIM_HOST_REG_DEVICE_STATUS, 0, 0x100, -EINVAL},
		{"QueueTheDeviceLacks", kPf0, QORSIM_HOST_REG_QUEUE_ENABLE, 9, 1, -EINVAL},
		{"QueueSizeAboveMaximum", kPf0, QORSIM_HOST_REG_QUEUE_SIZE, 0, 512, -EINVAL},
		{"QueueSizeZero", kPf0, QORSIM_HOST_REG_QUEUE_SIZE, 0, 0, -EINVAL},
		{"EnableNotABoolean", kPf0, QORSIM_HOST_REG_QUEUE_ENABLE, 0, 2, -EINVAL},
		{"UnknownRegister", kPf0, qorsim_host_reg(15), 0, 1, -EINVAL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(qorsim_host_write_reg(host_, c.vhca, c.reg, c.queue, c.value), c.ret);
	}
	EXPECT_EQ(qorsim_host_read_regs(host_, 0x999, nullptr, nullptr, 0, nullptr), -ENODEV);
}

// Between start and finish the function takes no host writes and no new device objects, while an
// object made earlier stays and can still be queried.
TEST_F(DevEmuTest, FunctionLevelResetKeepsTheFunctionClosedUntilItEnds)
{
	ASSERT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_DEVICE_STATUS, 0, 0x0f), 0);
	const uint32_t dev = create_dev(kPf0);
	// Finishing a reset that was not started is an error, as is starting one twice below.
	ASSERT_EQ(qorsim_host_flr_finish(host_, kPf0), -EINVAL);
	ASSERT_EQ(qorsim_host_flr_start(host_, kPf0), 0);
	EXPECT_EQ(qorsim_host_flr_start(host_, kPf0), -EBUSY);
	EXPECT_EQ(qorsim_host_write_reg(host_, kPf0, QORSIM_HOST_REG_DEVICE_STATUS, 0, 1), -EBUSY);

	Mailbox q = query_dev(dev, kPf0);
	// Starting the reset has already disabled the function and cleared the 0x0f written above.
	EXPECT_EQ(q.get(kObj + 96, 1), 0u); /* enabled */
	EXPECT_EQ(q.get(kObj + 672, 8), 0u);
	Mailbox m = cmd(dev_create_in(kPf0), 16);
	EXPECT_EQ(m.status(), kBadResState);
	EXPECT_EQ(m.syndrome(), 0x150009u);

	ASSERT_EQ(qorsim_host_flr_finish(host_, kPf0), 0);
	EXPECT_EQ(cmd(dev_create_in(kPf0), 16).ret, 0);
	// The object from before the reset sees the function enabled again without being made anew.
	EXPECT_EQ(query_dev(dev, kPf0).get(kObj + 96, 1), 1u);
}

// The owner closes its device to reopen it: with the function's last device
// object gone the card ends the reset by itself.
TEST_F(DevEmuTest, FunctionLevelResetEndsWhenTheLastDeviceObjectGoes)
{
	// Two objects hold the function under reset; the third, on the other function, serves for the
	// check outside a reset.
	const uint32_t a = create_dev(kPf0), b = create_dev(kPf0), other = create_dev(kPf1);
	ASSERT_EQ(qorsim_host_flr_start(host_, kPf0), 0);
	// With one of the two gone the reset must go on, so the next lines still find the function
	// disabled and a create refused.
	ASSERT_EQ(cmd(obj_cmd_in(kOpDestroyGeneralObject, kObjDevEmu, a, 16), 16).ret, 0);
	EXPECT_EQ(query_dev(b, kPf0).get(kObj + 96, 1), 0u) << "another owner still holds the function";
	EXPECT_EQ(cmd(dev_create_in(kPf0), 16).status(), kBadResState);
	// Destroying the second one ends the reset without a finish from the host, and the create that
	// follows succeeds.
	ASSERT_EQ(cmd(obj_cmd_in(kOpDestroyGeneralObject, kObjDevEmu, b, 16), 16).ret, 0);
	const uint32_t again = create_dev(kPf0);
	EXPECT_EQ(query_dev(again, kPf0).get(kObj + 96, 1), 1u);
	EXPECT_EQ(qorsim_host_flr_finish(host_, kPf0), -EINVAL) << "nothing left to finish";
	/* Outside a reset, closing the last object changes nothing. */
	ASSERT_EQ(cmd(obj_cmd_in(kOpDestroyGeneralObject, kObjDevEmu, other, 16), 16).ret, 0);
	// Shows that no reset was started by the destroy: there is nothing to finish.
	EXPECT_EQ(qorsim_host_flr_finish(host_, kPf1), -EINVAL);
}

// Both values are set by the host after the object was made, so the query has to read the
// function's current state. 0x9000 is bus 0x90, device 0, function 0.
TEST_F(DevEmuTest, VfCountAndBusAddressReachTheDeviceObject)
{
	const uint32_t dev = create_dev(kPf1);
	ASSERT_EQ(qorsim_host_set_num_vfs(host_, kPf1, 3), 0);
	ASSERT_EQ(qorsim_host_set_bdf(host_, kPf1, 0x9000), 0);
	Mailbox m = query_dev(dev, kPf1);
	EXPECT_EQ(m.get(kObj + 256 + 96, 16), 3u);
	EXPECT_EQ(m.get(kObj + 688, 16), 0x9000u);
}

// Offers the tunnel object, type 14 (0xe), but leaves resources on the manager, so the refusal
// tested here comes from that setting and not from a missing object type.
class ManagerResourcesTest : public DevEmuTest {
protected:
	ManagerResourcesTest()
		: DevEmuTest(zarnik_test::qorsim_config(
			  R"({"capabilities": {"general": {"general_obj_types": [14, 20, 21, 28]}}})"))
	{
	}
};

TEST_F(ManagerResourcesTest, TunnelsAreRefusedWhereResourcesLiveOnTheManager)
{
	Mailbox m = cmd(tunnel_create_in(kPf0), 16);
	EXPECT_EQ(m.status(), kBadParam);
	EXPECT_EQ(m.syndrome(), 0x0e0002u);
}

// Offers the tunnel type as above and also moves the resources off the manager, which is what lets
// a tunnel be created.
std::string tunnel_config()
{
	return zarnik_test::qorsim_config(R"({"capabilities": {"general": {
		"resources_on_virtio_net_emulation_manager": 0, "general_obj_types": [14, 20, 21, 28]}}})");
}

class TunnelTest : public DevEmuTest {
protected:
	TunnelTest() : DevEmuTest(tunnel_config()) {}

	// The id is cut to 16 bits because the header field that names a tunnel is that wide.
	uint16_t create_tunnel(uint16_t vhca)
	{
		Mailbox m = cmd(tunnel_create_in(vhca), 16);
		EXPECT_EQ(m.ret, 0) << std::hex << m.syndrome();
		return uint16_t(m.get(64, 32));
	}
	// Sends a command on behalf of the tunnel's function by putting the tunnel's id into bits 32
	// to 47 of the header.
	Mailbox through(uint16_t tunnel, std::vector<uint8_t> in, size_t outlen)
	{
		return cmd(with(std::move(in), 32, 16, tunnel), outlen);
	}
};

TEST_F(TunnelTest, TunnelCreationChecksItsFunction)
{
	Mailbox m = cmd(tunnel_create_in(0x999), 16);
	EXPECT_EQ(m.status(), kBadParam);
	EXPECT_EQ(m.syndrome(), 0x0e0001u);
	const uint16_t t = create_tunnel(kPf0);
	// The id must not be 0, the value the next test uses for a command outside both tunnels.
	EXPECT_GT(t, 0);
	EXPECT_LE(t, 0xffff);
	Mailbox q = cmd(obj_cmd_in(kOpQueryGeneralObject, kObjTunnel, t, 16), 28);
	ASSERT_EQ(q.ret, 0);
	EXPECT_EQ(q.get(kObj + 80, 16), kPf0);
}

// An object made through a tunnel can be reached through that tunnel alone: a command with tunnel
// 0 and one through another function's tunnel get the same refusal, even with the right id.
TEST_F(TunnelTest, ObjectsMadeThroughATunnelBelongToItsFunction)
{
	const uint16_t t0 = create_tunnel(kPf0);
	const uint16_t t1 = create_tunnel(kPf1);
	Mailbox made = through(t0, mailbox_in(kOpCreateGeneralObject, kObjVirtioQCounters, 144), 16);
	ASSERT_EQ(made.ret, 0) << std::hex << made.syndrome();
	const uint32_t id = uint32_t(made.get(64, 32));
	auto query = [&](uint16_t tunnel) {
		return through(tunnel, obj_cmd_in(kOpQueryGeneralObject, kObjVirtioQCounters, id, 16), 144);
	};

	EXPECT_EQ(query(t0).ret, 0);
	for (uint16_t other : {uint16_t(0), t1}) {
		SCOPED_TRACE(other);
		Mailbox m = query(other);
		EXPECT_EQ(m.status(), kBadParam);
		EXPECT_EQ(m.syndrome(), 0x0e0006u);
	}
	/* The tunnel cannot go while the object needs it. */
	Mailbox busy = cmd(obj_cmd_in(kOpDestroyGeneralObject, kObjTunnel, t0, 16), 16);
	EXPECT_EQ(busy.status(), kBadResState);
	EXPECT_EQ(busy.syndrome(), 0x0e0003u);
	// The object has to go first, and through its own tunnel; after that the same destroy of the
	// tunnel that was refused above succeeds.
	EXPECT_EQ(through(t0, obj_cmd_in(kOpDestroyGeneralObject, kObjVirtioQCounters, id, 16), 16).ret, 0);
	EXPECT_EQ(cmd(obj_cmd_in(kOpDestroyGeneralObject, kObjTunnel, t0, 16), 16).ret, 0);
	/* A tunnel id no tunnel holds any more. */
	Mailbox gone = through(t0, mailbox_in(kOpQueryHcaCap, 0, 16), 16 + 4096);
	// The id was valid a moment ago, so this shows that destroying a tunnel also ends its use in
	// command headers.
	EXPECT_EQ(gone.syndrome(), 0x0b0005u);
}

// Listing functions, making a tunnel and making a device object are work for the manager and are
// refused inside a tunnel with one common syndrome.
TEST_F(TunnelTest, ManagerCommandsDoNotGoThroughATunnel)
{
	const uint16_t t = create_tunnel(kPf0);
	// The device input puts its resources off the manager, as this configuration wants, so that
	// the tunnel is the reason for the refusal.
	for (auto in : {query_functions_in(1), tunnel_create_in(kPf1), dev_create_in(kPf0, false)}) {
		Mailbox m = through(t, in, 64);
		EXPECT_EQ(m.status(), kBadParam);
		EXPECT_EQ(m.syndrome(), 0x0e0004u);
	}
	// A capability query passes through the same tunnel, so the refusals above are about the
	// commands and not the tunnel.
	EXPECT_EQ(through(t, mailbox_in(kOpQueryHcaCap, 0, 16), 16 + 4096).ret, 0);
}

} // namespace
} // namespace qorsim_test

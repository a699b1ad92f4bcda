// The kernel live-migration provider on a PF with four borrowable VFs, real
// recovery records (a sandbox with a tmpfs over /opt/dravolin) and, for the
// device mode, the events on a real nats-server: resource objects created,
// refused, destroyed, rebuilt at a restart and freed with their PF, also
// while other workers use them; a VF stopped and resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <plix/plix_context.h>
#include <plix/plix_virtio_ctrl.h>
#include <plix/plix_virtio_dev.h>
#include <plix/plix_vq_admin.h>
#include <vnet_event/vnet_event.h>
#include <vnet_io_engine/zarnik_lm_prov.h>
#include <vnet_io_engine/zarnik_prov.h>
#include <vnet_io_engine/zarnik_providers.h>
#include <zarnik/zarnik_device.h>
#include <zarnik_lm/zarnik_dev_parts.h>
#include <zarnik_lm/zarnik_lm_admin.h>
#include <zarnik_lm/zarnik_rec_dev.h>

#include "event_pair.h"
#include "nats_broker.h"
#include "zarnik_test/log_lines.h"
#include "zarnik_test/rec_files.h"
#include "zarnik_test/syslog_capture.h"

using namespace std::chrono_literals;

namespace {

// Sizes the VF array and both VF counts the PF carries, so valid indexes are 0 to 3 and valid
// member ids 1 to 4.
constexpr uint16_t kVfs = 4;
constexpr uint16_t kSlots = 4;

// A command as the test's provider carries it.
struct FakeCmd {
	plix_vq_cmd cmd = {};
	plix_virtio_admin_cmd_layout layout = {};
	size_t data_len = 0;
};

FakeCmd *fake(plix_vq_cmd *c)
{
	// Steps back from the embedded handle to the struct around it, so it is valid solely for a
	// handle that is the cmd field of a FakeCmd.
	return reinterpret_cast<FakeCmd *>(reinterpret_cast<char *>(c) - offsetof(FakeCmd, cmd));
}

// What the queue provider was asked, under its own lock (the workers of
// the concurrency tests call it too).
struct Calls {
	std::mutex lock;
	std::vector<std::string> seen; /* "state N", "idx Q:A/U" */
	int interrupts = 0;
};
// Global because the provider's slots are plain function pointers, whose lambdas can capture no
// fixture. It outlives a test, so SetUp has to clear it.
Calls calls;

void note(const std::string &s)
{
	std::lock_guard<std::mutex> g(calls.lock);
	calls.seen.push_back(s);
}

zarnik_admin_vq_ops admin_ops()
{
	zarnik_admin_vq_ops a = {};
	// Hands out a pointer into the test's own FakeCmd, so whatever a handler writes through the
	// layout stays readable by the test afterwards.
	a.get_cmd_layout = [](plix_vq_cmd *c) { return &fake(c)->layout; };
	a.cmd_data_len_get = [](plix_vq_cmd *c) { return fake(c)->data_len; };
	a.cmd_out_len_get = [](plix_vq_cmd *) { return size_t(512); };
	a.cmd_hdr_len_get = [](plix_vq_cmd *) { return size_t(24); };
	return a;
}
const zarnik_admin_vq_ops kAdminOps = admin_ops();

zarnik_vq_ops queue_ops()
{
	zarnik_vq_ops q = {};
	q.admin_q_ops = &kAdminOps;
	// Logs one entry per queue and not per call: a batch of two queues being suspended gives two
	// equal "state" strings. A mask other than exactly the state bit is logged as an index change.
	q.batch_modify = [](zarnik_prov_vq **vqs, uint64_t mask, zarnik_prov_vq_attr **attrs, int num) {
		for (int i = 0; i < num; i++)
			note(mask == ZARNIK_VQ_MODIFY_STATE
				     ? "state " + std::to_string(attrs[i]->vattr.state)
				     : "idx " + std::to_string(vqs[i]->idx) + ":" +
					       std::to_string(attrs[i]->hw_available_index) + "/" +
					       std::to_string(attrs[i]->hw_used_index));
		return 0;
	};
	/* The guest's rings stand at 40 + the queue index. */
	q.hw_idx_get = [](const zarnik_device *dev, plix_dma_q *, const plix_cross_mkey *, int idx) {
		// Writes through a const device, which works because vq_attr is a pointer and the records
		// behind it are not const. Queue 1 gets 41 for both indexes, which batch_modify later logs
		// as "idx 1:41/41".
		dev->plix.vq_attr[idx].hw_available_index = uint16_t(40 + idx);
		dev->plix.vq_attr[idx].hw_used_index = uint16_t(40 + idx);
		return 0;
	};
	return q;
}
const zarnik_vq_ops kQueueOps = queue_ops();

zarnik_prov_ops prov_ops()
{
	zarnik_prov_ops o = {};
	o.q_ops = &kQueueOps;
	o.msix_send = [](void *) {
		std::lock_guard<std::mutex> g(calls.lock);
		calls.interrupts++;
		return 0;
	};
	return o;
}
// Static storage, as the registration is given its address; the table in turn points at kQueueOps,
// and that one at kAdminOps.
const zarnik_prov_ops kOps = prov_ops();

void ref_init(zarnik_ref *r)
{
	*r = {};
	// Has to come after the clearing above, which would otherwise wipe the initialised mutex.
	pthread_mutex_init(&r->lock, nullptr);
}

void dev_init(zarnik_device *d)
{
	pthread_mutex_init(&d->lock, nullptr);
	pthread_mutex_init(&d->lm_lock, nullptr);
	pthread_mutex_init(&d->sriov.lock, nullptr);
	ref_init(&d->dev_ref);
	ref_init(&d->vq_ref);
	ref_init(&d->shut_ref);
	ref_init(&d->sriov.ref);
}

void dev_uninit(zarnik_device *d)
{
	zarnik_ref_uninit(&d->dev_ref);
	zarnik_ref_uninit(&d->vq_ref);
	zarnik_ref_uninit(&d->shut_ref);
	zarnik_ref_uninit(&d->sriov.ref);
	zarnik_sysfs_file_close(&d->rec_sysfs);
}

// The name of VF i's recovery record. Tests read a record back by the same index.
const char *const kVuids[kVfs] = {"vf-0", "vf-1", "vf-2", "vf-3"};

class Kernel : public testing::Test {
protected:
	// Builds the whole device tree in dependency order: queue provider, live-migration provider,
	// PF, then VFs. A failed ASSERT returns at once from here, and TearDown still runs on what was
	// set up.
	void SetUp() override
	{
		zarnik_test::syslog_clear();
		{
			std::lock_guard<std::mutex> g(calls.lock);
			calls.seen.clear();
			calls.interrupts = 0;
		}
		ASSERT_TRUE(zarnik_test::rec_dir_make());
		zarnik_prov_ops_register(&kOps);
		ASSERT_EQ(zarnik_lm_prov_load(ZARNIK_LM_PROV_KERNEL), 0);
		sctx_.virtio_net_caps.max_emulated_virtqs = kSlots;
		// The same capabilities are reachable by two routes, the emulation manager's context and
		// the caps pointer below, and both must lead to the one struct.
		ctx_.emu_mgr.sctx = &sctx_;
		ctx_.caps.plix_net_caps = &sctx_.virtio_net_caps;
		dev_init(&pf_);
		pf_.ctx = &ctx_;
		pf_.type = VNET_DEV_TYPE_STATIC_PF;
		pf_.plix.ctrl = &ctrl_;
		ctrl_.common.bar_curr = &regs_;
		// The VF count stands both in the device registers and in the SR-IOV state; the two are
		// kept equal.
		regs_.num_of_vfs = kVfs;
		pf_.sriov.vf_dev = vfs_;
		pf_.sriov.num_of_vfs = kVfs;
		pf_.sriov.status = ZARNIK_SRIOV_INIT;
		// The highest object id accepted, for get and set objects alike: the Create cases take id
		// 64 and refuse 65.
		pf_.get_parts_res_obj_limit_device = 64;
		pf_.set_parts_res_obj_limit_device = 64;
		// Comes before the VFs because resource objects of all VFs are linked on the PF's list,
		// under the PF's lock.
		ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&pf_, false), 0);
		for (uint16_t i = 0; i < kVfs; i++) {
			zarnik_device &vf = vfs_[i];
			dev_init(&vf);
			vf.ctx = &ctx_;
			vf.id = i;
			vf.type = VNET_DEV_TYPE_VF;
			// A VF that is not opened cannot be borrowed, and the parts commands would answer 5
			// instead of reaching its object.
			vf.status = ZARNIK_DEV_OPENED;
			vf.sriov.parent_dev = &pf_;
			// The record must be open before the init that follows, since a fresh init saves the
			// active mode into it.
			ASSERT_EQ(zarnik_test::rec_open(&vf, kVuids[i]), 0);
			ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&vf, false), 0);
		}
	}
	void TearDown() override
	{
		// Reverse of SetUp: the VFs go first, then the PF that owns their objects, and the
		// provider is unloaded once no device uses it. Each device's references are torn down
		// after the provider has let go of it.
		for (auto &vf : vfs_) {
			zarnik_lm_prov_emu_dev_uninit(&vf);
			dev_uninit(&vf);
		}
		zarnik_lm_prov_emu_dev_uninit(&pf_);
		dev_uninit(&pf_);
		if (sub_)
			vnet_event_sub_destroy(sub_);
		vnet_event_destroy();
		zarnik_lm_prov_unload();
		zarnik_prov_ops_unregister();
		// Prints the captured log for a failed test, as the messages went to the capture and would
		// otherwise be lost.
		if (HasFailure())
			for (const auto &r : zarnik_test::syslog_records())
				fprintf(stderr, "  log: %s\n", r.text.c_str());
	}

	// A command of the SR-IOV group naming `member`.
	std::unique_ptr<FakeCmd> cmd(uint16_t opcode, uint64_t member)
	{
		auto c = std::make_unique<FakeCmd>();
		c->layout.hdr.hdr_v1_3.opcode = opcode;
		c->layout.hdr.hdr_v1_3.group_type = VIRTIO_ADMIN_GROUP_TYPE_SRIOV;
		// Member ids count from one: VF 0 is member 1, and member 0 names no VF in this group.
		c->layout.hdr.hdr_v1_3.group_member_id = member;
		return c;
	}
	// Writes the object header in host byte order: the type in bytes 0 and 1, the id in bytes 4 to
	// 7. Bytes 2 and 3 stay zero from the fresh command.
	static void obj_hdr(uint8_t *p, uint16_t type, uint32_t id)
	{
		memcpy(p, &type, 2);
		memcpy(p + 4, &id, 4);
	}
	// Calls the create handler directly, without the dispatcher, and returns its qualifier: 0 when
	// accepted, 3 for bad object data, 5 for a bad member. The parts type sits at byte 16 of the
	// data, past the header.
	uint16_t create(uint32_t id, uint64_t member, uint8_t parts_type = 0, uint16_t type = 0)
	{
		auto c = cmd(10, member);
		obj_hdr(c->layout.in.create_data, type, id);
		c->layout.in.create_data[16] = parts_type;
		return zarnik_lm_dev_res_obj_create(&pf_, &c->cmd);
	}
	// Names member 0, so the object has to be found by its id and type and not through a VF.
	uint16_t destroy(uint32_t id)
	{
		auto c = cmd(13, 0);
		obj_hdr(c->layout.in.destroy_data, 0, id);
		return zarnik_lm_dev_res_obj_destroy(&pf_, &c->cmd);
	}
	// The VF is named twice, as a one-based member in the header and as the zero-based index
	// passed along; the two must agree. The size is copied out even on a refusal, so check the
	// returned qualifier before using it.
	uint16_t metadata_get(uint32_t id, uint16_t vf_idx, uint32_t *size = nullptr)
	{
		auto c = cmd(14, vf_idx + 1u);
		obj_hdr(c->layout.in.metadata_data, 0, id);
		const uint16_t q = zarnik_lm_dev_parts_metadata_get(&pf_, vf_idx, &c->layout.in, &c->layout.out);
		if (size)
			memcpy(size, c->layout.out.metadata_result, 4);
		return q;
	}
	uint16_t mode_set(uint16_t vf_idx, uint8_t flags)
	{
		const uint8_t in[8] = {flags};
		return zarnik_lm_dev_mode_set(&pf_, vf_idx, in);
	}
	// The VF's object under its lm_lock.
	zarnik_lm_dev_res_obj *obj_of(uint16_t vf_idx)
	{
		zarnik_device &vf = vfs_[vf_idx];
		pthread_mutex_lock(&vf.lm_lock);
		zarnik_lm_dev_res_obj *o = vf.lm_ctx.obj;
		pthread_mutex_unlock(&vf.lm_lock);
		return o;
	}
	size_t objects()
	{
		pthread_mutex_lock(&pf_.lm_ctx.res_objs_lock);
		size_t n = 0;
		zarnik_lm_dev_res_obj *o;
		TAILQ_FOREACH(o, &pf_.lm_ctx.res_objs, entry)
		n++;
		pthread_mutex_unlock(&pf_.lm_ctx.res_objs_lock);
		return n;
	}

	plix_context sctx_ = {};
	zarnik_context ctx_ = {};
	plix_virtio_device_attr regs_ = {};
	plix_virtio_net_ctrl ctrl_ = {};
	zarnik_device pf_ = {};
	zarnik_device vfs_[kVfs] = {};
	// Stays null unless the Mode fixture opens a subscription; TearDown tests it for that reason.
	vnet_event_sub_t sub_ = nullptr;
};

// ---- Resource objects ----

struct CreateCase {
	const char *name;
	uint32_t id;
	uint64_t member;
	uint8_t parts_type;
	uint16_t type;
	// The expected qualifier; 0 means the object must exist, anything else that no trace of it may
	// remain.
	uint16_t want;
};

class Create : public Kernel, public testing::WithParamInterface<CreateCase> {};

TEST_P(Create, AcceptsOrRefusesWithNothingLeftBehind)
{
	const CreateCase &p = GetParam();
	EXPECT_EQ(create(p.id, p.member, p.parts_type, p.type), p.want);
	// Meaningful for accepted cases alone. Member 0 would wrap to 65535 here, but that case is
	// refused and returns before the index is used.
	const uint16_t vf_idx = uint16_t(p.member - 1);
	if (p.want) {
		EXPECT_EQ(objects(), 0u);
		for (uint16_t i = 0; i < kVfs; i++)
			EXPECT_EQ(obj_of(i), nullptr);
		return;
	}
	ASSERT_EQ(objects(), 1u);
	zarnik_lm_dev_res_obj *o = obj_of(vf_idx);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->res_obj_id, p.id);
	EXPECT_EQ(o->dev_parts_type, p.parts_type);
	EXPECT_EQ(o->vf_id, int(vf_idx));
	// The record packs the id into the high 32 bits and the parts type into the low ones: id 7
	// with type 1 reads back as 0x700000001.
	EXPECT_EQ(zarnik_test::rec_num<uint64_t>(kVuids[vf_idx], REC_KEY_RES_OBJ),
		  uint64_t(p.id) << 32 | p.parts_type);
}

// The ids straddle the limit of 64. Member 0x10001 checks the width of the range test: minus one
// it is 0x10000, which cut to 16 bits would become VF 0 and be wrongly accepted.
INSTANTIATE_TEST_SUITE_P(
	Objects, Create,
	testing::Values(CreateCase{"Id64", 64, 1, 0, 0, 0}, CreateCase{"SetPartsOnVf3", 7, 4, 1, 0, 0},
			CreateCase{"Id65", 65, 1, 0, 0, 3}, CreateCase{"PartsType2", 1, 1, 2, 0, 3},
			CreateCase{"ObjectType1", 1, 1, 0, 1, 3}, CreateCase{"Member0", 1, 0, 0, 0, 5},
			CreateCase{"MemberBeyondTheVfs", 1, kVfs + 1, 0, 0, 5},
			CreateCase{"MemberWrappingOntoVf0", 1, 0x10001, 0, 0, 5}),
	[](const testing::TestParamInfo<CreateCase> &i) { return std::string(i.param.name); });

TEST_F(Kernel, ASecondObjectOfAnIdIsRefused)
{
	ASSERT_EQ(create(3, 1), 0);
	// Asked for by another VF on purpose: an id is unique across the PF and not merely within one
	// VF.
	EXPECT_EQ(create(3, 2), 3);
	EXPECT_EQ(zarnik_test::lines_containing("Resource object(id 3, type 0) existed"), 1);
	EXPECT_EQ(objects(), 1u);
	EXPECT_EQ(obj_of(1), nullptr);
}

TEST_F(Kernel, TwoRacingCreatesOfOneIdMakeOneObject)
{
	for (int round = 0; round < 50; round++) {
		// A starting gate: both threads spin until the count reaches 2, so that the creates
		// overlap as closely as possible.
		std::atomic<int> go{0};
		uint16_t q[2] = {};
		std::thread a([&] {
			go++;
			while (go < 2) {
			}
			q[0] = create(5, 1);
		});
		std::thread b([&] {
			go++;
			while (go < 2) {
			}
			q[1] = create(5, 2);
		});
		a.join();
		b.join();
		// The sum accepts either winner: 0 + 3 or 3 + 0. Two acceptances would give 0 and two
		// refusals 6.
		ASSERT_EQ(q[0] + q[1], 3) << "one accepted, one refused, round " << round;
		ASSERT_EQ(objects(), 1u);
		// Frees the id for the next round, whichever VF won it.
		ASSERT_EQ(destroy(5), 0);
	}
}

// A destroy of an object the VF no longer points at leaves the VF's newer
// object and its record alone.
TEST_F(Kernel, DestroyingAnOlderObjectKeepsTheVfsNewerOne)
{
	ASSERT_EQ(create(1, 1), 0);
	// Both objects belong to VF 0. The second takes over the VF's pointer and its record while the
	// first stays on the PF's list.
	ASSERT_EQ(create(2, 1), 0);
	zarnik_lm_dev_res_obj *newer = obj_of(0);
	ASSERT_NE(newer, nullptr);
	EXPECT_EQ(newer->res_obj_id, 2u);
	EXPECT_EQ(destroy(1), 0);
	EXPECT_EQ(obj_of(0), newer);
	EXPECT_EQ(zarnik_test::rec_num<uint64_t>(kVuids[0], REC_KEY_RES_OBJ), uint64_t(2) << 32);
	uint32_t size = 0;
	EXPECT_EQ(metadata_get(2, 0, &size), 0);
	EXPECT_EQ(size, __zarnik_dev_parts_sz_get(&vfs_[0]));
	EXPECT_EQ(destroy(2), 0);
	EXPECT_EQ(obj_of(0), nullptr);
	// With the current object gone its record is deleted too, so a restart would have nothing to
	// rebuild.
	EXPECT_EQ(zarnik_test::rec_num<uint64_t>(kVuids[0], REC_KEY_RES_OBJ), std::nullopt);
	EXPECT_EQ(destroy(2), 3);
	EXPECT_EQ(objects(), 0u);
}

TEST_F(Kernel, PartsCommandsNeedTheirVfsObject)
{
	ASSERT_EQ(create(1, 1), 0);
	// Object 1 exists but belongs to VF 0, so VF 1 naming it is refused just like an unknown id.
	EXPECT_EQ(metadata_get(1, 1), 3);
	EXPECT_EQ(zarnik_test::lines_containing("Wrong vf_idx(1) for resource object vf_id(0)"), 1);
	EXPECT_EQ(metadata_get(9, 0), 3);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to find resource obj id(9), type(0)"), 1);
	/* A VF that is not opened cannot be borrowed. */
	pthread_mutex_lock(&vfs_[0].lock);
	// Changed under the device lock. The object still exists, so the 5 below comes from the VF and
	// not from the object lookup.
	vfs_[0].status = 0;
	pthread_mutex_unlock(&vfs_[0].lock);
	EXPECT_EQ(metadata_get(1, 0), 5);
}

TEST_F(Kernel, TheRecordedObjectIsRebuiltAtARestart)
{
	ASSERT_EQ(create(9, 3, 1), 0);
	/* The restart: the PF's list ends with its close, the VF comes back
	 * from its record. */
	zarnik_lm_prov_emu_dev_uninit(&vfs_[2]);
	zarnik_lm_prov_emu_dev_uninit(&pf_);
	EXPECT_EQ(obj_of(2), nullptr);
	// The PF is recovered first, because the VF's rebuilt object is put on the PF's list.
	ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&pf_, true), 0);
	ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&vfs_[2], true), 0);
	zarnik_lm_dev_res_obj *o = obj_of(2);
	ASSERT_NE(o, nullptr);
	EXPECT_EQ(o->res_obj_id, 9u);
	EXPECT_EQ(o->dev_parts_type, 1);
	EXPECT_EQ(o->vf_id, 2);
	EXPECT_EQ(objects(), 1u);
	EXPECT_EQ(zarnik_test::lines_containing(
			  "LM VF dev recovered resource obj: res_obj_id(9) res_obj_type(0) dev_parts_type(0x1) vf_id(2)"),
		  1);
	EXPECT_EQ(metadata_get(9, 2), 0);
	/* A VF without a recorded object recovers none. */
	zarnik_lm_prov_emu_dev_uninit(&vfs_[1]);
	ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&vfs_[1], true), 0);
	EXPECT_EQ(obj_of(1), nullptr);
	EXPECT_EQ(objects(), 1u);
}

TEST_F(Kernel, APfsCloseFreesTheObjectsItsVfsPointAt)
{
	ASSERT_EQ(create(1, 1), 0);
	ASSERT_EQ(create(2, 2), 0);
	// VF 1 now owns objects 2 and 3 but points at 3 alone; the close has to free the unreferenced
	// one as well.
	ASSERT_EQ(create(3, 2), 0);
	zarnik_lm_prov_emu_dev_uninit(&pf_);
	EXPECT_EQ(obj_of(0), nullptr);
	EXPECT_EQ(obj_of(1), nullptr);
	// Sets the object list up again, which the create below needs.
	ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&pf_, false), 0);
	/* The VF takes a new object as if it never had one. */
	EXPECT_EQ(create(1, 1), 0);
	EXPECT_EQ(metadata_get(1, 0), 0);
}

// Commands of VF 0 find its object on one worker while another worker
// destroys and creates it again: each command sees the object whole or not
// at all.
TEST_F(Kernel, AFoundObjectStaysValidWhileAnotherWorkerDestroysIt)
{
	ASSERT_EQ(create(4, 1), 0);
	std::atomic<bool> stop{false};
	// Plain ints suffice: the user thread alone writes them, and they are read after the join.
	int found = 0, missed = 0;
	std::thread user([&] {
		while (!stop) {
			const uint16_t q = metadata_get(4, 0);
			// Runs on a second thread, where a failed ASSERT records the failure and ends just
			// this lambda, so the join still returns.
			ASSERT_TRUE(q == 0 || q == 3) << q;
			(q ? missed : found)++;
		}
	});
	for (int i = 0; i < 300; i++) {
		ASSERT_EQ(destroy(4), 0);
		ASSERT_EQ(create(4, 1), 0);
	}
	stop = true;
	user.join();
	EXPECT_GT(found + missed, 0);
	EXPECT_EQ(objects(), 1u);
}

TEST_F(Kernel, PartsSetRefusesBeforeReadingTheHostsData)
{
	ASSERT_EQ(create(1, 1, 1), 0);
	auto c = cmd(16, 1);
	// VF 0 is still active, and that alone refuses the write with 7; the same call gets past this
	// check once the mode is 1.
	EXPECT_EQ(zarnik_lm_dev_parts_set(&pf_, &c->cmd, 0, 100, 24), 7);
	EXPECT_EQ(zarnik_test::lines_containing("Failed to write device context, current mode 0"), 1);
	ASSERT_EQ(mode_set(0, 1), 0);
	// The lengths lie on both sides of the accepted range: empty, one byte short of the 8-byte
	// header, and one byte above the header plus the largest list.
	for (size_t len : {size_t(0), size_t(7), size_t(8) + zarnik_dev_parts_max_size() + 1})
		EXPECT_EQ(zarnik_lm_dev_parts_set(&pf_, &c->cmd, 0, len, 24), 3) << len;
	EXPECT_EQ(zarnik_lm_dev_parts_set(&pf_, &c->cmd, 7, 100, 24), 5);
}

// ---- Device mode ----

class Mode : public Kernel {
protected:
	void SetUp() override
	{
		// A failed ASSERT in the base SetUp returns from that function only, so it is checked here
		// before building on a half-made fixture.
		ASSERT_NO_FATAL_FAILURE(Kernel::SetUp());
		/* VF 1 at DRIVER_OK with two queues, ready. */
		zarnik_device &vf = vfs_[1];
		img_.vattr.status = PLIX_VIRTIO_DEVICE_S_DRIVER_OK;
		img_.vattr.msix_config = 3;
		vf.plix.dev_attr = &img_;
		vf.plix.vq_attr = records_.data();
		vf.eth_vqs = queues_;
		for (uint16_t i = 0; i < 2; i++) {
			pvqs_[i].idx = i;
			queues_[i].q = &pvqs_[i];
			records_[i].vattr.enable = 1;
			records_[i].vattr.state = PLIX_VIRTQ_STATE_RDY;
		}
		// Two of the four slots are in use; this count is what a stop and a resume go through.
		vf.num_eth_queues = 2;

		ASSERT_TRUE(broker_.start());
		ASSERT_TRUE(vnet_event_test::event_pair_open(broker_.url(), on_event, this, &sub_));
		/* The subscription is in place once a probe comes back. */
		ASSERT_TRUE(vnet_event_test::wait_for([&] {
			probe();
			std::this_thread::sleep_for(20ms);
			return !types().empty();
		}));
		std::lock_guard<std::mutex> g(seen_lock_);
		seen_.clear();
	}
	void TearDown() override
	{
		// Closes the subscription and the publisher before the broker they are connected to goes
		// away.
		Kernel::TearDown();
		broker_.stop();
	}
	static void on_event(const vnet_event *ev, const char *, size_t, void *arg)
	{
		auto *self = static_cast<Mode *>(arg);
		if (!ev)
			return;
		std::lock_guard<std::mutex> g(self->seen_lock_);
		// Folds an event into one number, type times ten plus state, so that a list comparison
		// checks kind, state and order together. Probes, known by PF index 99, become 0.
		self->seen_.push_back(ev->pf_index == 99 ? 0 : ev->type * 10 + ev->lm_state);
	}
	// A marker event (0 in the list) after everything published before it.
	void probe()
	{
		vnet_event p;
		zarnik_event_fill_common(&p, nullptr);
		p.type = VNET_EVENT_VF_LM_STATE_CHANGED;
		// Set after the common fields are filled in, so that the fill cannot overwrite the marker.
		p.pf_index = 99;
		vnet_event_publish(&p);
	}
	std::vector<uint32_t> types()
	{
		std::lock_guard<std::mutex> g(seen_lock_);
		return seen_;
	}
	// The events seen up to a marker published now, markers left out.
	std::vector<uint32_t> events_until_probe()
	{
		// Counted before the probe is sent, so that a marker left from an earlier call does not
		// end the wait. The returned list covers the whole test so far, not just the events since
		// the last call.
		const size_t before = types().size();
		probe();
		EXPECT_TRUE(vnet_event_test::wait_for([&] {
			auto t = types();
			return t.size() > before && t.back() == 0;
		}));
		std::vector<uint32_t> t;
		for (uint32_t e : types())
			if (e)
				t.push_back(e);
		return t;
	}
	std::vector<std::string> queue_calls()
	{
		std::lock_guard<std::mutex> g(calls.lock);
		return calls.seen;
	}
	int interrupts()
	{
		std::lock_guard<std::mutex> g(calls.lock);
		return calls.interrupts;
	}
	uint8_t mode_get(uint16_t vf_idx)
	{
		// Starts at 0xFF, so a handler that answers 0 without writing the mode is caught.
		uint8_t out[8] = {0xFF};
		EXPECT_EQ(zarnik_lm_dev_mode_get(&pf_, vf_idx, out), 0);
		return out[0];
	}

	plix_virtio_net_device_attr img_ = {};
	std::vector<zarnik_prov_vq_attr> records_ = std::vector<zarnik_prov_vq_attr>(ZARNIK_MAX_VQ_ATTRS);
	zarnik_vq queues_[kSlots] = {};
	zarnik_prov_vq pvqs_[2] = {};
	vnet_event_test::NatsBroker broker_;
	std::mutex seen_lock_;
	std::vector<uint32_t> seen_;
};

constexpr uint32_t kSuspended = VNET_EVENT_VF_SUSPENDED * 10 + VNET_LM_STATE_SUSPENDED;
constexpr uint32_t kResumed = VNET_EVENT_VF_RESUMED * 10 + VNET_LM_STATE_RUNNING;
const std::string kSuspend = "state " + std::to_string(PLIX_VIRTQ_STATE_SUSPEND);
const std::string kReady = "state " + std::to_string(PLIX_VIRTQ_STATE_RDY);

TEST_F(Mode, StopThenResumeEachPublishOneEventAndSaveTheMode)
{
	ASSERT_EQ(mode_set(1, 1), 0);
	EXPECT_EQ(mode_get(1), 1);
	EXPECT_FALSE(zarnik_lm_prov_is_dev_active(&vfs_[1]));
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>(kVuids[1], REC_KEY_DEV_MODE), 1);
	// One entry for each of the two queues, all from a single stop.
	EXPECT_EQ(queue_calls(), (std::vector<std::string>{kSuspend, kSuspend}));
	EXPECT_EQ(interrupts(), 1);

	/* A stop while stopped changes nothing and says nothing. */
	ASSERT_EQ(mode_set(1, 1), 0);
	EXPECT_EQ(queue_calls().size(), 2u);
	EXPECT_EQ(interrupts(), 1);
	EXPECT_EQ(events_until_probe(), (std::vector<uint32_t>{kSuspended}));

	/* The resume sets each queue's indexes from the guest's rings before
	 * it readies them. */
	ASSERT_EQ(mode_set(1, 0), 0);
	EXPECT_EQ(mode_get(1), 0);
	EXPECT_TRUE(zarnik_lm_prov_is_dev_active(&vfs_[1]));
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>(kVuids[1], REC_KEY_DEV_MODE), 0);
	// The log accumulates over the test: the two suspends of the stop come first, then both
	// queues' indexes, then both ready states.
	EXPECT_EQ(queue_calls(), (std::vector<std::string>{kSuspend, kSuspend, "idx 0:40/40", "idx 1:41/41", kReady,
							    kReady}));
	EXPECT_EQ(interrupts(), 2);
	EXPECT_EQ(events_until_probe(), (std::vector<uint32_t>{kSuspended, kResumed}));

	/* A resume of an active VF publishes nothing. */
	ASSERT_EQ(mode_set(1, 2), 0);
	EXPECT_EQ(events_until_probe(), (std::vector<uint32_t>{kSuspended, kResumed}));
}

TEST_F(Mode, AResetStoppedVfStartsOverActive)
{
	ASSERT_EQ(mode_set(1, 1), 0);
	ASSERT_FALSE(zarnik_lm_prov_is_dev_active(&vfs_[1]));
	/* The function-level reset. */
	zarnik_lm_prov_emu_dev_uninit(&vfs_[1]);
	// A fresh init, not a recovering one, so it overwrites the stopped mode in the record with the
	// active one.
	ASSERT_EQ(zarnik_lm_prov_emu_dev_init(&vfs_[1], false), 0);
	EXPECT_TRUE(zarnik_lm_prov_is_dev_active(&vfs_[1]));
	EXPECT_EQ(mode_get(1), 0);
	EXPECT_EQ(zarnik_test::rec_num<uint8_t>(kVuids[1], REC_KEY_DEV_MODE), 0);
	/* A restart takes the mode from the record; without one the mode stays. */
	ASSERT_EQ(zarnik_device_mode_save(&vfs_[1], 1), 0);
	ASSERT_EQ(zarnik_lm_prov_state_recover(&vfs_[1]), 0);
	EXPECT_FALSE(zarnik_lm_prov_is_dev_active(&vfs_[1]));
	zarnik_device_mode_del(&vfs_[1]);
	// A missing record is an error and not a default: the VF stays stopped, as the recovery before
	// left it.
	EXPECT_EQ(zarnik_lm_prov_state_recover(&vfs_[1]), -1063);
	EXPECT_FALSE(zarnik_lm_prov_is_dev_active(&vfs_[1]));
}

TEST_F(Mode, AFailedStopLeavesTheModeAndPublishesNothing)
{
	/* No queue to suspend: the data path cannot be stopped. */
	vfs_[1].num_eth_queues = 0;
	// VF 1 is at DRIVER_OK, so its data path must really be stopped before the mode may change;
	// the failure answers 6.
	EXPECT_EQ(mode_set(1, 1), 6);
	EXPECT_EQ(zarnik_test::lines_containing("cur_mode 0 to new_mode 1 failed"), 1);
	EXPECT_EQ(mode_get(1), 0);
	EXPECT_TRUE(events_until_probe().empty());
	// The first index past the last VF: with 4 VFs, index 3 is the highest valid one.
	EXPECT_EQ(mode_set(kVfs, 1), 5);
	EXPECT_EQ(zarnik_test::lines_containing("Invalid VF index(4)"), 1);
}

} // namespace

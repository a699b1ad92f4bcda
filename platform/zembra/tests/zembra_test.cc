// The accelerator runtime's host calls against the simulated card, with the
// test device program (devprog/) run end to end: registration and its
// refusals, device memory, synchronous calls, command-queue tasks that write
// through a window into a function's host memory, windows as strict as the
// card's keys, faults of every kind with the error handler, the error status
// and the dump files, objects destroyed in any order, foreign doorbells.
#include <gtest/gtest.h>
#include <infiniband/verbs.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <endian.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstddef>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>

#include "qorsim_host/qorsim_host.h"
#include "sim_fixture.h"
#include "zembra/zembra.h"
#include "zembra/zembra_dump.h"
#include "zembra_test_prog.h"

// The host identities of the test program's entry points.
#define ZT_IDENTITY(name)                                                                          \
	extern "C" __attribute__((noipa)) void name(void)                                          \
	{                                                                                          \
		__asm__ volatile("" ::: "memory");                                                 \
	}
// Each identity is an empty function whose address is the key the runtime looks entry points up
// by; the work itself is done in the device program. The bodies are all alike, so noipa keeps the
// compiler from folding them into one address, which would make the second registration a
// duplicate identity and end in -EEXIST.
ZT_IDENTITY(zt_sum_rpc)
ZT_IDENTITY(zt_window_write_task)
ZT_IDENTITY(zt_fault_rpc)
ZT_IDENTITY(zt_tls_rpc)
ZT_IDENTITY(zt_reschedule_rpc)
ZT_IDENTITY(zt_error_handler)
ZT_IDENTITY(zt_alt_rpc)
ZT_IDENTITY(zt_flag_rpc)
ZT_IDENTITY(zt_count_handler)
ZT_IDENTITY(zt_kick_rpc)
ZT_IDENTITY(zt_post_write_rpc)
ZT_IDENTITY(zt_window_rpc)
ZT_IDENTITY(zt_window_hold_rpc)
ZT_IDENTITY(zt_window_repoint_rpc)
ZT_IDENTITY(zt_crash_rpc)
ZT_IDENTITY(zt_cq_db_rpc)
ZT_IDENTITY(zt_unregistered)

namespace {

using qorsim_test::bits_get;
using qorsim_test::bits_set;
using qorsim_test::mailbox_in;

// The number by which the host calls and the device object commands below name the emulated
// function.
constexpr uint16_t kPf0 = 16;
constexpr const char *kApp = "zembra_test_app";

// Stores the int argument as one byte: 1 when non-zero.
void pack_flag(void *buf, ...)
{
	va_list ap;
	va_start(ap, buf);
	*static_cast<uint8_t *>(buf) = va_arg(ap, int) != 0;
	va_end(ap);
}

// For "zt_sum_rpc" this gives "_xkacc_zembra_dev_arg_unpack_zt_sum_rpc". register_entry also calls
// it with the file name and appends the entry, which gives
// "_xkacc_zembra_dev_arg_unpack_ztfile_zt_sum_rpc".
std::string unpack(const char *entry)
{
	return std::string("_xkacc_zembra_dev_arg_unpack_") + entry;
}

// Registers an entry point the way a plug-in's stub does: the plain unpack
// name, then once more the file-qualified one.
int register_entry(zembra_app app, const char *file, const char *entry, void (*host)(void), size_t arg_size = 8,
		   zembra_func_pack_t pack = nullptr)
{
	int ret = zembra_func_pup_register(app, entry, unpack(entry).c_str(), host, arg_size, pack);
	// Any error of the plain name leads to the second try, not -ENOENT alone, and the caller sees
	// only the second result. So an entry registered twice ends in -EEXIST only if the qualified
	// name is refused for the same reason.
	if (ret)
		ret = zembra_func_pup_register(app, entry, (unpack(file) + "_" + entry).c_str(), host, arg_size, pack);
	return ret;
}

zembra_app_attr app_attr(const char *name)
{
	// Value initialisation leaves the image null and its size 0, so the program is found by name
	// alone. Only the pointer to the name is stored here, so the string has to outlive the
	// attributes.
	zembra_app_attr a{};
	a.name = name;
	a.os_version = 0x0301FFFF;
	return a;
}

// The fixture gives each test one application with its entry points registered and one running
// process. The helpers note the keys, firmware objects, registrations and mappings they make in
// the lists at the end, and TearDown undoes those; what a test creates by itself, such as CQs,
// queues and handlers, it must destroy by itself. zt_alt_rpc and zt_unregistered are left
// unregistered here because tests depend on it.
class ZembraTest : public qorsim_test::SimTest {
protected:
	void SetUp() override
	{
		/* The daemon finds the test program's host build there. */
		setenv("QORSIM_DEVICE_PROGRAMS", ZEMBRA_DEVICE_PROGRAMS_DIR, 1);
		// The variable is set before the base fixture runs, and the base must run before the next
		// steps, as it supplies ctx_ for the protection domain.
		SimTest::SetUp();
		host_ = qorsim_host_open(nullptr);
		ASSERT_NE(host_, nullptr);
		pd_ = ibv_alloc_pd(ctx_);
		ASSERT_NE(pd_, nullptr);
		zembra_app_attr attr = app_attr(kApp);
		// A failed ASSERT ends SetUp at once, but googletest still calls TearDown, which is why
		// TearDown checks these handles for null.
		ASSERT_EQ(zembra_app_create(&attr, &app_), 0);
		ASSERT_EQ(zembra_app_hw_model_register(app_, ZEMBRA_HW_MODEL_2), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_sum_rpc", zt_sum_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_window_write_task", zt_window_write_task), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_fault_rpc", zt_fault_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_tls_rpc", zt_tls_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_reschedule_rpc", zt_reschedule_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_error_handler", zt_error_handler), 0);
		// The one entry with an argument of a single byte and a pack function; the others take the
		// default 8 bytes and no pack function.
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_flag_rpc", zt_flag_rpc, 1, pack_flag), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_count_handler", zt_count_handler), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_kick_rpc", zt_kick_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_post_write_rpc", zt_post_write_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_window_rpc", zt_window_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_window_hold_rpc", zt_window_hold_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_window_repoint_rpc", zt_window_repoint_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_crash_rpc", zt_crash_rpc), 0);
		ASSERT_EQ(register_entry(app_, "ztfile", "zt_cq_db_rpc", zt_cq_db_rpc), 0);
		// The name "ZT" is looked for again in the header of the core dump.
		zembra_process_attr pattr{pd_, 0, "ZT"};
		ASSERT_EQ(zembra_process_create(ctx_, app_, &pattr, &proc_), 0);
	}

	// Children go before their parents: keys before the process, the process before the
	// application, registrations before the memory they cover, and the protection domain after all
	// that was made on it.
	void TearDown() override
	{
		// The keys must go first. Once their process is gone, destroying a key answers -ESRCH,
		// which would fail this check.
		for (zembra_mkey *k : mkeys_)
			EXPECT_EQ(zembra_device_mkey_destroy(k), 0);
		// Null when SetUp stopped early, or when a test destroyed the process itself and cleared
		// the pointer.
		if (proc_) {
			EXPECT_EQ(zembra_process_destroy(proc_), 0);
		}
		if (app_) {
			EXPECT_EQ(zembra_app_destroy(app_), 0);
		}
		for (auto *o : objs_)
			qor5dv_devx_obj_destroy(o);
		// Deregistered before the unmapping below, so that no registration is left over memory
		// that is no longer mapped.
		for (ibv_mr *mr : mrs_)
			EXPECT_EQ(ibv_dereg_mr(mr), 0);
		for (auto &[p, len] : maps_)
			munmap(p, len);
		for (int fd : fds_)
			close(fd);
		if (pd_) {
			EXPECT_EQ(ibv_dealloc_pd(pd_), 0);
		}
		if (host_)
			qorsim_host_close(host_);
		SimTest::TearDown();
	}

	// Runs one entry point to its end and returns its result. The result starts as all ones and
	// tests for failed calls compare with ~0ull, which shows that a failed call stored nothing.
	// `expect` is the code the call itself must return, and a `tls` of 0 means a run without a
	// thread-local record.
	uint64_t call(void (*f)(void), uint64_t arg, int expect = 0, uint64_t tls = 0)
	{
		zembra_process_call_attr a{f, tls, {ZEMBRA_AFFINITY_NONE, 0}};
		uint64_t result = ~0ull;
		EXPECT_EQ(zembra_process_call_with_attr(proc_, &a, &result, arg), expect);
		return result;
	}

	// Each use makes a new device allocation, and nothing here frees it; it lasts until the
	// process goes. The bytes are copied as they are, so T must be a plain record with the layout
	// that the device program shares. After a failure the address is 0.
	template <typename T>
	uint64_t to_dev(const T &v)
	{
		uint64_t daddr = 0;
		EXPECT_EQ(zembra_copy_from_host(proc_, &v, sizeof(v), &daddr), 0);
		return daddr;
	}

	// Reads a snapshot, so tests that wait for a handler call it again on each poll. A failed copy
	// is reported and leaves a zeroed value.
	template <typename T>
	T from_dev(uint64_t daddr)
	{
		T v{};
		EXPECT_EQ(zembra_dev2host_memcpy(proc_, daddr, sizeof(v), &v), 0);
		return v;
	}

	// Waits until the queue ran every call (a deadline for a hung queue).
	bool drained(zembra_cmdq *q)
	{
		// 50000 rounds of at least 100 microseconds: about 5 seconds or more before a queue counts
		// as hung. The result is returned and not asserted, so callers wrap it in ASSERT_TRUE.
		for (int i = 0; i < 50000; i++) {
			if (zembra_cmdq_is_empty(q))
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return false;
	}

	// Waits until `pred` holds (a deadline for a handler that never runs).
	template <typename Pred>
	bool eventually(Pred pred)
	{
		// The predicate is tried before the first sleep, so a condition that already holds costs
		// nothing. Callers compare run counts with ==, so a handler that runs past the wanted
		// count between two polls also ends in the deadline instead of passing.
		for (int i = 0; i < 50000; i++) {
			if (pred())
				return true;
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
		return false;
	}

	// Every kick has its own argument record in device memory, so several host threads may kick at
	// once. Callers expect the entry point to return `count`.
	uint64_t kick(uint32_t cqn, uint32_t count)
	{
		return call(zt_kick_rpc, to_dev(zt_kick_args{cqn, count}));
	}

	// A CQ of `type` in device memory: a one-entry ring and its doorbell record.
	zembra_cq *make_cq(uint32_t type, uint32_t thread_or_eqn, uint64_t *dbr = nullptr)
	{
		// One CQ entry takes 64 bytes, so this ring holds exactly one. Neither block is freed
		// here; they must stay while the CQ lives, and they go with the process.
		uint64_t ring = 0, rec = 0;
		EXPECT_EQ(zembra_buf_dev_alloc(proc_, 64, &ring), 0);
		EXPECT_EQ(zembra_buf_dev_alloc(proc_, 8, &rec), 0);
		zembra_uar *uar = nullptr;
		uint32_t uar_id = 0;
		EXPECT_EQ(zembra_process_get_uar(proc_, &uar), 0);
		EXPECT_EQ(zembra_uar_get_id(uar, &uar_id), 0);
		// The leading 0 is the ring's depth as a power of two: 0 gives one entry, as the 3 in the
		// loopback test gives eight.
		zembra_cq_attr a{0, type, thread_or_eqn, uar_id, 1, 1, ring, rec};
		zembra_cq *cq = nullptr;
		EXPECT_EQ(zembra_cq_create(proc_, ctx_, &a, &cq), 0);
		// Handed out only to callers that check the consumer index in the doorbell record.
		if (dbr)
			*dbr = rec;
		return cq;
	}

	// zt_count_handler on a CQ of its own thread, `hctx` its context (told
	// the CQ's number); not yet run.
	struct CountHandler {
		zembra_event_handler *h = nullptr;
		zembra_cq *cq = nullptr;
		uint32_t cqn = 0;
		uint64_t dbr = 0;
	};
	// The steps depend on each other: the CQ needs the handler's thread number, and the context
	// needs the CQ's number. The caller starts the handler, and destroys both the handler and the
	// CQ; TearDown does not know them.
	CountHandler count_handler(const char *name, uint64_t hctx)
	{
		CountHandler c;
		zembra_event_handler_attr ha{zt_count_handler, 1, hctx, 0, {ZEMBRA_AFFINITY_NONE, 0}, name};
		EXPECT_EQ(zembra_event_handler_create(proc_, &ha, &c.h), 0);
		uint32_t thread = 0;
		EXPECT_EQ(zembra_event_handler_get_thread(c.h, &thread), 0);
		c.cq = make_cq(ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD, thread, &c.dbr);
		EXPECT_EQ(zembra_cq_get_cq_num(c.cq, &c.cqn), 0);
		// Only the cqn field is written, so the counters and settings the caller put into the
		// context stay. It has to be there before the first run, which uses it to hand the CQ its
		// consumer index.
		EXPECT_EQ(zembra_host2dev_memcpy(proc_, &c.cqn, sizeof(c.cqn), hctx + offsetof(zt_handler_ctx, cqn)), 0);
		return c;
	}

	// An RC QP's attributes: an 8-entry send queue at `sq` (its doorbell
	// record at `dbr`), no receive queue, completions on `cqn`.
	zembra_qp_attr rc_qp_attr(uint32_t cqn, uint64_t sq, uint64_t dbr, uint32_t access = 0, uint32_t ops = 0)
	{
		// Fields not named here stay 0. Access and operations default to 0, which is enough for a
		// test that creates the QP and never posts to it.
		zembra_qp_attr qa{};
		qa.transport = ZEMBRA_QP_TRANSPORT_RC;
		qa.access_mask = access;
		qa.ops_flags = ops;
		qa.pd = pd_;
		// 2^3 = 8 blocks of 64 bytes, which is the 512 bytes that callers allocate at `sq`.
		qa.log_sq_depth = 3;
		qa.sq_cqn = cqn;
		qa.rq_cqn = cqn;
		qa.rq_type = 3;
		qa.qp_wq_buff_daddr = sq;
		qa.qp_wq_dbr_daddr = dbr;
		return qa;
	}

	// A device emulation object of PF0; its id.
	uint32_t pf0_device_object()
	{
		// The offsets count bits. The first 128 bits are the command's header, so 128 + 80 is bit
		// 80 of the object that follows it; the 144 bytes are 16 of header and 128 of object.
		std::vector<uint8_t> in = mailbox_in(0xa00, 0x15, 144);
		bits_set(in.data(), in.size(), 128 + 80, 16, kPf0);
		bits_set(in.data(), in.size(), 128 + 96, 1, 1);
		bits_set(in.data(), in.size(), 128 + 97, 1, 1);
		std::vector<uint8_t> out(16);
		qor5dv_devx_obj *dev = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
		// 0 stands for failure, which callers check with ASSERT_NE.
		if (!dev)
			return 0;
		objs_.push_back(dev);
		return dev->object_id;
	}

	// A crossing key of the manager into PF0's host memory (with local write
	// access, or read access only).
	uint32_t crossing_key(bool write = true)
	{
		// Works in three commands: create a device object for PF0, query it for the word that
		// stands for crossing into the function, then create a memory key that carries this word.
		// A failure at any of them returns 0, and the objects made up to then are already in objs_
		// for TearDown.
		std::vector<uint8_t> in = mailbox_in(0xa00, 0x15, 144);
		bits_set(in.data(), in.size(), 128 + 80, 16, kPf0);
		bits_set(in.data(), in.size(), 128 + 96, 1, 1);
		bits_set(in.data(), in.size(), 128 + 97, 1, 1);
		std::vector<uint8_t> out(16);
		qor5dv_devx_obj *dev = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
		if (!dev)
			return 0;
		objs_.push_back(dev);
		std::vector<uint8_t> q = mailbox_in(0xa02, 0x15, 144);
		// The object's number is taken from the create reply and put at the same place, bit 64, in
		// the query.
		bits_set(q.data(), q.size(), 64, 32, bits_get(out.data(), 16, 64, 32));
		bits_set(q.data(), q.size(), 128 + 80, 16, kPf0);
		std::vector<uint8_t> qout(144);
		if (qor5dv_devx_obj_query(dev, q.data(), q.size(), qout.data(), qout.size()))
			return 0;
		const uint32_t crossed = uint32_t(bits_get(qout.data(), qout.size(), 128 + 192, 32));

		// This command is filled in by hand from its first word, without mailbox_in, so `set`
		// counts bits from the start of the whole command.
		std::vector<uint8_t> mk(272, 0);
		auto set = [&](uint32_t off, uint32_t w, uint64_t v) { bits_set(mk.data(), mk.size(), off, w, v); };
		set(0, 16, 0x200);
		set(131, 3, 1);
		set(150, 2, 2);
		// Sets the five access bits 145 to 149, except that bit 148, local write, stays 0 when
		// `write` is false. The other four are the same for both kinds of key.
		for (uint32_t b = 145; b <= 149; b++)
			set(b, 1, b != 148 || write); /* a, rw, rr, lw, lr */
		set(160, 24, 0xffffff);
		set(184, 8, 0x42);
		set(224, 1, 1);
		set(232, 24, pd_->handle);
		set(512, 16, kPf0);
		set(544, 32, crossed);
		std::vector<uint8_t> mout(16);
		qor5dv_devx_obj *key = qor5dv_devx_obj_create(ctx_, mk.data(), mk.size(), mout.data(), mout.size());
		if (!key)
			return 0;
		objs_.push_back(key);
		// The usable key is the 24-bit index from the reply with the low byte that was set at bit
		// 184 above. An index of 0x12 gives 0x1242.
		return uint32_t(bits_get(mout.data(), 16, 72, 24)) << 8 | 0x42;
	}

	// A device memory key over [daddr, daddr + len), destroyed with the test.
	uint32_t device_key(uint64_t daddr, uint64_t len, uint32_t access)
	{
		zembra_device_mkey_attr a{pd_, daddr, len, access};
		zembra_mkey *mk = nullptr;
		uint32_t id = 0;
		EXPECT_EQ(zembra_device_mkey_create(proc_, &a, &mk), 0);
		if (!mk)
			return 0;
		// Listed before its number is asked for, so that the key is destroyed even if that query
		// fails.
		mkeys_.push_back(mk);
		EXPECT_EQ(zembra_mkey_get_id(mk, &id), 0);
		return id;
	}

	// A verbs registration of `len` bytes at `buf`, undone with the test.
	uint32_t host_key(void *buf, size_t len, int access)
	{
		// Local read access needs no flag in verbs, so an `access` of 0 makes a read-only key for
		// the window tests.
		ibv_mr *mr = ibv_reg_mr(pd_, buf, len, access);
		EXPECT_NE(mr, nullptr) << strerror(errno);
		if (!mr)
			return 0;
		mrs_.push_back(mr);
		return mr->lkey;
	}

	// A buffer from a shared mapping of a memfd, as the DMA-buffer allocator
	// makes them; unmapped with the test.
	uint8_t *dma_buffer(size_t len)
	{
		// Sealing must be allowed at creation, else adding the seal below fails.
		int fd = memfd_create("zt-dma-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
		EXPECT_GE(fd, 0);
		// The size is set first and then sealed against shrinking, so the file cannot be cut short
		// under the mapping. Its pages read as zero, which the window tests count on when they
		// check for untouched bytes.
		if (fd < 0 || ftruncate(fd, off_t(len)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) {
			if (fd >= 0)
				close(fd);
			return nullptr;
		}
		/* The mapping keeps the memory; libqor5 finds the descriptor open. */
		void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		EXPECT_NE(p, MAP_FAILED);
		if (p == MAP_FAILED) {
			close(fd);
			return nullptr;
		}
		// The mapping and its descriptor are kept in separate lists; TearDown releases both after
		// the registrations are gone.
		maps_.emplace_back(p, len);
		fds_.push_back(fd);
		return static_cast<uint8_t *>(p);
	}

	// The process's crash record.
	std::string crash_record()
	{
		// The runtime appends ".crash" to the path it is given. A file that cannot be opened gives
		// an empty string, so a caller's search for a line then fails.
		const std::string path = "/opt/dravolin/zt_crash";
		EXPECT_EQ(zembra_crash_data(proc_, path.c_str()), 0);
		std::ifstream c(path + ".crash");
		std::stringstream text;
		text << c.rdbuf();
		return text.str();
	}

	// These stay null until SetUp reaches them, and TearDown takes null as nothing to undo. A test
	// that destroys proc_ must set it back to null.
	qorsim_host *host_ = nullptr;
	ibv_pd *pd_ = nullptr;
	zembra_app app_ = nullptr;
	zembra_process *proc_ = nullptr;
	std::vector<qor5dv_devx_obj *> objs_;
	std::vector<zembra_mkey *> mkeys_;
	std::vector<ibv_mr *> mrs_;
	std::vector<std::pair<void *, size_t>> maps_;
	std::vector<int> fds_;
};

TEST_F(ZembraTest, OnlyReleasesUpToTheRuntimesOwnAreCompatible)
{
	EXPECT_EQ(zembra_version_set(ZEMBRA_VERSION_25_10), ZEMBRA_VERSION_OK);
	// The top byte is the year and the next one the month: 0x19 is 25, 0x1A is 26 and 0x0B is 11.
	// So 25.0 passes, while 25.11 is refused although its year matches.
	EXPECT_EQ(zembra_version_set(0x19000000), ZEMBRA_VERSION_OK);
	EXPECT_EQ(zembra_version_set(0x1A070000), ZEMBRA_VERSION_INCOMPATIBLE); /* 26.7 */
	EXPECT_EQ(zembra_version_set(0x190B0000), ZEMBRA_VERSION_INCOMPATIBLE); /* 25.11 */
	/* The host can make the card's runtime refuse the next checks. */
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_VERSION, 1, nullptr), 0);
	// The fault was armed for one check, so this one is refused and the same version passes again
	// on the next line.
	EXPECT_EQ(zembra_version_set(ZEMBRA_VERSION_25_10), ZEMBRA_VERSION_INCOMPATIBLE);
	EXPECT_EQ(zembra_version_set(ZEMBRA_VERSION_25_10), ZEMBRA_VERSION_OK);
}

TEST_F(ZembraTest, HeldCommandQueueTasksRunOnlyWhenReleasedAndRefusedTasksAreNotQueued)
{
	zembra_cmdq_attr qa{2, 16, ZEMBRA_CMDQ_STATE_RUNNING, 0, nullptr};
	zembra_cmdq *q = nullptr;
	ASSERT_EQ(zembra_cmdq_create(proc_, &qa, &q), 0);
	const uint64_t runs = to_dev(uint64_t(0));
	// With a length of 0 the key and the address can stay 0.
	zt_window_write_args a{};
	a.runs_daddr = runs; /* no bytes to write: only counts its run */
	const uint64_t rec = to_dev(a);

	// The card's own count of the function's runs follows the device's.
	auto card_runs = [this] {
		uint64_t n = ~0ull;
		EXPECT_EQ(qorsim_host_accel_runs(host_, "zt_window_write_task", &n), 0);
		return n;
	};
	// The card's count is compared with this start value, while the device's counter begins at 0
	// in a block of this test.
	const uint64_t before = card_runs();

	// The hold comes before the tasks are added; otherwise a worker could run one of them before
	// the hold took effect.
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_HOLD_CMDQ, 0, nullptr), 0);
	ASSERT_EQ(zembra_cmdq_task_add(q, zt_window_write_task, rec), 0);
	ASSERT_EQ(zembra_cmdq_task_add(q, zt_window_write_task, rec), 0);
	// Gives a queue that ignored the hold time to show it: the counters below would then no longer
	// stand at their start values.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(zembra_cmdq_is_empty(q));
	EXPECT_EQ(from_dev<uint64_t>(runs), 0u);
	EXPECT_EQ(card_runs(), before);
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_RELEASE_CMDQ, 0, nullptr), 0);
	ASSERT_TRUE(drained(q));
	EXPECT_EQ(from_dev<uint64_t>(runs), 2u);
	EXPECT_EQ(card_runs(), before + 2);

	// One addition is refused with -EBUSY, and the same addition then succeeds. The total of 3
	// runs, not 4, shows that the refused task was not kept in the queue.
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_TASK_ADD, 1, nullptr), 0);
	EXPECT_EQ(zembra_cmdq_task_add(q, zt_window_write_task, rec), -EBUSY);
	ASSERT_EQ(zembra_cmdq_task_add(q, zt_window_write_task, rec), 0);
	ASSERT_TRUE(drained(q));
	EXPECT_EQ(from_dev<uint64_t>(runs), 3u);
	EXPECT_EQ(card_runs(), before + 3);
	uint64_t none = ~0ull;
	// An unknown name is no error: the call succeeds and overwrites the all-ones value with 0
	// runs. A name of 128 characters, on the other hand, is refused.
	EXPECT_EQ(qorsim_host_accel_runs(host_, "no_such_entry", &none), 0);
	EXPECT_EQ(none, 0u);
	EXPECT_EQ(qorsim_host_accel_runs(host_, std::string(128, 'x').c_str(), &none), -EINVAL);
	EXPECT_EQ(zembra_cmdq_destroy(q), 0);
}

TEST_F(ZembraTest, CensusCountsTheSessionsAcceleratorObjects)
{
	// Adds up the live objects by kind, for the accelerator's kinds only. A kind without a row has
	// no entry in the map, which is why the comparisons below must treat an absent kind as 0. The
	// row count is capped at the buffer's size before the loop.
	auto accel_rows = [this] {
		std::vector<qorsim_host_census_row> rows(256);
		size_t n = 0;
		EXPECT_EQ(qorsim_host_census(host_, rows.data(), rows.size(), &n), 0);
		std::map<uint32_t, uint32_t> got;
		for (size_t i = 0; i < std::min(n, rows.size()); i++)
			if (rows[i].kind >= QORSIM_CENSUS_ACCEL_PROCESSES && rows[i].kind <= QORSIM_CENSUS_ACCEL_QPS)
				got[rows[i].kind] += rows[i].live;
		return got;
	};
	const auto before = accel_rows();
	EXPECT_EQ(before.at(QORSIM_CENSUS_ACCEL_PROCESSES), 1u);
	uint64_t d = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 64, &d), 0);
	zembra_device_mkey_attr ka{pd_, d, 64, ZEMBRA_ACCESS_LOCAL_WRITE};
	zembra_mkey *mk = nullptr;
	ASSERT_EQ(zembra_device_mkey_create(proc_, &ka, &mk), 0);
	auto after = accel_rows();
	// If the process already held allocations the count must grow by one, and if there was no such
	// row it must now be 1.
	EXPECT_EQ(after[QORSIM_CENSUS_ACCEL_ALLOCS], before.count(QORSIM_CENSUS_ACCEL_ALLOCS)
								  ? before.at(QORSIM_CENSUS_ACCEL_ALLOCS) + 1
								  : 1u);
	EXPECT_EQ(after[QORSIM_CENSUS_ACCEL_KEYS], 1u);
	EXPECT_EQ(zembra_device_mkey_destroy(mk), 0);
	EXPECT_EQ(zembra_buf_dev_free(proc_, d), 0);
	// The maps are compared as a whole, so the rows for the freed block and key must be back at
	// their old counts, or gone if they were not there before.
	EXPECT_EQ(accel_rows(), before);
	EXPECT_EQ(zembra_process_destroy(proc_), 0);
	// Keeps TearDown from destroying the process a second time.
	proc_ = nullptr;
	EXPECT_TRUE(accel_rows().empty());
}

TEST_F(ZembraTest, ApplicationsAreTheCardsProgramsByName)
{
	// Stays null through the refusals, so the check below shows that a failed creation hands out
	// no application.
	zembra_app other = nullptr;
	zembra_app_attr attr = app_attr("no_such_program");
	EXPECT_EQ(zembra_app_create(&attr, &other), -ENOENT);
	EXPECT_EQ(other, nullptr);
	/* A name is a file name of the card's programs, never a path. */
	for (const char *bad : {"../zembra_test_app", ".hidden", "", "a/b"}) {
		attr = app_attr(bad);
		EXPECT_EQ(zembra_app_create(&attr, &other), -EINVAL) << bad;
	}
	/* An image must be the accelerator's: a 64-bit little-endian RISC-V ELF. */
	uint8_t elf[64] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
	// Byte 18 is the low byte of the ELF header's machine field. Nothing else changes between the
	// refused image and the accepted one, so the machine alone decides.
	elf[18] = 62; /* x86-64 */
	attr = app_attr(kApp);
	attr.image = elf;
	attr.image_size = sizeof(elf);
	EXPECT_EQ(zembra_app_create(&attr, &other), -ENOEXEC);
	elf[18] = 243; /* RISC-V */
	// The image is a bare 64-byte header with no program behind it, and creation still accepts it.
	ASSERT_EQ(zembra_app_create(&attr, &other), 0);
	EXPECT_EQ(zembra_app_hw_model_register(other, 3), -EINVAL);
	EXPECT_EQ(zembra_app_destroy(other), 0);
}

TEST_F(ZembraTest, RefusedUnpackNameLeadsToTheFileQualifiedRetry)
{
	/* The image carries only the file-qualified form of this one. */
	EXPECT_EQ(zembra_func_pup_register(app_, "zt_alt_rpc", unpack("zt_alt_rpc").c_str(), zt_alt_rpc, 8, nullptr),
		  -ENOENT);
	// The plain name fails here as it did above, and the retry finds
	// "_xkacc_zembra_dev_arg_unpack_ztfile_zt_alt_rpc".
	ASSERT_EQ(register_entry(app_, "ztfile", "zt_alt_rpc", zt_alt_rpc), 0);
	EXPECT_EQ(call(zt_alt_rpc, 41), 42u);
	/* A host identity once only; a symbol the program does not define is no entry point. */
	EXPECT_EQ(register_entry(app_, "ztfile", "zt_alt_rpc", zt_alt_rpc), -EEXIST);
	EXPECT_EQ(zembra_func_pup_register(app_, "memcpy", "memcpy", zt_unregistered, 8, nullptr), -ENOENT);
	// The unpack name is a good one, so the argument size of 0 is what gets refused.
	EXPECT_EQ(zembra_func_pup_register(app_, "zt_sum_rpc", unpack("zt_sum_rpc").c_str(), zt_unregistered, 0, nullptr),
		  -EINVAL);
	// Both registrations of this identity failed, so it is still unknown and the call never
	// starts; the result keeps its all-ones start value.
	EXPECT_EQ(call(zt_unregistered, 0, -ENOENT), ~0ull);
}

TEST_F(ZembraTest, InjectedRefusalOfAnUnpackNameFailsTheNextRegistrations)
{
	// A second application is needed, as SetUp has already registered zt_sum_rpc with app_.
	zembra_app app = nullptr;
	zembra_app_attr attr = app_attr(kApp);
	ASSERT_EQ(zembra_app_create(&attr, &app), 0);
	const std::string name = unpack("zt_sum_rpc");
	// Two refusals are armed for the plain name. register_entry uses up the first and then finds
	// no file-qualified form of this entry, hence -ENOENT; the direct registration uses up the
	// second, and the one after it succeeds.
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_UNPACK, 2, name.c_str()), 0);
	/* Both forms of the name are tried; the plain one is refused twice. */
	EXPECT_EQ(register_entry(app, "ztfile", "zt_sum_rpc", zt_sum_rpc), -ENOENT);
	EXPECT_EQ(zembra_func_pup_register(app, "zt_sum_rpc", name.c_str(), zt_sum_rpc, 8, nullptr), -ENOENT);
	EXPECT_EQ(zembra_func_pup_register(app, "zt_sum_rpc", name.c_str(), zt_sum_rpc, 8, nullptr), 0);
	EXPECT_EQ(zembra_app_destroy(app), 0);
}

TEST_F(ZembraTest, DeviceMemoryIsTrackedPerAllocation)
{
	uint64_t base = 0, size = 0;
	ASSERT_EQ(zembra_process_mem_info_get(proc_, &base, &size), 0);
	ASSERT_GT(size, 1u << 20);
	uint64_t a = 0, b = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 100, &a), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 100, &b), 0);
	EXPECT_GE(a, base);
	EXPECT_LE(b + 100, base + size);
	// The two blocks must not overlap, whichever of them lies lower.
	EXPECT_TRUE(a + 100 <= b || b + 100 <= a);
	EXPECT_EQ(a % 64, 0u);

	/* Written, set, read back. */
	const char text[] = "device bytes";
	ASSERT_EQ(zembra_host2dev_memcpy(proc_, text, sizeof(text), a), 0);
	// "device " is 7 characters long, so the 5 bytes from there are the word "bytes". The
	// terminator after them stays and ends the string that is compared below.
	ASSERT_EQ(zembra_buf_dev_memset(proc_, a + 7, 'X', 5), 0);
	char back[sizeof(text)] = {};
	ASSERT_EQ(zembra_dev2host_memcpy(proc_, a, sizeof(back), back), 0);
	EXPECT_STREQ(back, "device XXXXX");

	/* Only an allocation's start is freed, once; a freed block comes back zeroed. */
	EXPECT_EQ(zembra_buf_dev_free(proc_, a + 8), -EINVAL);
	// The address lies inside the block but is not its start, so the block stays allocated and the
	// free on the next line still succeeds.
	EXPECT_EQ(zembra_buf_dev_free(proc_, a), 0);
	EXPECT_EQ(zembra_buf_dev_free(proc_, a), -EINVAL);
	uint64_t c = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 100, &c), 0);
	// An equal request gets the block just freed. Its first bytes held the text before, so the
	// zeros read next show that the memory was cleared.
	EXPECT_EQ(c, a);
	EXPECT_EQ(from_dev<uint64_t>(c), 0u);

	/* Nothing outside the heap is reached. */
	EXPECT_EQ(zembra_host2dev_memcpy(proc_, text, sizeof(text), base + size - 4), -EINVAL);
	EXPECT_EQ(zembra_buf_dev_memset(proc_, base - 64, 0, 64), -EINVAL);
	// The address plus 16 wraps around 64 bits to 7, so a bounds check that merely added the two
	// would see a small number.
	EXPECT_EQ(zembra_dev2host_memcpy(proc_, ~0ull - 8, 16, back), -EINVAL);
}

TEST_F(ZembraTest, ArenaExhaustionAndInjectedAllocationFailures)
{
	uint64_t base = 0, size = 0;
	ASSERT_EQ(zembra_process_mem_info_get(proc_, &base, &size), 0);
	uint64_t big = 0, more = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, size * 3 / 4, &big), 0);
	// After three quarters are taken, half of the heap no longer fits, which gives -ENOMEM. A
	// request larger than the whole heap could never fit and gives -EINVAL instead.
	EXPECT_EQ(zembra_buf_dev_alloc(proc_, size / 2, &more), -ENOMEM);
	EXPECT_EQ(zembra_buf_dev_alloc(proc_, size + 1, &more), -EINVAL);
	ASSERT_EQ(zembra_buf_dev_free(proc_, big), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, size / 2, &more), 0);
	ASSERT_EQ(zembra_buf_dev_free(proc_, more), 0);

	// Two failures are armed. zembra_copy_from_host allocates by itself and takes the first, the
	// plain allocation takes the second, and the third request is served.
	ASSERT_EQ(qorsim_host_inject_accel_fault(host_, QORSIM_HOST_ACCEL_FAULT_ALLOC, 2, nullptr), 0);
	const uint64_t v = 7;
	uint64_t d = 0;
	EXPECT_EQ(zembra_copy_from_host(proc_, &v, sizeof(v), &d), -ENOMEM);
	EXPECT_EQ(zembra_buf_dev_alloc(proc_, 64, &d), -ENOMEM);
	ASSERT_EQ(zembra_copy_from_host(proc_, &v, sizeof(v), &d), 0);
	EXPECT_EQ(from_dev<uint64_t>(d), 7u);
}

TEST_F(ZembraTest, SynchronousCallReturnsTheComputedValue)
{
	zt_sum_args args{};
	args.count = 10;
	args.scale = 3;
	// The values are 1 to 10, whose sum is 55; times the scale of 3 the call returns 165.
	std::iota(args.values, args.values + 10, 1);
	const uint64_t daddr = to_dev(args);
	EXPECT_EQ(call(zt_sum_rpc, daddr), 55u * 3);

	/* A one-byte argument as its pack function stores it. */
	EXPECT_EQ(call(zt_flag_rpc, 2), 0x600du);
	// All bits set reaches the pack function as a non-zero int, so it is stored as 1 just as the 2
	// above is.
	EXPECT_EQ(call(zt_flag_rpc, uint64_t(-1)), 0x600du);
	EXPECT_EQ(call(zt_flag_rpc, 0), 0xbadu);

	/* The call's thread-local record; a run ended early returns nothing. */
	const uint64_t tls = to_dev(zt_tls{});
	EXPECT_EQ(call(zt_tls_rpc, 0, 0, tls), tls);
	EXPECT_EQ(call(zt_tls_rpc, 0), 0u);
	// The run ends without a result, yet the call succeeds with 0. That differs from a failed
	// call, whose result would still be all ones.
	EXPECT_EQ(call(zt_reschedule_rpc, 0), 0u);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
}

TEST_F(ZembraTest, CommandQueueTasksWriteThroughAWindowIntoGuestMemory)
{
	uint64_t gpa = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 8192, &gpa), 0);
	const uint32_t key = crossing_key();
	ASSERT_NE(key, 0u);

	// Four records, to match the 4 in the queue's attributes below.
	uint64_t tls[4];
	for (auto &t : tls)
		t = to_dev(zt_tls{});
	zembra_cmdq_attr qa{4, 16, ZEMBRA_CMDQ_STATE_RUNNING, 1, tls};
	zembra_cmdq *q = nullptr;
	ASSERT_EQ(zembra_cmdq_create(proc_, &qa, &q), 0);

	const uint64_t runs = to_dev(uint64_t(0));
	constexpr int kTasks = 16;
	std::vector<uint64_t> recs;
	for (int i = 0; i < kTasks; i++) {
		zt_window_write_args a{};
		a.mkey = key;
		a.len = 64;
		// Task i fills its own 64 bytes from offset 100 + 64 * i, so the tasks may run in any
		// order or at the same time. The last one ends at 100 + 1024 = 1124, well within the 8192
		// bytes allocated.
		a.addr = gpa + 100 + 64 * i;
		a.runs_daddr = runs;
		for (int b = 0; b < 64; b++)
			a.data[b] = uint8_t(i * 64 + b);
		recs.push_back(to_dev(a));
		ASSERT_EQ(zembra_cmdq_task_add(q, zt_window_write_task, recs.back()), 0);
	}
	// Refused when it is added, so it takes no place in the queue and the run count below stays at
	// 16.
	EXPECT_EQ(zembra_cmdq_task_add(q, zt_unregistered, 0), -ENOENT);
	ASSERT_TRUE(drained(q));
	// All tasks share this one counter, so a lost update between two workers would show as a
	// smaller number.
	EXPECT_EQ(from_dev<uint64_t>(runs), uint64_t(kTasks));
	std::vector<uint8_t> got(64 * kTasks);
	ASSERT_EQ(qorsim_host_mem_read(host_, kPf0, gpa + 100, got.data(), got.size()), 0);
	// Task i wrote the values i * 64 + b, cut to a byte. Read in one piece, the 1024 bytes
	// therefore simply count up and start over after 255.
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_EQ(got[i], uint8_t(i)) << i;

	/* A key of the process's own device memory reaches it the same way. */
	uint64_t target = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 64, &target), 0);
	zembra_device_mkey_attr ka{pd_, target, 64, ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_READ};
	zembra_mkey *mk = nullptr;
	ASSERT_EQ(zembra_device_mkey_create(proc_, &ka, &mk), 0);
	uint32_t dkey = 0;
	ASSERT_EQ(zembra_mkey_get_id(mk, &dkey), 0);
	zt_window_write_args a{};
	a.mkey = dkey;
	a.len = 8;
	a.addr = target;
	a.runs_daddr = runs;
	memcpy(a.data, "win-key!", 8);
	// The record is copied to the device when the task is added, so `a` can be changed and used
	// again below.
	ASSERT_EQ(zembra_cmdq_task_add(q, zt_window_write_task, to_dev(a)), 0);
	ASSERT_TRUE(drained(q));
	char back[9] = {};
	ASSERT_EQ(zembra_dev2host_memcpy(proc_, target, 8, back), 0);
	EXPECT_STREQ(back, "win-key!");
	/* The card's DMA reaches device memory through the same key. */
	qorsim_host_dma_req dma = {0, QORSIM_HOST_DMA_LOCAL_READ, dkey, target, QORSIM_HOST_ANY_PD};
	char dma_back[9] = {};
	EXPECT_EQ(qorsim_host_dma(host_, &dma, dma_back, 8), 0);
	EXPECT_STREQ(dma_back, "win-key!");
	/* Outside the key's range the window reaches nothing: the task reports it. */
	a.addr = target + 64;
	const uint64_t outside = to_dev(a);
	// Called directly and not queued, because only a call hands back the entry point's result. The
	// -2 says the window refused the address. Nothing was stored through a bad pointer, so the
	// error status stays clear at the end.
	EXPECT_EQ(call(zt_window_write_task, outside), uint64_t(-2));
	EXPECT_EQ(zembra_device_mkey_destroy(mk), 0);
	EXPECT_EQ(zembra_cmdq_destroy(q), 0);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
}

TEST_F(ZembraTest, FaultSetsTheErrorStatusRunsTheErrorHandlerAndIsDumped)
{
	ASSERT_EQ(zembra_process_error_handler_set(proc_, zt_error_handler), 0);
	// The refused handler does not replace the one set before, which the runs counted below show.
	EXPECT_EQ(zembra_process_error_handler_set(proc_, zt_unregistered), -ENOENT);
	const uint64_t ctx = to_dev(zt_err_ctx{});
	// The handler finds its context through this record. The 7 is an arbitrary mark that it must
	// copy into the context, which proves that it ran with the failed thread's own record.
	const uint64_t tls = to_dev(zt_tls{ctx, 7, 0});
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);

	// The argument is the address the entry point faults on; the dump and the crash record must
	// name the same 0x10 later.
	EXPECT_EQ(call(zt_fault_rpc, 0x10, -EFAULT, tls), ~0ull);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_DEVICE_FAULT);
	const auto seen = from_dev<zt_err_ctx>(ctx);
	EXPECT_EQ(seen.handled, 1u);
	EXPECT_EQ(seen.wrapped, 1u);
	EXPECT_EQ(seen.kind, 7u);

	/* A command-queue worker that faults runs the handler with its own record. */
	const uint64_t wctx = to_dev(zt_err_ctx{});
	const uint64_t wtls = to_dev(zt_tls{wctx, 3, 0});
	// One worker and one record, so both faulting tasks below are sure to hit the same worker.
	zembra_cmdq_attr qa{1, 1, ZEMBRA_CMDQ_STATE_RUNNING, 1, &wtls};
	zembra_cmdq *q = nullptr;
	ASSERT_EQ(zembra_cmdq_create(proc_, &qa, &q), 0);
	ASSERT_EQ(zembra_cmdq_task_add(q, zt_fault_rpc, 0x20), 0);
	// A task that faults still counts as run; otherwise the queue would never become empty.
	ASSERT_TRUE(drained(q));
	EXPECT_EQ(from_dev<zt_err_ctx>(wctx).handled, 1u);
	/* The same worker faults again: its first fault left it able to take
	 * the next one (a handler that blocks every signal while it runs, as a
	 * sanitizer's does, must not leave them blocked after the jump). */
	ASSERT_EQ(zembra_cmdq_task_add(q, zt_fault_rpc, 0x28), 0);
	ASSERT_TRUE(drained(q));
	EXPECT_EQ(from_dev<zt_err_ctx>(wctx).handled, 2u);
	EXPECT_EQ(from_dev<zt_err_ctx>(wctx).kind, 3u);
	/* The process still serves calls. */
	zt_sum_args args{};
	args.count = 1;
	args.scale = 1;
	args.values[0] = 9;
	EXPECT_EQ(call(zt_sum_rpc, to_dev(args)), 9u);
	EXPECT_EQ(zembra_cmdq_destroy(q), 0);

	/* The dump names the first fault. */
	const std::string path = "/opt/dravolin/zt_coredump";
	// Three faults have happened by now, at 0x10, 0x20 and 0x28. The header must still tell of the
	// first, with its address and its thread-local record.
	ASSERT_EQ(zembra_coredump_create(proc_, path.c_str()), 0);
	std::ifstream f(path, std::ios::binary);
	std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	// Checked before the header is copied out, so that a short file is not read past its end.
	ASSERT_GE(bytes.size(), sizeof(zembra_dump_header));
	zembra_dump_header h;
	memcpy(&h, bytes.data(), sizeof(h));
	// The mark is exactly 8 characters and is read with that length, not as a terminated string.
	EXPECT_EQ(std::string(h.magic, 8), ZEMBRA_DUMP_MAGIC);
	EXPECT_EQ(h.version, ZEMBRA_DUMP_VERSION);
	EXPECT_EQ(h.err_status, uint32_t(ZEMBRA_ERR_DEVICE_FAULT));
	EXPECT_EQ(h.fault_addr, 0x10u);
	EXPECT_EQ(h.fault_tls, tls);
	EXPECT_STREQ(h.function, "zt_fault_rpc");
	EXPECT_STREQ(h.process, "ZT");
	EXPECT_EQ(h.truncated, 0u);
	/* Every allocated block, each with its bytes: the first is the error context. */
	ASSERT_GE(h.num_blocks, 4u);
	zembra_dump_block b;
	// The file is the header, then a block record followed directly by that block's bytes; the two
	// copies here step over them in this order.
	memcpy(&b, bytes.data() + sizeof(h), sizeof(b));
	EXPECT_EQ(b.daddr, ctx);
	zt_err_ctx dumped;
	memcpy(&dumped, bytes.data() + sizeof(h) + sizeof(b), sizeof(dumped));
	EXPECT_EQ(dumped.handled, 1u);

	ASSERT_EQ(zembra_crash_data(proc_, path.c_str()), 0);
	std::ifstream c(path + ".crash");
	std::stringstream crash;
	crash << c.rdbuf();
	EXPECT_NE(crash.str().find("function: zt_fault_rpc\n"), std::string::npos) << crash.str();
	EXPECT_NE(crash.str().find("fault_address: 0x10\n"), std::string::npos) << crash.str();
	EXPECT_NE(crash.str().find("error_status: 1\n"), std::string::npos) << crash.str();
}

TEST_F(ZembraTest, ProcessesBelongToTheirSession)
{
	zembra_process *p = nullptr;
	// The second field has to be 0; a process that asks for anything else there is refused.
	zembra_process_attr bad_pcc{pd_, 1, "X"};
	EXPECT_EQ(zembra_process_create(ctx_, app_, &bad_pcc, &p), -EINVAL);
	/* Another session's process is not found through this one. */
	ibv_context *other = qorsim_test::open_devx("qor5_0");
	ASSERT_NE(other, nullptr);
	ibv_pd *opd = ibv_alloc_pd(other);
	ASSERT_NE(opd, nullptr);
	zembra_process_attr attr{opd, 0, "other"};
	// The application belongs to no session: the same app_ serves processes on both.
	ASSERT_EQ(zembra_process_create(other, app_, &attr, &p), 0);
	/* A PD of another session is refused. */
	zembra_process *q = nullptr;
	zembra_process_attr foreign{opd, 0, "foreign"};
	EXPECT_EQ(zembra_process_create(ctx_, app_, &foreign, &q), -EINVAL);
	EXPECT_EQ(zembra_err_status_get(p), ZEMBRA_ERR_NONE);
	// The process goes before its protection domain, and the domain before its device context.
	EXPECT_EQ(zembra_process_destroy(p), 0);
	EXPECT_EQ(ibv_dealloc_pd(opd), 0);
	EXPECT_EQ(ibv_close_device(other), 0);
}

TEST_F(ZembraTest, UarIdsNameTheFunctions)
{
	zembra_uar *uar = nullptr;
	ASSERT_EQ(zembra_process_get_uar(proc_, &uar), 0);
	// Starts at 99 because the expected number is 0, which an untouched variable must not pass
	// for.
	uint32_t ext = 99;
	ASSERT_EQ(zembra_uar_get_extended_id(uar, &ext), 0);
	EXPECT_EQ(ext, 0u); /* qor5_0 */
	ibv_context *p1 = qorsim_test::open_devx("qor5_1");
	ASSERT_NE(p1, nullptr);
	zembra_uar *ext_uar = nullptr;
	ASSERT_EQ(zembra_uar_extend(uar, p1, &ext_uar), 0);
	ASSERT_EQ(zembra_uar_get_extended_id(ext_uar, &ext), 0);
	EXPECT_EQ(ext, 1u); /* qor5_1 */
	// The extension refers to the other function's context, so it is destroyed before that is
	// closed.
	EXPECT_EQ(zembra_uar_destroy(ext_uar), 0);
	EXPECT_EQ(ibv_close_device(p1), 0);
}

// A device key over the process's memory on another function's PD: refused
// until the process's UAR is extended to that function, a key of that
// function after, until the key goes.
TEST_F(ZembraTest, KeyOnAnotherFunctionsPdNeedsTheUarExtendedToIt)
{
	uint64_t d = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 256, &d), 0);
	ibv_context *p1 = qorsim_test::open_devx("qor5_1");
	ASSERT_NE(p1, nullptr);
	ibv_pd *pd1 = ibv_alloc_pd(p1);
	ASSERT_NE(pd1, nullptr);
	zembra_device_mkey_attr ka{pd1, d, 256, ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_READ};
	zembra_mkey *mk = nullptr;
	// The same attributes are used for all three creations in this test, so only the extension can
	// account for the different answers.
	EXPECT_EQ(zembra_device_mkey_create(proc_, &ka, &mk), -EINVAL);
	zembra_uar *uar = nullptr, *ext = nullptr;
	ASSERT_EQ(zembra_process_get_uar(proc_, &uar), 0);
	ASSERT_EQ(zembra_uar_extend(uar, p1, &ext), 0);
	ASSERT_EQ(zembra_device_mkey_create(proc_, &ka, &mk), 0);
	uint32_t id = 0;
	EXPECT_EQ(zembra_mkey_get_id(mk, &id), 0);
	EXPECT_NE(id, 0u);
	// The key goes first, while the extension that it needs still exists.
	EXPECT_EQ(zembra_device_mkey_destroy(mk), 0);
	EXPECT_EQ(zembra_uar_destroy(ext), 0);
	EXPECT_EQ(zembra_device_mkey_create(proc_, &ka, &mk), -EINVAL) << "the extension is gone";
	EXPECT_EQ(ibv_dealloc_pd(pd1), 0);
	EXPECT_EQ(ibv_close_device(p1), 0);
	EXPECT_EQ(zembra_buf_dev_free(proc_, d), 0);
}

TEST_F(ZembraTest, EventHandlerRunsOncePerCqEntryAndNeverTwiceAtOnce)
{
	// The last field makes each run spin for 20000 ticks, long enough for a second run at the same
	// time to be noticed in `overlaps`.
	const uint64_t hctx = to_dev(zt_handler_ctx{0, 0, 0, 0, 0, 0, 20000});
	const uint64_t tls = to_dev(zt_tls{});
	zembra_event_handler_attr ha{zt_count_handler, 1, hctx, tls, {ZEMBRA_AFFINITY_STRICT, 3}, "p0q0db"};
	zembra_event_handler *h = nullptr;
	ASSERT_EQ(zembra_event_handler_create(proc_, &ha, &h), 0);
	uint32_t thread = 0;
	ASSERT_EQ(zembra_event_handler_get_thread(h, &thread), 0);
	/* Its thread is a firmware object of the session, running. */
	qor5dv_devx_obj *tobj = zembra_event_handler_get_thread_obj(h);
	ASSERT_NE(tobj, nullptr);
	EXPECT_EQ(tobj->object_id, thread);
	std::vector<uint8_t> q = mailbox_in(0xa02, 0x2b, 16), qout(144);
	bits_set(q.data(), q.size(), 64, 32, thread);
	ASSERT_EQ(qor5dv_devx_obj_query(tobj, q.data(), q.size(), qout.data(), qout.size()), 0);
	// The state reads 1 although zembra_event_handler_run has not been called yet, so the thread
	// object is live before the handler is started.
	EXPECT_EQ(bits_get(qout.data(), qout.size(), 476, 4), 1u);

	uint64_t dbr = 0;
	zembra_cq *cq = make_cq(ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD, thread, &dbr);
	ASSERT_NE(cq, nullptr);
	uint32_t cqn = 0;
	ASSERT_EQ(zembra_cq_get_cq_num(cq, &cqn), 0);
	/* One numbering with the firmware's CQs. */
	ASSERT_NE(zembra_cq_devx_obj_get(cq), nullptr);
	EXPECT_EQ(zembra_cq_devx_obj_get(cq)->object_id, cqn);
	ASSERT_EQ(zembra_host2dev_memcpy(proc_, &cqn, sizeof(cqn), hctx + offsetof(zt_handler_ctx, cqn)), 0);

	/* Events before the handler runs wait for it. */
	EXPECT_EQ(kick(cqn, 3), 3u);
	EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).runs, 0u);
	ASSERT_EQ(zembra_event_handler_run(h, hctx), 0);
	ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 3; }));

	/* Events from several threads at once: one run each, one at a time. */
	std::vector<std::thread> kickers;
	// Four threads with 25 events each make 100, and the 3 from before bring the total to 103.
	for (int i = 0; i < 4; i++)
		kickers.emplace_back([&] { kick(cqn, 25); });
	for (auto &k : kickers)
		k.join();
	ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 103; }));
	// Leaves time for a run too many, which the poll above would miss because it stops as soon as
	// 103 is reached.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	const auto c = from_dev<zt_handler_ctx>(hctx);
	EXPECT_EQ(c.runs, 103u);
	EXPECT_EQ(c.overlaps, 0u);
	EXPECT_EQ(c.busy, 0u);
	/* Each run handed the CQ its consumer index. */
	EXPECT_EQ(be32toh(from_dev<uint32_t>(dbr)), 103u);

	/* Destroyed, the handler runs no more. */
	ASSERT_EQ(zembra_event_handler_destroy(h), 0);
	// The CQ outlives its handler and still accepts the events; they just start nothing.
	EXPECT_EQ(kick(cqn, 2), 2u);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).runs, 103u);
	EXPECT_EQ(zembra_cq_destroy(cq), 0);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
}

TEST_F(ZembraTest, RetriggerRunsAgainAtOnceRescheduleWaitsForTheNextEvent)
{
	// The fourth field allows 4 retriggers. One event then gives its own run and four more, 5 in
	// all, and the next event gives a single run, the sixth.
	const uint64_t hctx = to_dev(zt_handler_ctx{0, 0, 0, 4, 0, 0, 0});
	const CountHandler c = count_handler("p0q1nw", hctx);
	zembra_event_handler *h = c.h;
	zembra_cq *cq = c.cq;
	const uint32_t cqn = c.cqn;
	ASSERT_NE(cq, nullptr);
	uint32_t thread = 0;
	ASSERT_EQ(zembra_event_handler_get_thread(h, &thread), 0);
	/* Started without an event: nothing runs. */
	ASSERT_EQ(zembra_event_handler_run(h, hctx), 0);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).runs, 0u);
	/* One event: the run and the four it retriggered. */
	EXPECT_EQ(kick(cqn, 1), 1u);
	ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 5; }));
	// Without the wait, a further run after the fifth could slip past the check below.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).runs, 5u);
	EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).retriggers_left, 0u);
	EXPECT_EQ(kick(cqn, 1), 1u);
	ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 6; }));

	/* A CQ of a thread the process does not have is refused. */
	uint64_t ring = 0, rec = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 64, &ring), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 8, &rec), 0);
	zembra_cq_attr bad{0, ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD, thread + 1000, 0, 1, 1, ring, rec};
	zembra_cq *none = nullptr;
	EXPECT_EQ(zembra_cq_create(proc_, ctx_, &bad, &none), -EINVAL);
	// The thread is made valid again, so that the ring's address is the only fault left.
	bad.thread_or_eqn = thread;
	bad.cq_ring_daddr = 8; /* not device memory of the process */
	EXPECT_EQ(zembra_cq_create(proc_, ctx_, &bad, &none), -EINVAL);
	EXPECT_EQ(zembra_cq_destroy(cq), 0);
	EXPECT_EQ(zembra_event_handler_destroy(h), 0);
}

TEST_F(ZembraTest, EmulatedEqCqRaisesTheFunctionsMsix)
{
	const uint32_t dev = pf0_device_object();
	ASSERT_NE(dev, 0u);
	/* The emulated device's EQ for vector 2. */
	std::vector<uint8_t> in = mailbox_in(0xa00, 0x49, 80), out(16);
	// The object's body begins at bit 128, so vector 2 at bit 564 lies at bit 436 of the body.
	bits_set(in.data(), in.size(), 216, 8, 1); /* virtio-net */
	bits_set(in.data(), in.size(), 224, 32, dev);
	bits_set(in.data(), in.size(), 564, 12, 2);
	qor5dv_devx_obj *eq = qor5dv_devx_obj_create(ctx_, in.data(), in.size(), out.data(), out.size());
	ASSERT_NE(eq, nullptr) << std::hex << bits_get(out.data(), 16, 32, 32);
	objs_.push_back(eq);

	// For this CQ type the number names the emulated EQ, where a handler's CQ would name a thread.
	zembra_cq *cq = make_cq(ZEMBRA_CQ_ELEMENT_TYPE_XKA_MSIX_EMULATED_CQ, eq->object_id);
	ASSERT_NE(cq, nullptr);
	uint32_t cqn = 0;
	ASSERT_EQ(zembra_cq_get_cq_num(cq, &cqn), 0);
	uint64_t before = 0, after = 0;
	ASSERT_EQ(qorsim_host_msix_count(host_, kPf0, 2, &before), 0);
	// The count is read straight after the kick with no wait, so the interrupts must have been
	// raised by the time the call returns.
	EXPECT_EQ(kick(cqn, 3), 3u);
	ASSERT_EQ(qorsim_host_msix_count(host_, kPf0, 2, &after), 0);
	EXPECT_EQ(after - before, 3u);
	// Vector 1 is compared with 0 and not with an earlier reading: no interrupt may have gone to a
	// vector other than the EQ's own.
	ASSERT_EQ(qorsim_host_msix_count(host_, kPf0, 1, &after), 0);
	EXPECT_EQ(after, 0u);
	EXPECT_EQ(zembra_cq_destroy(cq), 0);

	/* An EQ number that names no emulated EQ is refused. */
	uint64_t ring = 0, rec = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 64, &ring), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 8, &rec), 0);
	zembra_cq_attr bad{0, ZEMBRA_CQ_ELEMENT_TYPE_XKA_MSIX_EMULATED_CQ, 0xfffff, 0, 1, 1, ring, rec};
	zembra_cq *none = nullptr;
	EXPECT_EQ(zembra_cq_create(proc_, ctx_, &bad, &none), -EINVAL);
}

struct LoopbackCase {
	uint32_t cq_type;
	const char *name;
};

// The whole path runs once per kind of send CQ. The handler's kind also checks that completions
// start runs, and the two kinds take different ways into the error state.
class ZembraQpTest : public ZembraTest, public testing::WithParamInterface<LoopbackCase> {};

TEST_P(ZembraQpTest, LoopbackQpCopiesDeviceMemoryUntilForcedIntoError)
{
	/* The send CQ (8 entries): a plain CQ on completion vector 0, or a CQ of a
	 * handler's thread (each completion runs the handler); a QP connected
	 * to itself. */
	uint64_t ring = 0, cq_dbr = 0, sq = 0, qp_dbr = 0, buf = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 8 * 64, &ring), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 64, &cq_dbr), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 8 * 64, &sq), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 64, &qp_dbr), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(proc_, 4096, &buf), 0);
	const bool handler = GetParam().cq_type == ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD;
	const uint64_t hctx = to_dev(zt_handler_ctx{0, 0, 0, 0, 0, 0, 0});
	zembra_event_handler *h = nullptr;
	uint32_t target = 0x10;
	if (handler) {
		zembra_event_handler_attr ha{zt_count_handler, 1, hctx, 0, {ZEMBRA_AFFINITY_NONE, 0}, "dma_q_0"};
		ASSERT_EQ(zembra_event_handler_create(proc_, &ha, &h), 0);
		ASSERT_EQ(zembra_event_handler_get_thread(h, &target), 0);
	}
	// A depth of 3 gives 2^3 = 8 entries, matching the 8 * 64 bytes allocated for the ring.
	zembra_cq_attr ca{3, GetParam().cq_type, target, 0, 0, 1, ring, cq_dbr};
	zembra_cq *cq = nullptr;
	ASSERT_EQ(zembra_cq_create(proc_, ctx_, &ca, &cq), 0);
	uint32_t cqn = 0;
	ASSERT_EQ(zembra_cq_get_cq_num(cq, &cqn), 0);
	if (handler) {
		// The context must hold the CQ's number before the handler is started, as its runs use it
		// to update the consumer index.
		ASSERT_EQ(zembra_host2dev_memcpy(proc_, &cqn, sizeof(cqn), hctx + offsetof(zt_handler_ctx, cqn)), 0);
		ASSERT_EQ(zembra_event_handler_run(h, hctx), 0);
	}

	const uint32_t access = ZEMBRA_ACCESS_LOCAL_WRITE | ZEMBRA_ACCESS_REMOTE_WRITE | ZEMBRA_ACCESS_REMOTE_READ |
				ZEMBRA_ACCESS_REMOTE_ATOMIC;
	zembra_qp_attr qa = rc_qp_attr(cqn, sq, qp_dbr, access,
				       ZEMBRA_QP_OP_RDMA_WRITE | ZEMBRA_QP_OP_RDMA_READ | ZEMBRA_QP_OP_ATOMIC_CMP_SWAP);
	zembra_qp *qp = nullptr;
	ASSERT_EQ(zembra_qp_create(proc_, ctx_, &qa, &qp), 0);
	uint32_t qpn = 0, state = 99;
	ASSERT_EQ(zembra_qp_get_qp_num(qp, &qpn), 0);
	EXPECT_EQ(zembra_qp_get_object(qp)->object_id, qpn);
	ASSERT_EQ(zembra_qp_get_state(qp, &state), 0);
	EXPECT_EQ(state, uint32_t(ZEMBRA_QP_STATE_RST));

	// One record serves every step: only next_state changes between the calls. The remote number
	// is the QP's own, which makes the loopback.
	zembra_qp_modify_attr ma{};
	ma.remote_qpn = qpn;
	ma.access_mask = access;
	ma.path_mtu = 3;
	ma.min_rnr_nak_timer = 18;
	ma.retry_count = 7;
	ma.port = 1;
	ma.log_rra_max = 4;
	ma.log_sra_max = 4;
	ma.fl = 1;
	ma.grh = 1;
	/* Only the next state along the way. */
	ma.next_state = ZEMBRA_QP_STATE_RTS;
	// A jump from reset straight to ready-to-send is refused. It must also leave the QP in reset,
	// or the step to INIT in the loop below would fail.
	EXPECT_EQ(zembra_qp_modify(qp, &ma), -EINVAL);
	for (uint32_t next : {ZEMBRA_QP_STATE_INIT, ZEMBRA_QP_STATE_RTR, ZEMBRA_QP_STATE_RTS}) {
		ma.next_state = next;
		ASSERT_EQ(zembra_qp_modify(qp, &ma), 0) << next;
		ASSERT_EQ(zembra_qp_get_state(qp, &state), 0);
		EXPECT_EQ(state, next);
	}
	/* The card's own tables, as the host reads them: the QP connected to
	 * itself in RTS, the handler on its unit. */
	std::vector<qorsim_host_accel_row> rows(64);
	size_t n = 0;
	ASSERT_EQ(qorsim_host_accel_table(host_, rows.data(), rows.size(), &n), 0);
	// The table may report more rows than the buffer holds, so the size is cut to the smaller of
	// the two.
	rows.resize(std::min(n, rows.size()));
	size_t qps = 0, handlers = 0;
	for (const auto &r : rows) {
		if (r.kind == QORSIM_HOST_ACCEL_QP) {
			qps++;
			EXPECT_EQ(r.id, qpn);
			EXPECT_EQ(r.value, uint32_t(ZEMBRA_QP_STATE_RTS));
			EXPECT_EQ(r.remote, qpn);
			EXPECT_TRUE(r.flag);
		} else {
			// Any row that is not a QP is taken for a handler, so a row of an unexpected kind
			// would fail the name check.
			handlers++;
			EXPECT_STREQ(r.name, "dma_q_0");
			EXPECT_TRUE(r.flag) << "run once";
		}
	}
	EXPECT_EQ(qps, 1u);
	EXPECT_EQ(handlers, handler ? 1u : 0u);

	// One key covers the whole 4096-byte buffer, so it serves as both the local key of the source
	// and the remote key of the destination.
	zembra_device_mkey_attr ka{pd_, buf, 4096, access};
	zembra_mkey *mk = nullptr;
	ASSERT_EQ(zembra_device_mkey_create(proc_, &ka, &mk), 0);
	uint32_t key = 0;
	ASSERT_EQ(zembra_mkey_get_id(mk, &key), 0);
	std::vector<uint8_t> pattern(256);
	// The bytes run from 1 to 255 and the last one wraps to 0, so the pattern differs clearly from
	// the zeroed destination.
	std::iota(pattern.begin(), pattern.end(), 1);
	ASSERT_EQ(zembra_host2dev_memcpy(proc_, pattern.data(), pattern.size(), buf), 0);

	auto cqe = [&](uint32_t i) {
		std::array<uint8_t, 64> e{};
		EXPECT_EQ(zembra_dev2host_memcpy(proc_, ring + 64 * i, 64, e.data()), 0);
		return e;
	};
	auto owned = [&](uint32_t i) {
		/* Written by the card in its first pass: owner bit 0, a valid opcode. */
		const auto e = cqe(i);
		// Only entries 0 and 1 of the 8 are used, so the ring never wraps and the first-pass owner
		// bit is right for both.
		return (e[63] & 1) == 0 && (e[63] >> 4) != 0xf;
	};

	// 256 bytes go from the start of the buffer to offset 2048, so source and destination do not
	// overlap. The producer index is 0 for the first block of the ring.
	zt_post_args pa{qpn, 0, sq, 8, uint32_t(pattern.size()), key, key, buf, buf + 2048, qp_dbr};
	EXPECT_EQ(call(zt_post_write_rpc, to_dev(pa)), 0u);
	ASSERT_TRUE(eventually([&] { return owned(0); }));
	auto e = cqe(0);
	EXPECT_EQ(e[63] >> 4, 0); /* requester */
	EXPECT_EQ(e[56], 0x08);   /* RDMA write */
	std::vector<uint8_t> copied(pattern.size());
	ASSERT_EQ(zembra_dev2host_memcpy(proc_, buf + 2048, copied.size(), copied.data()), 0);
	EXPECT_EQ(copied, pattern);
	if (handler) {
		ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 1; }));
	}

	/* Forced into error, by the runtime's call or by the card (the host's
	 * fault rule): later work is flushed. */
	EXPECT_EQ(qorsim_host_accel_qp_error(host_, qpn + 0x1000), -ENOENT);
	if (handler)
		ASSERT_EQ(qorsim_host_accel_qp_error(host_, qpn), 0);
	else
		ASSERT_EQ(zembra_qp_set_err_state(qp), 0);
	ASSERT_EQ(zembra_qp_get_state(qp, &state), 0);
	EXPECT_EQ(state, uint32_t(ZEMBRA_QP_STATE_ERR));
	// The second request takes the next block of the ring and aims at offset 3072, which nothing
	// has written yet. Zeros found there later prove that the flushed write moved no data.
	pa.pi = 1;
	pa.dst = buf + 3072;
	// Posting to a QP in error still returns 0; the failure shows only in the completion.
	EXPECT_EQ(call(zt_post_write_rpc, to_dev(pa)), 0u);
	ASSERT_TRUE(eventually([&] { return owned(1); }));
	e = cqe(1);
	EXPECT_EQ(e[63] >> 4, 13); /* requester error */
	EXPECT_EQ(e[55], 0x05);    /* flushed */
	std::vector<uint8_t> untouched(pattern.size());
	ASSERT_EQ(zembra_dev2host_memcpy(proc_, buf + 3072, untouched.size(), untouched.data()), 0);
	EXPECT_EQ(untouched, std::vector<uint8_t>(pattern.size(), 0));
	if (handler) {
		// The error completion raises an event like the good one did, which makes the second run.
		ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 2; }));
		EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).overlaps, 0u);
	}

	// Taken down from the user to the used: the QP, its key, the CQ it completes on, and last the
	// handler whose thread the CQ names.
	EXPECT_EQ(zembra_qp_destroy(qp), 0);
	EXPECT_EQ(zembra_device_mkey_destroy(mk), 0);
	EXPECT_EQ(zembra_cq_destroy(cq), 0);
	if (h) {
		EXPECT_EQ(zembra_event_handler_destroy(h), 0);
	}
}

INSTANTIATE_TEST_SUITE_P(CqTypes, ZembraQpTest,
			 testing::Values(LoopbackCase{ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ, "Plain"},
					 LoopbackCase{ZEMBRA_CQ_ELEMENT_TYPE_XKA_THREAD, "Thread"}),
			 [](const testing::TestParamInfo<LoopbackCase> &i) { return std::string(i.param.name); });


// --- Windows as strict as the card's keys ----------------------------------------

enum class KeyKind { Device, Crossing, DmaBuffer, HostHeap };
// The first value is the one access that must work; each of the other three must end in a fault.
enum class Access { Inside, StraddlingTheEnd, WriteWithoutWriteAccess, AfterSwitch };

struct WindowCase {
	KeyKind kind;
	Access access;
	const char *name;
};

// Crosses four kinds of memory with four kinds of access. target() hides how each kind is made and
// read back, so the test body is the same for all of them.
class ZembraWindowTest : public ZembraTest, public testing::WithParamInterface<WindowCase> {
protected:
	// Each key reaches kSpan bytes that end on a page boundary.
	static constexpr uint32_t kSpan = 8192;

	struct Target {
		uint32_t key = 0;
		uint64_t addr = 0; // where the key's memory starts, as the key names it
		// Reads behind the window's back, by the means that fit the kind of memory. It stays empty
		// when no buffer could be made; the key is then 0, and the test stops before using it.
		std::function<std::vector<uint8_t>()> read; // the memory's bytes now
	};

	// A key of the case's kind, with local write access or read only.
	Target target(bool write)
	{
		Target t;
		switch (GetParam().kind) {
		case KeyKind::Device: {
			uint64_t d = 0;
			// Allocations are aligned to 64 bytes only, so one page more is asked for and the
			// start is rounded up. For instance 0x10040 becomes 0x11000; at most 4095 bytes are
			// skipped, so the 8192 bytes always fit.
			EXPECT_EQ(zembra_buf_dev_alloc(proc_, kSpan + 4096, &d), 0);
			t.addr = (d + 4095) & ~uint64_t(4095);
			t.key = device_key(t.addr, kSpan, write ? ZEMBRA_ACCESS_LOCAL_WRITE : 0);
			t.read = [this, a = t.addr] {
				std::vector<uint8_t> b(kSpan);
				EXPECT_EQ(zembra_dev2host_memcpy(proc_, a, b.size(), b.data()), 0);
				return b;
			};
			break;
		}
		case KeyKind::Crossing:
			EXPECT_EQ(qorsim_host_mem_alloc(host_, kPf0, kSpan, &t.addr), 0);
			// crossing_key takes no range, so the end that the straddling access runs over is the
			// end of the host allocation and not of the key.
			t.key = crossing_key(write);
			t.read = [this, a = t.addr] {
				std::vector<uint8_t> b(kSpan);
				EXPECT_EQ(qorsim_host_mem_read(host_, kPf0, a, b.data(), b.size()), 0);
				return b;
			};
			break;
		case KeyKind::DmaBuffer:
		case KeyKind::HostHeap: {
			uint8_t *p = nullptr;
			if (GetParam().kind == KeyKind::DmaBuffer) {
				p = dma_buffer(kSpan);
			} else {
				// make_unique zeroes the array, which the checks for untouched bytes need.
				heap_.push_back(std::make_unique<uint8_t[]>(kSpan));
				p = heap_.back().get();
			}
			if (!p)
				return t;
			t.addr = reinterpret_cast<uintptr_t>(p);
			t.key = host_key(p, kSpan, write ? IBV_ACCESS_LOCAL_WRITE : 0);
			t.read = [p] { return std::vector<uint8_t>(p, p + kSpan); };
			break;
		}
		}
		return t;
	}

	uint64_t window(const zt_window_args &a, int expect, uint64_t tls)
	{
		return call(zt_window_rpc, to_dev(a), expect, tls);
	}

	std::vector<std::unique_ptr<uint8_t[]>> heap_; // freed after the keys (TearDown)
};

TEST_P(ZembraWindowTest, InsideWorksEveryOtherAccessFaults)
{
	ASSERT_EQ(zembra_process_error_handler_set(proc_, zt_error_handler), 0);
	const uint64_t ctx = to_dev(zt_err_ctx{});
	const uint64_t tls = to_dev(zt_tls{ctx, 5, 0});
	const Access access = GetParam().access;
	// Only the case about missing write access gets a read-only key, so the other faults cannot be
	// put down to that.
	Target t = target(access != Access::WriteWithoutWriteAccess);
	ASSERT_NE(t.key, 0u);

	zt_window_args a{};
	a.mkey = t.key;
	a.fill = 0x5a;
	switch (access) {
	case Access::Inside: {
		a.op = ZT_WINDOW_WRITE;
		a.addr = t.addr + 100;
		a.len = 64;
		EXPECT_EQ(window(a, 0, tls), 0u);
		const std::vector<uint8_t> now = t.read();
		// The whole span is compared, so a store just before or after the 64 bytes would be found
		// as well.
		for (uint32_t i = 0; i < kSpan; i++)
			ASSERT_EQ(now[i], i >= 100 && i < 164 ? 0x5a : 0) << i;
		/* Read back through the window, up to the key's last byte. */
		a.op = ZT_WINDOW_READ;
		// The last 64 bytes were never written, so their sum is 0; a refusal or a fault at the
		// key's last byte would give another answer.
		a.addr = t.addr + kSpan - 64;
		EXPECT_EQ(window(a, 0, tls), 0u);
		a.addr = t.addr + 100;
		// 64 bytes of 0x5a, which is 90, add up to 5760.
		EXPECT_EQ(window(a, 0, tls), 64u * 0x5a);
		EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
		EXPECT_EQ(from_dev<zt_err_ctx>(ctx).handled, 0u);
		return;
	}
	case Access::StraddlingTheEnd:
		a.op = ZT_WINDOW_WRITE;
		// The first 8 of the 16 bytes lie inside the key's memory and the other 8 beyond it.
		a.addr = t.addr + kSpan - 8;
		a.len = 16;
		break;
	case Access::WriteWithoutWriteAccess:
		a.op = ZT_WINDOW_WRITE;
		a.addr = t.addr + 100;
		a.len = 1;
		break;
	case Access::AfterSwitch: {
		uint64_t other = 0;
		ASSERT_EQ(zembra_buf_dev_alloc(proc_, 4096, &other), 0);
		// The second key allows writing, so what must fault is the use of a pointer taken under
		// the first key after the window has moved on.
		a.other_mkey = device_key(other, 4096, ZEMBRA_ACCESS_LOCAL_WRITE);
		a.op = ZT_WINDOW_WRITE_AFTER_SWITCH;
		a.addr = t.addr + 100;
		a.len = 1;
		break;
	}
	}
	EXPECT_EQ(window(a, -EFAULT, tls), ~0ull);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_DEVICE_FAULT);
	const auto seen = from_dev<zt_err_ctx>(ctx);
	EXPECT_EQ(seen.handled, 1u);
	EXPECT_EQ(seen.kind, 5u);
	// The straddling write is left out, because its first 8 bytes are inside and may have been
	// stored before the fault.
	if (access != Access::StraddlingTheEnd) {
		/* Nothing reached the memory. */
		EXPECT_EQ(t.read(), std::vector<uint8_t>(kSpan, 0));
	}
	/* The daemon and the process live on. */
	zt_sum_args sum{};
	sum.count = 1;
	sum.scale = 2;
	sum.values[0] = 21;
	EXPECT_EQ(call(zt_sum_rpc, to_dev(sum)), 42u);
}

std::vector<WindowCase> window_cases()
{
	const std::pair<KeyKind, const char *> kinds[] = {{KeyKind::Device, "DeviceMemory"},
							  {KeyKind::Crossing, "CrossingKey"},
							  {KeyKind::DmaBuffer, "HostDmaBuffer"},
							  {KeyKind::HostHeap, "HostHeap"}};
	const std::pair<Access, const char *> accesses[] = {{Access::Inside, "Inside"},
							    {Access::StraddlingTheEnd, "StraddlingTheEnd"},
							    {Access::WriteWithoutWriteAccess, "WriteWithoutWriteAccess"},
							    {Access::AfterSwitch, "AfterSwitch"}};
	// The cases keep only pointers to these names, so the strings must outlive this function.
	static std::vector<std::string> names;
	std::vector<WindowCase> cases;
	// Room for all 4 * 4 = 16 names is set aside first. If the vector grew later it would move the
	// strings, and pointers into short ones, which are stored inside the string object, would
	// dangle.
	names.reserve(std::size(kinds) * std::size(accesses));
	for (const auto &[k, kn] : kinds)
		for (const auto &[a, an] : accesses) {
			// Gives names such as "DeviceMemoryInside", which become the names of the test's
			// instances.
			names.push_back(std::string(kn) + an);
			cases.push_back({k, a, names.back().c_str()});
		}
	return cases;
}

INSTANTIATE_TEST_SUITE_P(KeyKindsByAccess, ZembraWindowTest, testing::ValuesIn(window_cases()),
			 [](const testing::TestParamInfo<WindowCase> &i) { return std::string(i.param.name); });

TEST_F(ZembraTest, WindowPointersNeverReachHostMemoryFreedDuringTheRun)
{
	/* Two regions of the function's host memory under one crossing key: the
	 * run holds many pointers into the first and some into the second, the
	 * second is freed while it holds them, then it stores through all. The
	 * run and the test meet through a DMA buffer both reach directly. */
	uint64_t first = 0, second = 0;
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 8192, &first), 0);
	ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 8192, &second), 0);
	auto *flags = reinterpret_cast<volatile uint64_t *>(dma_buffer(4096));
	ASSERT_NE(flags, nullptr);
	zt_window_hold_args a{};
	a.mkey = crossing_key();
	ASSERT_NE(a.mkey, 0u);
	a.flag_mkey = host_key(const_cast<uint64_t *>(flags), 4096, IBV_ACCESS_LOCAL_WRITE);
	a.flag_addr = reinterpret_cast<uintptr_t>(flags);
	// 1100 pointers at a distance of 4 bytes reach up to offset 4396 of the first region, and 8
	// more go into the second. Together they are 1108, below the limit of 2048 the run can hold.
	a.ranges[0] = {first, 4, 1100};
	a.ranges[1] = {second, 64, 8};
	a.wait_ticks = 30ull * 1000000000ull;
	a.fill = 0x77;
	const uint64_t d = to_dev(a);
	uint64_t held = 0;
	// The call blocks until the run ends, so it needs a thread of its own while this one frees the
	// memory. `held` is read only after the join.
	std::thread run([&] { held = call(zt_window_hold_rpc, d); });
	const bool ready = eventually([&] { return __atomic_load_n(&flags[0], __ATOMIC_SEQ_CST) == 1; });
	if (ready) {
		// Freed only once the run has said that it holds its pointers; before that the run might
		// simply be refused the second region.
		EXPECT_EQ(qorsim_host_mem_free(host_, kPf0, second), 0);
	}
	// Set even when the run never became ready, so that it does not sit out its whole wait. The
	// join also comes before the assertion, as leaving the test with a thread not joined would end
	// the program.
	__atomic_store_n(&flags[1], 1, __ATOMIC_SEQ_CST);
	run.join();
	ASSERT_TRUE(ready);
	// The 8 pointers into the freed region are counted too: the run stored through them and went
	// on. The clear error status below shows that this was no fault either.
	EXPECT_EQ(held, 1108u);
	/* The stores into memory still there arrived. */
	std::vector<uint8_t> got(8192);
	ASSERT_EQ(qorsim_host_mem_read(host_, kPf0, first, got.data(), got.size()), 0);
	for (uint32_t i = 0; i < 1100; i++)
		ASSERT_EQ(got[4 * i], 0x77) << i;
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
}

TEST_F(ZembraTest, AWindowPointedAgainAtItsKeyTakesNewPointers)
{
	/* More regions of the function's host memory than a window holds views
	 * of at once, under one crossing key: the run points the window at the
	 * same key again when it is refused, and reads every region. */
	zt_window_repoint_args a{};
	a.mkey = crossing_key();
	ASSERT_NE(a.mkey, 0u);
	a.count = ZT_WINDOW_REPOINT_MAX;
	uint64_t want = 0;
	for (uint32_t i = 0; i < a.count; i++) {
		ASSERT_EQ(qorsim_host_mem_alloc(host_, kPf0, 4096, &a.addrs[i]), 0);
		// Region i holds the byte i + 1, so the sum should be 1 + 2 + ... + 64 = 2080. A region
		// skipped would change it, and one still refused after the window is pointed again would
		// return -2.
		const uint8_t b = uint8_t(i + 1);
		ASSERT_EQ(qorsim_host_mem_write(host_, kPf0, a.addrs[i], &b, 1), 0);
		want += b;
	}
	EXPECT_EQ(call(zt_window_repoint_rpc, to_dev(a)), want);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
	for (uint64_t addr : a.addrs)
		EXPECT_EQ(qorsim_host_mem_free(host_, kPf0, addr), 0);
}

// --- Faults of every kind ------------------------------------------------------------

struct CrashCase {
	uint32_t kind;
	const char *name;
	// The signal that the crash record has to name for this kind of fault.
	int signal;
};

class ZembraCrashTest : public ZembraTest, public testing::WithParamInterface<CrashCase> {};

TEST_P(ZembraCrashTest, SetsTheErrorStatusRunsTheErrorHandlerAndOthersRunOn)
{
	ASSERT_EQ(zembra_process_error_handler_set(proc_, zt_error_handler), 0);
	const uint64_t ctx = to_dev(zt_err_ctx{});
	const uint64_t tls = to_dev(zt_tls{ctx, 9, 0});
	/* An event handler of the process, served before and after the fault. */
	const uint64_t hctx = to_dev(zt_handler_ctx{0, 0, 0, 0, 0, 0, 0});
	// It runs once before the crash, so a failure afterwards can be blamed on the crash and not on
	// the handler's setup.
	const CountHandler handler = count_handler("crash", hctx);
	ASSERT_NE(handler.cq, nullptr);
	ASSERT_EQ(zembra_event_handler_run(handler.h, hctx), 0);
	EXPECT_EQ(kick(handler.cqn, 1), 1u);
	ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 1; }));

	uint64_t base = 0, size = 0;
	ASSERT_EQ(zembra_process_mem_info_get(proc_, &base, &size), 0);
	// The address stays 0 for the kinds that do not set it below, and for the division this 0 is
	// the divisor.
	zt_crash_args c{GetParam().kind, 0, 0};
	if (c.kind == ZT_CRASH_STORE)
		c.addr = base + size; /* the byte past the heap */
	if (c.kind == ZT_CRASH_STACK)
		c.addr = 1u << 20; /* half a gigabyte of frames */
	EXPECT_EQ(call(zt_crash_rpc, to_dev(c), -EFAULT, tls), ~0ull);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_DEVICE_FAULT);
	const auto seen = from_dev<zt_err_ctx>(ctx);
	EXPECT_EQ(seen.handled, 1u);
	EXPECT_EQ(seen.kind, 9u);
	// The record must name both the entry point and the signal, so a fault of the wrong kind is
	// not mistaken for the expected one.
	const std::string crash = crash_record();
	EXPECT_NE(crash.find("function: zt_crash_rpc\n"), std::string::npos) << crash;
	EXPECT_NE(crash.find("fault_signal: " + std::to_string(GetParam().signal) + "\n"), std::string::npos)
		<< crash;

	/* The handler and calls run on. */
	EXPECT_EQ(kick(handler.cqn, 2), 2u);
	// One run from before the fault and two for the new events.
	ASSERT_TRUE(eventually([&] { return from_dev<zt_handler_ctx>(hctx).runs == 3; }));
	zt_sum_args sum{};
	sum.count = 2;
	sum.scale = 1;
	sum.values[0] = 40;
	sum.values[1] = 2;
	EXPECT_EQ(call(zt_sum_rpc, to_dev(sum)), 42u);
	EXPECT_EQ(zembra_cq_destroy(handler.cq), 0);
	EXPECT_EQ(zembra_event_handler_destroy(handler.h), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ZembraCrashTest,
			 testing::Values(CrashCase{ZT_CRASH_STORE, "StorePastTheHeap", SIGSEGV},
					 CrashCase{ZT_CRASH_DIVIDE, "DivisionByZero", SIGFPE},
					 CrashCase{ZT_CRASH_ILLEGAL, "IllegalInstruction", SIGILL},
					 CrashCase{ZT_CRASH_ABORT, "Abort", SIGABRT},
					 CrashCase{ZT_CRASH_STACK, "StackOverflow", SIGSEGV}),
			 [](const testing::TestParamInfo<CrashCase> &i) { return std::string(i.param.name); });

// --- Objects destroyed in any order ---------------------------------------------------

TEST_F(ZembraTest, ChildrenOfADestroyedProcessAnswerWithAnError)
{
	// The test makes a process of its own, so that the fixture's stays whole for TearDown.
	zembra_process *p = nullptr;
	zembra_process_attr attr{pd_, 0, "parent"};
	ASSERT_EQ(zembra_process_create(ctx_, app_, &attr, &p), 0);
	uint64_t ring = 0, rec = 0, dev = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(p, 64, &ring), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(p, 8, &rec), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(p, 4096, &dev), 0);
	zembra_cq_attr ca{0, ZEMBRA_CQ_ELEMENT_TYPE_NON_XKA_CQ, 0x10, 0, 0, 1, ring, rec};
	zembra_cq *cq = nullptr;
	ASSERT_EQ(zembra_cq_create(p, ctx_, &ca, &cq), 0);
	uint32_t cqn = 0;
	ASSERT_EQ(zembra_cq_get_cq_num(cq, &cqn), 0);
	uint64_t sq = 0, qp_dbr = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(p, 8 * 64, &sq), 0);
	ASSERT_EQ(zembra_buf_dev_alloc(p, 64, &qp_dbr), 0);
	zembra_qp_attr qa = rc_qp_attr(cqn, sq, qp_dbr);
	zembra_qp *qp = nullptr;
	ASSERT_EQ(zembra_qp_create(p, ctx_, &qa, &qp), 0);
	// The context is 0 because this handler is never run.
	zembra_event_handler_attr ha{zt_count_handler, 1, 0, 0, {ZEMBRA_AFFINITY_NONE, 0}, "orphan"};
	zembra_event_handler *h = nullptr;
	ASSERT_EQ(zembra_event_handler_create(p, &ha, &h), 0);
	zembra_device_mkey_attr ka{pd_, dev, 4096, ZEMBRA_ACCESS_LOCAL_WRITE};
	zembra_mkey *mk = nullptr;
	ASSERT_EQ(zembra_device_mkey_create(p, &ka, &mk), 0);
	zembra_cmdq_attr cqa{1, 4, ZEMBRA_CMDQ_STATE_RUNNING, 0, nullptr};
	zembra_cmdq *q = nullptr;
	ASSERT_EQ(zembra_cmdq_create(p, &cqa, &q), 0);
	zembra_uar *uar = nullptr, *ext = nullptr;
	ASSERT_EQ(zembra_process_get_uar(p, &uar), 0);
	ibv_context *p1 = qorsim_test::open_devx("qor5_1");
	ASSERT_NE(p1, nullptr);
	ASSERT_EQ(zembra_uar_extend(uar, p1, &ext), 0);

	// The parent goes while one child of every kind is still there: a CQ, a QP, a handler, a key,
	// a command queue and an extended UAR.
	ASSERT_EQ(zembra_process_destroy(p), 0);
	uint32_t id = 0, a = 0, b = 0, c = 0;
	EXPECT_EQ(zembra_cq_get_cq_num(cq, &id), -ESRCH);
	EXPECT_EQ(zembra_cq_query_moderation(cq, &a, &b, &c), -ESRCH);
	// This call returns a pointer and no code, so null is its way to report the missing process.
	EXPECT_EQ(zembra_cq_devx_obj_get(cq), nullptr);
	EXPECT_EQ(zembra_qp_get_qp_num(qp, &id), -ESRCH);
	EXPECT_EQ(zembra_qp_get_state(qp, &id), -ESRCH);
	EXPECT_EQ(zembra_event_handler_get_thread(h, &id), -ESRCH);
	EXPECT_EQ(zembra_event_handler_run(h, 0), -ESRCH);
	EXPECT_EQ(zembra_mkey_get_id(mk, &id), -ESRCH);
	EXPECT_EQ(zembra_cmdq_task_add(q, zt_sum_rpc, 0), -ESRCH);
	EXPECT_EQ(zembra_uar_get_extended_id(ext, &id), -ESRCH);
	/* Each destroy still releases its object, and says its process is gone. */
	EXPECT_EQ(zembra_qp_destroy(qp), -ESRCH);
	EXPECT_EQ(zembra_cq_destroy(cq), -ESRCH);
	EXPECT_EQ(zembra_event_handler_destroy(h), -ESRCH);
	EXPECT_EQ(zembra_device_mkey_destroy(mk), -ESRCH);
	EXPECT_EQ(zembra_cmdq_destroy(q), -ESRCH);
	EXPECT_EQ(zembra_uar_destroy(ext), -ESRCH);
	// Closed last, since the extension destroyed just before referred to it.
	EXPECT_EQ(ibv_close_device(p1), 0);
}

TEST_F(ZembraTest, ProcessesOfADestroyedApplicationAnswerWithAnError)
{
	zembra_app app = nullptr;
	zembra_app_attr attr = app_attr(kApp);
	ASSERT_EQ(zembra_app_create(&attr, &app), 0);
	ASSERT_EQ(register_entry(app, "ztfile", "zt_sum_rpc", zt_sum_rpc), 0);
	zembra_process *p = nullptr;
	zembra_process_attr pattr{pd_, 0, "child"};
	ASSERT_EQ(zembra_process_create(ctx_, app, &pattr, &p), 0);
	uint64_t d = 0;
	ASSERT_EQ(zembra_buf_dev_alloc(p, 64, &d), 0);
	zembra_device_mkey_attr ka{pd_, d, 64, 0};
	zembra_mkey *mk = nullptr;
	ASSERT_EQ(zembra_device_mkey_create(p, &ka, &mk), 0);

	// Destroyed while its process and that process's key still exist.
	ASSERT_EQ(zembra_app_destroy(app), 0);
	uint64_t base = 0, size = 0, result = 0;
	EXPECT_EQ(zembra_process_mem_info_get(p, &base, &size), -ESRCH);
	EXPECT_EQ(zembra_buf_dev_alloc(p, 64, &d), -ESRCH);
	// The status and the error share one return value: a status is 0 or above in these tests, and
	// a negative number means that it could not be read.
	EXPECT_EQ(zembra_err_status_get(p), -ESRCH);
	zembra_process_call_attr ca{zt_sum_rpc, 0, {ZEMBRA_AFFINITY_NONE, 0}};
	EXPECT_EQ(zembra_process_call_with_attr(p, &ca, &result, d), -ESRCH);
	uint32_t id = 0;
	// The loss reaches down two levels, from the application through its process to the key.
	EXPECT_EQ(zembra_mkey_get_id(mk, &id), -ESRCH);
	EXPECT_EQ(zembra_device_mkey_destroy(mk), -ESRCH);
	EXPECT_EQ(zembra_process_destroy(p), -ESRCH);
}

// --- Doorbells -------------------------------------------------------------------------

TEST_F(ZembraTest, CqDoorbellWithItsArgumentsSwappedIsCountedAsForeign)
{
	const uint64_t hctx = to_dev(zt_handler_ctx{0, 0, 0, 0, 0, 0, 0});
	const CountHandler c = count_handler("dbswap", hctx);
	ASSERT_NE(c.cq, nullptr);
	const uint32_t cqn = c.cqn;
	const uint64_t dbr = c.dbr;
	ASSERT_EQ(zembra_event_handler_run(c.h, hctx), 0);

	/* (ci, cqn) instead of (cqn, ci): a CQ number the session does not own. */
	const uint32_t ci = 0x5123;
	// Makes sure that the made-up index does not happen to be the CQ's real number, in which case
	// the swapped call would be no foreign doorbell.
	ASSERT_NE(ci, cqn);
	// The call itself succeeds; the misdirected doorbell is visible only in the crash record's
	// count.
	EXPECT_EQ(call(zt_cq_db_rpc, to_dev(zt_cq_db_args{ci, cqn})), 0u);
	EXPECT_NE(crash_record().find("foreign_doorbells: 1\n"), std::string::npos) << crash_record();
	// Compared without conversion, as 0 is the same in either byte order. The CQ's own record must
	// not have been touched.
	EXPECT_EQ(from_dev<uint32_t>(dbr), 0u);
	/* In the right order: the CQ takes the consumer index, nothing is foreign. */
	EXPECT_EQ(call(zt_cq_db_rpc, to_dev(zt_cq_db_args{cqn, 7})), 0u);
	EXPECT_EQ(be32toh(from_dev<uint32_t>(dbr)), 7u);
	// The count is still 1, so the doorbell in the right order was not added to it.
	EXPECT_NE(crash_record().find("foreign_doorbells: 1\n"), std::string::npos) << crash_record();
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	// Neither doorbell is an event for the CQ, so the started handler has not run at all.
	EXPECT_EQ(from_dev<zt_handler_ctx>(hctx).runs, 0u);
	EXPECT_EQ(zembra_err_status_get(proc_), ZEMBRA_ERR_NONE);
	EXPECT_EQ(zembra_cq_destroy(c.cq), 0);
	EXPECT_EQ(zembra_event_handler_destroy(c.h), 0);
}

} // namespace

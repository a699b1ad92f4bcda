// The accelerator facet: applications (a device program and its registered
// entry points), processes with their device memory (the heap, shared with
// the card's memory model through device memory keys), command queues with
// worker threads, synchronous calls, the error status with the process's
// error handler, and dumps.
//
// Device programs are host builds of the device sources: a shared object
// "<application name>.so" in one of the directories of QORSIM_DEVICE_PROGRAMS
// (colon-separated), loaded with local symbols; the runtime's device calls
// resolve to the daemon's own build of the device runtime. A device address
// is the address of the byte in the daemon, so device code uses it as a
// pointer. A thread that faults (a load or store no memory backs, a
// division by zero, an illegal instruction, an abort) ends its run, puts its
// process in error and runs the process's error handler. The heap lies
// between guard pages; device code runs on stacks and reaches memory through
// windows of its own (accel/dev_space.h).
//
// Locking: Accel::mu_ guards the tables (a leaf lock below Card::mu); a
// process's own lock guards its allocator and error record; device code runs
// with no lock held.
#pragma once

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "accel/dev_space.h"
#include "daemon/msg_table.h"
#include "model/card.h"
#include "qorsim/proto/accel.h"
#include "zembra_dev_rt.h"

namespace qorsim {

struct AccelFunc {
	std::string name;
	std::string unpack;
	uint32_t arg_size = 0;
	zembra_dev_unpack_t fn = nullptr;
};

struct AccelApp {
	uint32_t id = 0;
	std::string name;
	Session *owner = nullptr;
	void *dl = nullptr;
	uint32_t hw_model = 0;
	std::mutex mu;
	std::vector<AccelFunc> funcs; // function id = index + 1
	~AccelApp();
	// The function of `id`; false when there is none.
	bool func(uint32_t id, AccelFunc &out);
};

struct AccelProcess;

// One accelerator thread as the device runtime sees it; made, run and
// ended on one thread of the daemon.
struct AccelThread {
	AccelThread(); // reads the mask of the thread it is made on

	zembra_dev_thread rt{};
	sigset_t mask; // the thread's signal mask, given back when a fault ends a run
	AccelProcess *proc = nullptr;
	uint64_t fault_addr = 0;
	int fault_signal = 0;
	int in_hal = 0; // inside a call of the hardware layer
	DeviceStack stack;
	DeviceWindows windows;
};

struct AccelCmdq {
	uint32_t id = 0;
	uint32_t batch_size = 1;
	bool running = false;
	bool held = false; // the host holds its tasks queued (a fault rule)
	std::mutex mu;
	std::condition_variable cv;
	struct Task {
		uint32_t func;
		uint8_t arg[kAccelMaxArg];
	};
	std::deque<Task> tasks;
	uint64_t busy = 0; // tasks taken and not ended
	bool stop = false;
	std::vector<std::thread> workers;
};

// An event handler: one function run on its execution unit, once per event
// of the CQs bound to its thread, never twice at once.
struct AccelHandler {
	uint32_t thread = 0; // the firmware thread object's id
	uint32_t func = 0;
	uint32_t eu = 0;     // the execution unit that runs it (AccelProcess::eus)
	std::string name;
	uint64_t tls = 0;
	uint8_t arg[kAccelMaxArg] = {};
	// Under AccelProcess::sched_mu.
	bool started = false, queued = false, running = false, dead = false;
	uint64_t pending = 0; // events not served yet
	uint64_t runs = 0;
};

struct AccelCqBinding {
	uint32_t type = 0;   // kAccelCq*
	uint32_t target = 0; // thread id (type 0) or EQ number (type 9)
	uint16_t vhca_id = 0, vector = 0; // type 9: the MSI-X it raises
};

struct AccelProcess {
	uint32_t id = 0;
	Card *card = nullptr;
	Session *owner = nullptr;
	std::shared_ptr<AccelApp> app;
	std::string name;
	uint16_t vhca_id = 0;
	uint32_t pdn = 0;
	std::shared_ptr<SharedMap> heap;
	std::shared_ptr<void> heap_guards; // the inaccessible pages around the heap
	uint64_t base = 0, size = 0;

	std::mutex mu; // the allocator, the error record, the keys and queues below
	std::map<uint64_t, uint64_t> free_ranges; // device address -> bytes
	std::map<uint64_t, uint64_t> allocs;      // device address -> bytes
	std::atomic<uint32_t> err{0};
	uint32_t err_handler = 0;                 // function id, 0: none
	uint64_t fault_addr = 0, fault_tls = 0;
	int fault_signal = 0;
	std::string fault_func;
	// Doorbells of its threads that named a CQ or QP its session does not own.
	std::atomic<uint64_t> foreign_doorbells{0};
	std::vector<uint32_t> mkeys;
	std::map<std::string, uint64_t> runs; // device function name -> runs ended
	std::map<uint32_t, std::shared_ptr<AccelCmdq>> cmdqs;
	uint32_t next_cmdq = 1;
	uint32_t umem_id = 0; // user memory over the heap

	// Event handlers and the execution units that run them: a thread per
	// unit, running its handlers one at a time (all under sched_mu).
	struct Eu {
		std::deque<std::shared_ptr<AccelHandler>> runq;
		std::condition_variable cv;
		std::thread thread;
	};
	std::mutex sched_mu;
	std::condition_variable sched_cv; // a run ended
	std::map<uint32_t, std::shared_ptr<AccelHandler>> handlers; // by thread id
	std::map<uint32_t, AccelCqBinding> cq_binds;                 // by CQ number
	std::map<uint32_t, uint32_t> capture;                         // doorbell-to-CQ id -> CQ number (armed)
	std::map<uint32_t, std::unique_ptr<Eu>> eus;                  // by execution unit
	bool eu_stop = false;

	bool contains(uint64_t daddr, uint64_t len) const
	{
		return daddr >= base && len <= size && daddr - base <= size - len;
	}
};

class Accel {
public:
	explicit Accel(Card &card);
	~Accel();
	Accel(const Accel &) = delete;
	Accel &operator=(const Accel &) = delete;

	// A host session's fault rule.
	int add_fault(const AccelFaultSpec &f);
	// The runtime's version check of SDK `version`: true when compatible.
	bool version_check(uint32_t version);
	// What the sessions open on each device hold of the accelerator's
	// objects, as census rows (Card::mu held).
	void census(std::vector<CensusRow> &rows);
	// Every process's event handlers and QPs, as the host's table rows.
	std::vector<AccelTableRow> table();
	// The runs of the device functions named `name` over every process.
	uint64_t runs(const std::string &name);
	// The session ended: its processes and applications go.
	void release_session(Session &s);
	// A guest doorbell reached doorbell-to-CQ map `id`: every process that
	// armed its capture gets one event on CQ `cqn`, and the capture is
	// disarmed (the device re-arms it).
	void guest_doorbell(uint32_t id, uint32_t cqn);

	Card &card() { return card_; }

private:
	friend struct AccelMsgs; // serves the messages (accel.cc)

	int app_create(Session &s, const AccelAppCreateReq &q, std::vector<uint8_t> &reply);
	int func_register(Session &s, const AccelFuncRegisterReq &q, std::vector<uint8_t> &reply);
	int process_create(Session &s, const AccelProcessCreateReq &q, std::vector<uint8_t> &reply);
	int process_destroy(Session &s, uint32_t id);
	int mem_alloc(AccelProcess &p, uint64_t size, uint64_t align, uint64_t &daddr);
	int mem_free(AccelProcess &p, uint64_t daddr);
	int mkey_create(Session &s, AccelProcess &p, const AccelProcReq &q, uint64_t &key);
	int mkey_destroy(AccelProcess &p, uint32_t key);
	int call(const std::shared_ptr<AccelProcess> &p, const AccelCallReq &q, uint64_t &result);
	int cmdq_create(const std::shared_ptr<AccelProcess> &p, const AccelCmdqCreateReq &q, uint64_t &id);
	void cmdq_stop(AccelCmdq &q);
	void destroy_process(const std::shared_ptr<AccelProcess> &p);
	int handler_create(Session &s, const std::shared_ptr<AccelProcess> &p, const AccelHandlerReq &q, uint64_t &id);
	int handler_run(AccelProcess &p, const AccelHandlerReq &q);
	int handler_destroy(AccelProcess &p, uint32_t thread);
	int cq_bind(Session &s, const std::shared_ptr<AccelProcess> &p, const AccelProcReq &q);
	int cq_unbind(AccelProcess &p, uint32_t cqn);
	int dump(AccelProcess &p, uint32_t kind, std::vector<uint8_t> &out);

	std::shared_ptr<AccelProcess> process(Session &s, uint32_t id);
	std::shared_ptr<AccelApp> app(uint32_t id);

	Card &card_;
	std::mutex mu_;
	std::map<uint32_t, std::shared_ptr<AccelApp>> apps_;
	std::map<uint32_t, std::shared_ptr<AccelProcess>> procs_;
	uint32_t next_app_ = 1, next_proc_ = 1;
	// Fault rules.
	uint32_t fail_allocs_ = 0;
	struct UnpackRefusal {
		std::string name;
		uint32_t count;
	};
	std::vector<UnpackRefusal> refuse_unpack_;
	uint32_t skip_allocs_ = 0;
	uint32_t fail_processes_ = 0;
	uint32_t refuse_tasks_ = 0;
	uint32_t refuse_versions_ = 0;
	bool hold_cmdqs_ = false;
	// Holds or releases the tasks of every command queue.
	void hold_cmdqs(bool hold);
	// Uses up one refusal of a command-queue task: true when refused.
	bool take_task_refusal();
	// QP `qpn` of a process goes to ERR: 0, or -ENOENT when no process has it.
	int qp_error(uint32_t qpn);
	std::vector<std::shared_ptr<AccelProcess>> processes();
};

// The accelerator's messages: applications (any session), processes and
// everything on them (the process's device session), the host's fault rules.
std::span<const MsgEntry> accel_messages();

// Runs one device function on the calling thread, which acts as accelerator
// thread `t` of process `p`: a fault puts the process in error and runs its
// error handler. Returns how the run ended (zembra_dev_end).
int accel_run(AccelProcess &p, AccelThread &t, const AccelFunc &f, const uint8_t *arg, uint64_t &result);

// One event on CQ `cqn` of process `p` (a doorbell of the device's outbox):
// the bound handler runs once more, an emulated EQ's MSI-X is raised. 0, or
// -ENOENT when the process has no such CQ.
int accel_raise_cq(AccelProcess &p, uint32_t cqn);
// Whether CQ `cqn`, QP `qpn` or doorbell-to-CQ map `id` belongs to function
// `fn` (the outbox's function); a map id no map has belongs to any.
bool cq_of_function(AccelProcess &p, uint32_t cqn, uint32_t fn);
bool qp_of_function(AccelProcess &p, uint32_t qpn, uint32_t fn);
bool map_of_function(AccelProcess &p, uint32_t id, uint32_t fn);
// Doorbell capture of the outbox: arms (cqn) or disarms (0) a capture id.
void accel_capture(AccelProcess &p, uint32_t id, uint32_t cqn);
// The CQ's consumer index and arm request; the send doorbell of a QP. False
// (nothing done) when the process's session has no such CQ or QP.
bool accel_cq_doorbell(AccelProcess &p, uint32_t cqn, uint32_t ci);
bool accel_sq_doorbell(AccelProcess &p, uint32_t qpn, uint32_t pi);

} // namespace qorsim

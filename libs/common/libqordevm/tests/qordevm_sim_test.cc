// The client end to end against the simulated adapter: qorsimd answers the
// "qordevm" family through the stand-in libmnl interposer.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libqordevm/qordevm.h"
#include "qorsim_host/qorsim_host.h"
#include "zarnik_test/qorsim_daemon.h"
#include "zarnik_test/syslog_capture.h"

namespace {

using zarnik_test::syslog_contains;

constexpr const char *kPf0 = "0000:03:00.0";
constexpr const char *kPf1 = "0000:03:00.1";

// Gives each test its own daemon, a client handle on the first PCI function and one list head
// shared by the dumps. The list owns its entries until free_list() or a delete through the list
// removes them.
class QordevmSim : public testing::Test {
protected:
	void SetUp() override
	{
		// The daemon must be up before the handle is opened, because opening resolves the family
		// and fails when nobody serves it.
		ASSERT_TRUE(sim_.start()) << sim_.error();
		dl_ = qordevm_open("qordevm", "pci", kPf0);
		ASSERT_NE(dl_, nullptr) << strerror(errno);
		// Drops whatever starting and opening logged, so later searches see messages from the test
		// itself.
		zarnik_test::syslog_clear();
	}
	void TearDown() override
	{
		// The list and the handle go before the daemon does. A non-zero result from stop() fails
		// the test.
		free_list();
		qordevm_close(dl_);
		EXPECT_EQ(sim_.stop(), 0);
	}
	// Lists the ports of `dl`, or of the fixture's own handle when it is null. The returned ports
	// are copies and stay usable after the list is freed, while head_ keeps the entries of the
	// latest dump for tests that work on the list.
	std::vector<struct qordevm_port> dump(struct qordevm *dl = nullptr)
	{
		// Releases the previous dump first, so the result holds the ports of this one alone.
		free_list();
		EXPECT_EQ(qordevm_sf_port_list_dump(dl ? dl : dl_, &head_), 0);
		std::vector<struct qordevm_port> out;
		struct qordevm_port_list *item;
		TAILQ_FOREACH(item, &head_, entry)
		out.push_back(item->port);
		return out;
	}
	void free_list()
	{
		// Unlinks an entry before freeing it, since the removal reads the entry's links. The port
		// lives inside the entry and goes with it. An empty list gives null and ends the loop.
		while (struct qordevm_port_list *item = TAILQ_FIRST(&head_)) {
			TAILQ_REMOVE(&head_, item, entry);
			free(item);
		}
	}
	// Makes the next `count` requests of type `cmd` answer with `err`, given as a positive errno,
	// and the text. With `err` 0 the request succeeds and the text arrives as a warning.
	void nl_fault(uint8_t cmd, int err, const char *msg, uint32_t count = 1)
	{
		struct qorsim_host *host = qorsim_host_open(nullptr);
		ASSERT_NE(host, nullptr);
		struct qorsim_host_nl_fault f {};
		f.match_cmd = true;
		f.cmd = cmd;
		f.err = err;
		f.msg = msg;
		f.count = count;
		EXPECT_EQ(qorsim_host_inject_nl_fault(host, &f), 0);
		qorsim_host_close(host);
	}

	zarnik_test::QorsimDaemon sim_;
	struct qordevm *dl_ = nullptr;
	// An empty tail queue holds a pointer to its own first field, so the initializer has to name
	// this very member and the head must not be copied.
	struct qordevm_port_list_head head_ = TAILQ_HEAD_INITIALIZER(head_);
};

TEST_F(QordevmSim, FamilyIsResolvedThroughTheController)
{
	EXPECT_GE(dl_->nls.family, 1024u); /* above every id a real family can have */
	EXPECT_STREQ(dl_->bus, "pci");
	EXPECT_STREQ(dl_->dev, kPf0);
}

// Follows the order the adapter asks for: configure while inactive, activate, wait for the attach,
// then deactivate and wait for the detach before deleting. The one call made out of order,
// changing capabilities while active, has to be refused.
TEST_F(QordevmSim, SfPortLifecycle)
{
	struct qordevm_port *port = qordevm_sf_port_add(dl_, 0, 1000);
	ASSERT_NE(port, nullptr) << strerror(errno);
	EXPECT_EQ(port->pfnum, 0u);
	EXPECT_EQ(port->sfnum, 1000u);
	EXPECT_NE(port->ndev_ifindex, 0u);
	EXPECT_EQ(port->state, QORDEVM_PORT_FN_STATE_INACTIVE);
	EXPECT_EQ(port->opstate, QORDEVM_PORT_FN_OPSTATE_DETACHED);
	EXPECT_EQ(port->ext_cap.roce_valid, 1);
	EXPECT_EQ(port->ext_cap.max_io_eqs_valid, 1);
	EXPECT_EQ(port->ext_cap.max_uc_macs_valid, 1);

	auto listed = dump();
	ASSERT_EQ(listed.size(), 1u);
	EXPECT_EQ(listed[0].port_index, port->port_index);
	EXPECT_EQ(listed[0].sfnum, 1000u);
	EXPECT_EQ(listed[0].ndev_ifindex, port->ndev_ifindex);

	/* Capabilities change while the function is inactive. */
	struct qordevm_port_fn_ext_cap cap {};
	cap.roce_valid = 1;
	cap.roce = 0;
	cap.max_io_eqs_valid = 1;
	cap.max_io_eqs = 8;
	ASSERT_EQ(qordevm_port_fn_cap_set(dl_, port, &cap), 0);
	const uint8_t mac[6] = {0x02, 0xa1, 0x00, 0x00, 0x03, 0xe8};
	ASSERT_EQ(qordevm_port_fn_macaddr_set(dl_, port, mac), 0);

	ASSERT_EQ(qordevm_port_fn_state_set(dl_, port, QORDEVM_PORT_FN_STATE_ACTIVE), 0);
	// Setting the state asks for activation, while opstate tells when the function has attached,
	// so the two are followed separately.
	ASSERT_EQ(qordevm_port_fn_opstate_wait_attached(dl_, port), 0);
	uint8_t state = 0, opstate = 0;
	ASSERT_EQ(qordevm_port_fn_state_get(dl_, port, &state, &opstate), 0);
	EXPECT_EQ(state, QORDEVM_PORT_FN_STATE_ACTIVE);
	EXPECT_EQ(opstate, QORDEVM_PORT_FN_OPSTATE_ATTACHED);
	// The query has refreshed the port from the adapter's answer, so these are the values the
	// adapter holds and not just the ones the setter copied.
	EXPECT_EQ(port->ext_cap.roce, 0);
	EXPECT_EQ(port->ext_cap.max_io_eqs, 8u);
	EXPECT_EQ(memcmp(port->mac_addr, mac, 6), 0);

	char ifname[IFNAMSIZ];
	ASSERT_EQ(qordevm_port_netdev_get(dl_, port, ifname), 0);
	EXPECT_EQ(std::string(ifname), "en1f0pf0sf1000");

	/* An active function keeps its capabilities: the kernel's text reaches the log. */
	EXPECT_EQ(qordevm_port_fn_cap_set(dl_, port, &cap), -EBUSY);
	EXPECT_TRUE(syslog_contains("Error: Port function must be inactive to change its capabilities."));

	ASSERT_EQ(qordevm_port_fn_state_set(dl_, port, QORDEVM_PORT_FN_STATE_INACTIVE), 0);
	ASSERT_EQ(qordevm_port_fn_opstate_wait_detached(dl_, port), 0);
	zarnik_test::syslog_clear();
	// Frees the port as well, so it must not be touched after this.
	qordevm_sf_port_del(dl_, port);
	EXPECT_FALSE(syslog_contains("PORT_DEL failed"));
	EXPECT_TRUE(dump().empty());
}

TEST_F(QordevmSim, DumpOverSeveralParts)
{
	std::vector<uint32_t> indexes;
	for (uint32_t sf = 3000; sf < 3040; sf++) {
		struct qordevm_port *port = qordevm_sf_port_add(dl_, 0, sf);
		ASSERT_NE(port, nullptr) << sf << ": " << strerror(errno);
		// The index is kept because the struct is freed at once; freeing it leaves the port itself
		// on the adapter.
		indexes.push_back(port->port_index);
		free(port);
	}
	auto listed = dump();
	ASSERT_EQ(listed.size(), 40u);
	for (size_t i = 0; i < listed.size(); i++) {
		// The dump lists ports in the order they were added, so entry i has SF number 3000 + i.
		EXPECT_EQ(listed[i].sfnum, 3000 + i);
		EXPECT_EQ(listed[i].port_index, indexes[i]);
	}
	/* The other PCI function's ports are its own. */
	struct qordevm *pf1 = qordevm_open("qordevm", "pci", kPf1);
	ASSERT_NE(pf1, nullptr);
	EXPECT_TRUE(dump(pf1).empty());
	qordevm_close(pf1);

	/* Delete every port through the list, on the handle that dumped it. */
	dump();
	// Dumping the other function replaced the list with its empty one, hence the fresh dump just
	// above. Each delete takes its entry off head_, which moves the loop on and ends it.
	while (struct qordevm_port_list *item = TAILQ_FIRST(&head_))
		qordevm_sf_port_list_item_del(dl_, &head_, item);
	EXPECT_TRUE(dump().empty());
}

TEST_F(QordevmSim, KernelRefusalsReachTheCallerAndTheLog)
{
	struct qordevm_port *port = qordevm_sf_port_add(dl_, 0, 1000);
	ASSERT_NE(port, nullptr);
	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0, 1000), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_TRUE(syslog_contains("Error: SF already exists. Choose a different sfnum."));
	// This text already ends in a full stop, and no second one may be added.
	EXPECT_FALSE(syslog_contains("sfnum.."));

	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl_, 1, 1001), nullptr); /* PF 1 lives on the other function */
	EXPECT_EQ(errno, EOPNOTSUPP);
	EXPECT_TRUE(syslog_contains("Error: Invalid pfnum supplied."));

	// The lowest bit of the first byte marks a group address, which a port function may not have.
	const uint8_t multicast[6] = {0x01, 0, 0x5e, 0, 0, 1};
	EXPECT_EQ(qordevm_port_fn_macaddr_set(dl_, port, multicast), -EADDRNOTAVAIL);

	// Copied before the delete frees the original, to address a port that no longer exists.
	struct qordevm_port gone = *port;
	qordevm_sf_port_del(dl_, port);
	EXPECT_EQ(qordevm_port_fn_state_get(dl_, &gone, nullptr, nullptr), -ENODEV);
	zarnik_test::syslog_clear();
	// The second delete needs a heap copy because it frees its argument even when the request
	// fails. -19 is -ENODEV.
	qordevm_sf_port_del(dl_, static_cast<struct qordevm_port *>(
					  memcpy(malloc(sizeof(gone)), &gone, sizeof(gone))));
	EXPECT_TRUE(syslog_contains("qordevm PORT_DEL failed for pfnum=0 sfnum=1000: -19"));
}

TEST_F(QordevmSim, InjectedErrorsAndWarnings)
{
	struct qordevm_port *port = qordevm_sf_port_add(dl_, 0, 1000);
	ASSERT_NE(port, nullptr);

	// The default count of 1 makes the first attempt fail and leaves the second to the adapter. In
	// between, the port must still hold its old state.
	nl_fault(QORDEVM_CMD_PORT_SET, EIO, "Firmware did not answer");
	EXPECT_EQ(qordevm_port_fn_state_set(dl_, port, 1), -EIO);
	EXPECT_EQ(port->state, 0);
	EXPECT_TRUE(syslog_contains("Error: Firmware did not answer."));
	EXPECT_EQ(qordevm_port_fn_state_set(dl_, port, 1), 0); /* used up */

	// An error of 0 with a text leaves the request successful, so the result is filled in and the
	// text is logged as a warning.
	nl_fault(QORDEVM_CMD_PORT_GET, 0, "Reported state may lag");
	uint8_t opstate = 0;
	EXPECT_EQ(qordevm_port_fn_state_get(dl_, port, nullptr, &opstate), 0);
	EXPECT_EQ(opstate, 1);
	EXPECT_TRUE(syslog_contains("Warning: Reported state may lag."));

	/* A port add still failing with EEXIST, as while an earlier SF goes away. */
	nl_fault(QORDEVM_CMD_PORT_NEW, EEXIST, "", 2);
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0, 1001), nullptr);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(qordevm_sf_port_add(dl_, 0, 1001), nullptr);
	struct qordevm_port *later = qordevm_sf_port_add(dl_, 0, 1001);
	EXPECT_NE(later, nullptr);
	qordevm_sf_port_del(dl_, later);
	qordevm_sf_port_del(dl_, port);
}

TEST_F(QordevmSim, DriverParameters)
{
	struct qordevm_param p {};
	ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "cmpl_eq_depth", &p), 0);
	EXPECT_EQ(p.nla_type, QORDEVM_PARAM_TYPE_U32);
	EXPECT_EQ(p.cmode, 1); /* the last mode the driver lists */
	EXPECT_EQ(p.u.val_u32, 1024u);
	// The mode and type from the query are kept and just the value changes, so the set matches
	// what the driver lists for this parameter.
	p.u.val_u32 = 64;
	ASSERT_EQ(qordevm_dev_driver_param_set(dl_, "cmpl_eq_depth", &p), 0);
	struct qordevm_param back {};
	ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "cmpl_eq_depth", &back), 0);
	EXPECT_EQ(back.u.val_u32, 64u);

	// Both values are needed because they are sent differently: true as an empty attribute, false
	// as no attribute. Reading into a fresh struct keeps the written value from passing for the
	// answer.
	for (bool v : {true, false}) {
		struct qordevm_param flag {};
		ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "disable_netdev", &flag), 0);
		EXPECT_EQ(flag.nla_type, QORDEVM_PARAM_TYPE_BOOL);
		flag.u.val_bool = v;
		ASSERT_EQ(qordevm_dev_driver_param_set(dl_, "disable_netdev", &flag), 0);
		struct qordevm_param read {};
		ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "disable_netdev", &read), 0);
		EXPECT_EQ(read.u.val_bool, v);
	}

	struct qordevm_param u16 {}, u8 {};
	ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "max_rq_depth", &u16), 0);
	EXPECT_EQ(u16.nla_type, QORDEVM_PARAM_TYPE_U16);
	EXPECT_EQ(u16.u.val_u16, 1024);
	ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "log_max_rqs", &u8), 0);
	EXPECT_EQ(u8.nla_type, QORDEVM_PARAM_TYPE_U8);
	EXPECT_EQ(u8.u.val_u8, 6);

	// A generic parameter is answered with success but not stored, so the return code alone does
	// not tell a caller that the struct was filled. The pattern makes that visible.
	struct qordevm_param generic;
	memset(&generic, 0xee, sizeof(generic));
	ASSERT_EQ(qordevm_dev_driver_param_get(dl_, "enable_roce", &generic), 0);
	EXPECT_EQ(generic.cmode, 0xee);

	EXPECT_EQ(qordevm_dev_driver_param_get(dl_, "no_such_param", &p), -EINVAL);
	EXPECT_TRUE(syslog_contains("Error: Parameter not found."));
	// Starts from a known good parameter and spoils one field at a time: a wrong type gives
	// -EINVAL, an unsupported mode -EOPNOTSUPP.
	struct qordevm_param wrong = back;
	wrong.nla_type = QORDEVM_PARAM_TYPE_U16;
	EXPECT_EQ(qordevm_dev_driver_param_set(dl_, "cmpl_eq_depth", &wrong), -EINVAL);
	wrong = back;
	wrong.cmode = 2;
	EXPECT_EQ(qordevm_dev_driver_param_set(dl_, "cmpl_eq_depth", &wrong), -EOPNOTSUPP);
}

TEST_F(QordevmSim, PortsOutliveTheProcessThatAddedThem)
{
	// The child opens its own handle and does not share the parent's socket. It ends without
	// deleting the port or closing the handle.
	pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		struct qordevm *dl = qordevm_open("qordevm", "pci", kPf0);
		struct qordevm_port *port = dl ? qordevm_sf_port_add(dl, 0, 2000) : nullptr;
		// _exit() skips the fixture's teardown and the exit handlers, which belong to the parent.
		// The exit code is the one result that reaches it.
		_exit(port && qordevm_port_fn_state_set(dl, port, 1) == 0 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	auto listed = dump();
	ASSERT_EQ(listed.size(), 1u);
	EXPECT_EQ(listed[0].sfnum, 2000u);
	EXPECT_EQ(listed[0].state, 1);
	EXPECT_EQ(listed[0].opstate, 1);
}

TEST_F(QordevmSim, HandlesOnManyThreadsAtOnce)
{
	/* As the SF pipeline's threads do: a handle of their own per operation. */
	constexpr int kThreads = 8, kRounds = 10;
	// One counter per thread, allocated before any thread starts, so the threads share no element
	// and need no lock. They are checked on the main thread.
	std::vector<int> failures(kThreads, 0);
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([t, &failures] {
			for (int i = 0; i < kRounds; i++) {
				struct qordevm *dl = qordevm_open("qordevm", "pci", kPf0);
				// The blocks of ten do not overlap: thread 0 uses 3000 to 3009 and thread 7 uses
				// 3070 to 3079, so no add can meet an SF number already taken.
				struct qordevm_port *port = dl ? qordevm_sf_port_add(dl, 0, 3000 + t * kRounds + i) : nullptr;
				if (!port || qordevm_port_fn_state_set(dl, port, 1) ||
				    qordevm_port_fn_opstate_wait_attached(dl, port))
					failures[t]++;
				qordevm_sf_port_del(dl, port);
				qordevm_close(dl);
			}
		});
	}
	// The counters may be read only after the threads that write them have finished.
	for (auto &th : threads)
		th.join();
	for (int t = 0; t < kThreads; t++)
		EXPECT_EQ(failures[t], 0) << "thread " << t;
	EXPECT_TRUE(dump().empty());
}

TEST_F(QordevmSim, UnknownDeviceIsRefused)
{
	// Opening resolves the family and does not ask about the device, so the unknown address first
	// shows up as ENODEV on a request.
	struct qordevm *dl = qordevm_open("qordevm", "pci", "0000:09:00.0");
	ASSERT_NE(dl, nullptr); /* the family exists; the device does not */
	errno = 0;
	EXPECT_EQ(qordevm_sf_port_add(dl, 0, 1000), nullptr);
	EXPECT_EQ(errno, ENODEV);
	EXPECT_EQ(qordevm_sf_port_list_dump(dl, &head_), -ENODEV);
	qordevm_close(dl);
}

TEST_F(QordevmSim, WithoutTheDaemonTheKernelKnowsNoSuchFamily)
{
	ASSERT_EQ(sim_.stop(), 0);
	errno = 0;
	EXPECT_EQ(qordevm_open("qordevm", "pci", kPf0), nullptr);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_TRUE(syslog_contains("Failed to connect to qordevm Netlink 2"));
	// Teardown stops the daemon and expects success, so one has to be running again by then.
	ASSERT_TRUE(sim_.start()) << sim_.error();
}

} // namespace

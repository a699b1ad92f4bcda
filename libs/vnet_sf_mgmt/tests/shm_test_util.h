// Support of the SF recovery registry tests: registry names and clean-up, a
// raw view of a segment, and registry operations run in a forked process.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vnet_sf_mgmt/vnet_sf_shm.h"

namespace sf_shm_test {

/* The sysfs path and device name that the tests store for an SF. */
inline std::string sf_name(uint32_t sfnum)
{
	return "qor5_core.sf." + std::to_string(sfnum);
}

inline std::string sf_path(uint32_t sfnum)
{
	return "/sys/devices/pci0000:00/0000:00:02.0/0000:03:00.0/" + sf_name(sfnum);
}

inline std::string lock_file_of(const std::string &name)
{
	return std::string(VNET_SF_SHM_LOCK_DIR) + "/." + name.substr(1) + ".lock";
}

inline std::string segment_file_of(const std::string &name)
{
	return std::string("/dev/shm") + name;
}

/* A mapping of a segment that takes no file lock: what the tests read and tamper with. */
class raw_segment {
public:
	explicit raw_segment(const std::string &name)
	{
		fd_ = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
		if (fd_ < 0)
			return;
		struct stat st;
		if (fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(vnet_sf_shm)))
			return;
		void *map = mmap(nullptr, sizeof(vnet_sf_shm), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
		if (map != MAP_FAILED)
			shm_ = static_cast<vnet_sf_shm *>(map);
	}
	~raw_segment()
	{
		if (shm_)
			munmap(shm_, sizeof(vnet_sf_shm));
		if (fd_ >= 0)
			close(fd_);
	}
	raw_segment(const raw_segment &) = delete;
	raw_segment &operator=(const raw_segment &) = delete;

	vnet_sf_shm *operator->() { return shm_; }
	vnet_sf_shm *get() { return shm_; }
	const uint8_t *bytes() const { return reinterpret_cast<const uint8_t *>(shm_); }
	uint32_t u32_at(size_t offset) const
	{
		uint32_t v;
		memcpy(&v, bytes() + offset, sizeof(v));
		return v;
	}
	/* The slot of an entry on the used list, or -1. */
	int slot_of(uint32_t pfnum, uint32_t sfnum) const
	{
		uint32_t idx = shm_->list_head;
		for (int steps = 0; idx < VNET_SF_SHM_MAX_ENTRIES && steps < VNET_SF_SHM_MAX_ENTRIES; steps++) {
			if (shm_->entries[idx].pfnum == pfnum && shm_->entries[idx].sfnum == sfnum)
				return static_cast<int>(idx);
			idx = shm_->entries[idx].next;
		}
		return -1;
	}
	vnet_sf_shm_entry *entry(uint32_t pfnum, uint32_t sfnum)
	{
		int slot = slot_of(pfnum, sfnum);
		return slot < 0 ? nullptr : &shm_->entries[slot];
	}

private:
	int fd_ = -1;
	vnet_sf_shm *shm_ = nullptr;
};

/* Operations a remote process runs on its own registry handle. */
enum class op : int {
	attach,
	detach,
	create,
	set_ready,
	ref_get,
	ref_put,
	remove,
	lock,
	create_range, /* a = first SF number, b = count: creates and readies each */
};

/* A forked process with its own registry handle, driven command by command. */
class remote {
public:
	explicit remote(const std::string &name) : name_(name)
	{
		int to_child[2];
		int from_child[2];

		if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
			return;
		pid_ = fork();
		if (pid_ == 0) {
			close(to_child[1]);
			close(from_child[0]);
			serve(to_child[0], from_child[1]);
			_exit(0);
		}
		close(to_child[0]);
		close(from_child[1]);
		cmd_fd_ = to_child[1];
		reply_fd_ = from_child[0];
	}
	~remote()
	{
		if (pid_ > 0 && !reaped_) {
			close(cmd_fd_);
			waitpid(pid_, nullptr, 0);
		} else if (cmd_fd_ >= 0) {
			close(cmd_fd_);
		}
		if (reply_fd_ >= 0)
			close(reply_fd_);
	}
	remote(const remote &) = delete;
	remote &operator=(const remote &) = delete;

	/* Runs one operation in the remote process and returns its result. */
	int call(op what, uint32_t a = 0, uint32_t b = 0)
	{
		const msg m{what, a, b};
		int result = -9999;

		if (write(cmd_fd_, &m, sizeof(m)) != sizeof(m)) {
			ADD_FAILURE() << "remote process is gone";
			return result;
		}
		struct pollfd pfd = {reply_fd_, POLLIN, 0};
		if (poll(&pfd, 1, 30000) != 1 || read(reply_fd_, &result, sizeof(result)) != sizeof(result)) {
			ADD_FAILURE() << "no answer from the remote process";
			return -9999;
		}
		return result;
	}
	int attach() { return call(op::attach); }
	void kill9()
	{
		kill(pid_, SIGKILL);
		int status = 0;
		waitpid(pid_, &status, 0);
		reaped_ = true;
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	}
	/* Ends the process normally (which detaches it). */
	void exit()
	{
		close(cmd_fd_);
		cmd_fd_ = -1;
		waitpid(pid_, nullptr, 0);
		reaped_ = true;
	}

private:
	struct msg {
		op what;
		uint32_t a;
		uint32_t b;
	};

	void serve(int in, int out)
	{
		vnet_sf_shm_ctx *ctx = nullptr;
		msg m;

		while (read(in, &m, sizeof(m)) == sizeof(m)) {
			int ret = run(&ctx, m);

			if (write(out, &ret, sizeof(ret)) != sizeof(ret))
				break;
		}
		vnet_sf_shm_uninit(ctx);
	}

	int run(vnet_sf_shm_ctx **ctx, const msg &m)
	{
		switch (m.what) {
		case op::attach:
			return vnet_sf_shm_init(ctx, name_.c_str(), false);
		case op::detach:
			vnet_sf_shm_uninit(*ctx);
			*ctx = nullptr;
			return 0;
		case op::create:
			return vnet_sf_shm_entry_create(*ctx, m.a, m.b);
		case op::set_ready:
			return vnet_sf_shm_entry_set_ready(*ctx, m.a, m.b, sf_path(m.b).c_str(), sf_name(m.b).c_str());
		case op::ref_get:
			return vnet_sf_shm_ref_get(*ctx, m.a, m.b, nullptr);
		case op::ref_put:
			return vnet_sf_shm_ref_put(*ctx, m.a, m.b);
		case op::remove:
			return vnet_sf_shm_entry_remove(*ctx, m.a, m.b);
		case op::lock:
			return vnet_sf_shm_lock(*ctx); /* and never unlocks */
		case op::create_range:
			for (uint32_t sf = m.a; sf < m.a + m.b; sf++) {
				int ret = vnet_sf_shm_entry_create(*ctx, 1, sf);
				if (!ret)
					ret = vnet_sf_shm_entry_set_ready(*ctx, 1, sf, sf_path(sf).c_str(),
									  sf_name(sf).c_str());
				if (ret)
					return ret;
			}
			return 0;
		}
		return -9999;
	}

	std::string name_;
	pid_t pid_ = -1;
	int cmd_fd_ = -1;
	int reply_fd_ = -1;
	bool reaped_ = false;
};

/* Each test gets its own registry name and leaves no file behind. */
class ShmTest : public testing::Test {
protected:
	void SetUp() override
	{
		name_ = std::string("/sfreg_") + testing::UnitTest::GetInstance()->current_test_info()->name();
		for (size_t i = 1; i < name_.size(); i++)
			if (!isalnum(static_cast<unsigned char>(name_[i])))
				name_[i] = '_';
		clean();
	}
	void TearDown() override
	{
		if (ctx_)
			vnet_sf_shm_uninit(ctx_);
		clean();
	}
	void clean()
	{
		shm_unlink(name_.c_str());
		unlink(lock_file_of(name_).c_str());
		std::error_code ec;
		std::filesystem::remove_all(VNET_SF_SHM_LEGACY_DIR, ec);
	}
	int open_registry() { return vnet_sf_shm_init(&ctx_, name_.c_str(), false); }
	void close_registry()
	{
		vnet_sf_shm_uninit(ctx_);
		ctx_ = nullptr;
	}
	/* Creates an entry and makes it READY with the standard path and name. */
	int add_ready(uint32_t pfnum, uint32_t sfnum)
	{
		int ret = vnet_sf_shm_entry_create(ctx_, pfnum, sfnum);
		if (ret)
			return ret;
		return vnet_sf_shm_entry_set_ready(ctx_, pfnum, sfnum, sf_path(sfnum).c_str(), sf_name(sfnum).c_str());
	}

	std::string name_;
	vnet_sf_shm_ctx *ctx_ = nullptr;
};

} // namespace sf_shm_test

// Helpers of the IPC tests: temp dirs, descriptor counting, raw socket I/O.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "libipc/ipc_msg.h"

namespace ipc_test {

// A private directory under /tmp, removed with everything in it.
class TempDir {
public:
	TempDir()
	{
		char tmpl[] = "/tmp/zarnik_ipc_test.XXXXXX";
		const char *p = mkdtemp(tmpl);
		EXPECT_NE(p, nullptr);
		path_ = p ? p : "";
	}
	~TempDir()
	{
		std::error_code ec;
		std::filesystem::remove_all(path_, ec);
	}
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

inline int count_open_fds()
{
	int n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return -1;
	while (struct dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			n++;
	closedir(d);
	return n - 1; // the directory's own descriptor
}

inline bool fd_is_open(int fd)
{
	return fcntl(fd, F_GETFD) >= 0;
}

// Polls `pred` until it holds or `limit` passes.
inline bool wait_until(const std::function<bool()> &pred,
		       std::chrono::milliseconds limit = std::chrono::seconds(5))
{
	auto end = std::chrono::steady_clock::now() + limit;
	while (!pred()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return true;
}

struct SockPair {
	int fd[2] = {-1, -1};
	SockPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
	~SockPair()
	{
		for (int f : fd)
			if (f >= 0)
				close(f);
	}
	void close_end(int i)
	{
		close(fd[i]);
		fd[i] = -1;
	}
};

struct Pipe {
	int rd = -1, wr = -1;
	Pipe()
	{
		int p[2];
		EXPECT_EQ(pipe(p), 0);
		rd = p[0];
		wr = p[1];
	}
	~Pipe()
	{
		if (rd >= 0)
			close(rd);
		if (wr >= 0)
			close(wr);
	}
};

// Sends `bytes` with `fds` attached, bypassing the message layer.
inline ssize_t send_raw(int sock, const void *bytes, size_t len, const std::vector<int> &fds = {})
{
	struct iovec iov = {const_cast<void *>(bytes), len};
	struct msghdr mh = {};
	mh.msg_iov = &iov;
	mh.msg_iovlen = 1;
	std::vector<char> ctrl(CMSG_SPACE(sizeof(int) * fds.size()));
	if (!fds.empty()) {
		mh.msg_control = ctrl.data();
		mh.msg_controllen = ctrl.size();
		struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
		c->cmsg_level = SOL_SOCKET;
		c->cmsg_type = SCM_RIGHTS;
		c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
		memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
	}
	return sendmsg(sock, &mh, MSG_NOSIGNAL);
}

inline std::string header_bytes(uint32_t metadata, uint32_t size)
{
	struct ipc_msg_hdr h = {metadata, size};
	return std::string(reinterpret_cast<const char *>(&h), sizeof(h));
}

// Connects a Unix stream socket to `path`; -1 on failure.
inline int connect_unix(const std::string &path)
{
	int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_un a = {};
	a.sun_family = AF_UNIX;
	strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
	if (connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) {
		close(s);
		return -1;
	}
	return s;
}

// Whether `fd` has no byte waiting (and is not at end of stream).
inline bool nothing_pending(int fd)
{
	char c;
	ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
	return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// A message owning its payload copy; descriptors are the caller's.
struct OwnedMsg {
	struct ipc_msg msg;
	std::string payload;
	OwnedMsg(uint32_t metadata, const std::string &data, const std::vector<int> &fds = {})
		: payload(data)
	{
		ipc_msg_reset(&msg);
		msg.hdr.metadata = metadata;
		msg.hdr.size = static_cast<uint32_t>(payload.size());
		if (!payload.empty()) {
			msg.iov.iov_base = payload.data();
			msg.iov.iov_len = payload.size();
		}
		msg.nr_fds = static_cast<int>(fds.size());
		for (size_t i = 0; i < fds.size() && i < IPC_MSG_MAX_FDS; i++)
			msg.fds[i] = fds[i];
	}
};

// Closes the descriptors and frees the payload of a received message.
inline void release(struct ipc_msg *msg)
{
	for (int i = 0; i < msg->nr_fds; i++)
		close(msg->fds[i]);
	free(msg->iov.iov_base);
	ipc_msg_reset(msg);
}

} // namespace ipc_test

/*
 * Plays a scripted peer for one TCP connection on a background thread. start() binds and listens
 * before it launches the thread, so a client may connect as soon as it returns true. The thread
 * accepts, collects bytes until they parse as JSON, acts out the chosen behaviour, and in the
 * non-closing cases drains the socket. accepted_ and received_ are plain members written by that
 * thread, so read them after stop() has joined it.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zarnik_client_test {

namespace {

constexpr int kPollMs = 20;

// A cut-off object fails to parse, which means more bytes are needed; a bare number passes early,
// "1" of "12" for instance.
bool complete_json(const std::string &s)
{
	cJSON *doc = cJSON_ParseWithLength(s.data(), s.size());
	if (!doc)
		return false;
	cJSON_Delete(doc);
	return true;
}

} // namespace

ScriptedServer::ScriptedServer(uint16_t port, Behaviour behaviour, std::vector<std::string> segments)
	: port_(port), behaviour_(behaviour), segments_(std::move(segments))
{
}

ScriptedServer::~ScriptedServer()
{
	stop();
}

bool ScriptedServer::start()
{
	listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listen_fd_ < 0)
		return false;
	int one = 1;
	setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	struct sockaddr_in sa = {};
	sa.sin_family = AF_INET;
	sa.sin_port = htons(port_);
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(listen_fd_, 4) != 0) {
		close(listen_fd_);
		listen_fd_ = -1;
		return false;
	}
	thread_ = std::thread([this] { run(); });
	return true;
}

void ScriptedServer::stop()
{
	stop_ = true;
	if (thread_.joinable())
		thread_.join();
	// Closed only after the join, because run() polls this descriptor. Resetting it to -1 lets the
	// destructor call stop() again harmlessly.
	if (listen_fd_ >= 0)
		close(listen_fd_);
	listen_fd_ = -1;
}

template <typename Pred> bool ScriptedServer::read_until(int fd, Pred until)
{
	while (!until()) {
		struct pollfd pfd = {fd, POLLIN, 0};
		// stop_ is consulted only when nothing is readable, so bytes already queued are still
		// recorded.
		if (poll(&pfd, 1, kPollMs) <= 0) {
			if (stop_)
				return false;
			continue;
		}
		char buf[4096];
		const ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return false;
		received_.append(buf, static_cast<size_t>(n));
	}
	return true;
}

void ScriptedServer::run()
{
	for (;;) {
		/* A client that connected before stop() is still taken: once
		 * stopping, one last look at the backlog without waiting. */
		const bool stopping = stop_;
		struct pollfd pfd = {listen_fd_, POLLIN, 0};
		if (poll(&pfd, 1, stopping ? 0 : kPollMs) > 0) {
			const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
			if (fd >= 0) {
				accepted_ = true;
				serve(fd);
				return;
			}
		}
		if (stopping)
			return;
	}
}

void ScriptedServer::serve(int fd)
{
	int one = 1;
	// Without this, Nagle's algorithm could hold back a small segment and merge it with the next.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	const bool got_request = read_until(fd, [this] { return complete_json(received_); });
	if (got_request) {
		switch (behaviour_) {
		case Behaviour::kReply:
			for (size_t i = 0; i < segments_.size(); i++) {
				if (i > 0)
					std::this_thread::sleep_for(std::chrono::milliseconds(100));
				if (send(fd, segments_[i].data(), segments_[i].size(), MSG_NOSIGNAL) < 0)
					break;
			}
			break;
		case Behaviour::kPartialClose:
			if (!segments_.empty())
				send(fd, segments_[0].data(), segments_[0].size(), MSG_NOSIGNAL);
			// Returns at once, skipping the drain and the second close below.
			close(fd);
			return;
		case Behaviour::kClose:
			close(fd);
			return;
		case Behaviour::kSilent:
			break;
		}
	}
	/* The rest of what the client sends, until it closes. */
	read_until(fd, [] { return false; });
	close(fd);
}

} // namespace zarnik_client_test

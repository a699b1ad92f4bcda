// Helpers of the JSON-RPC tests: loopback TCP clients and listeners.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <cjson/cJSON.h>

namespace jrpc_test {

inline int connect_tcp(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	struct sockaddr_in a = {};
	a.sin_family = AF_INET;
	a.sin_port = htons(static_cast<uint16_t>(port));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a))) {
		close(fd);
		return -1;
	}
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
	return fd;
}

// A listening socket on 127.0.0.1 at a free port.
struct Listener {
	int fd = -1;
	int port = 0;
	explicit Listener(bool listening = true)
	{
		fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		struct sockaddr_in a = {};
		a.sin_family = AF_INET;
		a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)), 0);
		socklen_t len = sizeof(a);
		getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
		port = ntohs(a.sin_port);
		if (listening) {
			EXPECT_EQ(listen(fd, 16), 0);
		}
	}
	~Listener() { close(fd); }
};

inline bool send_text(int fd, const std::string &text)
{
	return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Whether `fd` has no byte waiting and is not at end of stream.
inline bool nothing_pending(int fd, int wait_ms = 0)
{
	struct pollfd p = {fd, POLLIN, 0};
	return poll(&p, 1, wait_ms) == 0;
}

// Reads one reply: a JSON value followed by a newline. Empty on end of
// stream or when nothing complete arrives within the limit.
inline std::string read_reply(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
	std::string got;
	auto end = std::chrono::steady_clock::now() + limit;
	for (;;) {
		if (!got.empty() && got.back() == '\n') {
			cJSON *v = cJSON_Parse(got.c_str());
			bool whole = v != nullptr;
			cJSON_Delete(v);
			if (whole)
				return got;
		}
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			end - std::chrono::steady_clock::now());
		if (left.count() <= 0)
			return "";
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return "";
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n <= 0)
			return got.empty() ? "" : "<partial>" + got;
		got.append(buf, static_cast<size_t>(n));
	}
}

// Whether the peer closes `fd` within the limit (pending bytes are skipped).
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
	auto end = std::chrono::steady_clock::now() + limit;
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
			end - std::chrono::steady_clock::now());
		struct pollfd p = {fd, POLLIN, 0};
		if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
			return false;
		char buf[4096];
		ssize_t n = recv(fd, buf, sizeof(buf), 0);
		if (n == 0 || (n < 0 && errno == ECONNRESET))
			return true;
		if (n < 0)
			return false;
	}
}

// The server's text for `json` (formatted, newline).
inline std::string formatted(const char *json)
{
	cJSON *v = cJSON_Parse(json);
	EXPECT_NE(v, nullptr) << json;
	char *text = cJSON_Print(v);
	std::string s = std::string(text) + "\n";
	free(text);
	cJSON_Delete(v);
	return s;
}

} // namespace jrpc_test

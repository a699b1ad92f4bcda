// Collects what a subscriber's callback is given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "vnet_event/vnet_event.h"

namespace vnet_event_test {

// What the callback saw, in order. The callback can be held at its first call.
struct Received {
	std::mutex lock;
	std::condition_variable cond;
	std::vector<std::string> texts;
	std::vector<bool> had_event;
	std::vector<vnet_event> events;
	bool hold = false;
	bool held = false;

	static void cb(const vnet_event *ev, const char *json, size_t len, void *arg)
	{
		auto *self = static_cast<Received *>(arg);
		std::unique_lock<std::mutex> guard(self->lock);
		self->held = true;
		self->cond.notify_all();
		self->cond.wait(guard, [self] { return !self->hold; });
		EXPECT_EQ(json[len], '\0');
		self->texts.emplace_back(json, len);
		self->had_event.push_back(ev != nullptr);
		self->events.push_back(ev ? *ev : vnet_event{});
		self->cond.notify_all();
	}
	bool wait_count(size_t n, int seconds = 10)
	{
		std::unique_lock<std::mutex> guard(lock);
		return cond.wait_for(guard, std::chrono::seconds(seconds), [&] { return texts.size() >= n; });
	}
	bool wait_held()
	{
		std::unique_lock<std::mutex> guard(lock);
		return cond.wait_for(guard, std::chrono::seconds(10), [&] { return held; });
	}
	// Whether some text received so far contains `needle`.
	bool any_contains(const std::string &needle)
	{
		std::lock_guard<std::mutex> guard(lock);
		for (const auto &t : texts)
			if (t.find(needle) != std::string::npos)
				return true;
		return false;
	}
	std::vector<std::string> snapshot()
	{
		std::lock_guard<std::mutex> guard(lock);
		return texts;
	}
	void release()
	{
		std::lock_guard<std::mutex> guard(lock);
		hold = false;
		cond.notify_all();
	}
};

} // namespace vnet_event_test

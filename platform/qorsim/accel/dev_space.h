// What device code runs in and reaches besides its heap, as the card's
// accelerator gives it: a stack of its own per thread between guard pages
// (with a signal stack on which its faults are caught, a stack overflow
// among them), and memory windows that map exactly what a key reaches.
//
// Device code runs in the daemon's address space. Address space that device
// code holds pointers into (its stacks, its windows) is kept for device use
// once reserved: a pointer kept after its stack or window ended reaches
// device memory again or faults, never memory the daemon has reused.
#pragma once

#include <signal.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "model/memory.h"
#include "zembra/zembra_dev.h"

namespace qorsim {

constexpr size_t kDevPage = 4096;

// Regions of one size, reserved inaccessible, handed out and taken back,
// never returned to the system.
class RegionPool {
public:
	explicit RegionPool(size_t bytes) : bytes_(bytes) {}
	RegionPool(const RegionPool &) = delete;
	RegionPool &operator=(const RegionPool &) = delete;
	size_t bytes() const { return bytes_; }
	// An inaccessible region of bytes(); null when no address space is left.
	uint8_t *take();
	// Takes a region back, made inaccessible again with its pages dropped.
	void give(uint8_t *region);

private:
	const size_t bytes_;
	std::mutex mu_;
	std::vector<uint8_t *> free_;
};

// Makes [p, p + len) an inaccessible reservation again, its pages dropped.
bool reserve_again(uint8_t *p, size_t len);

// The device heap: a fresh zeroed memfd of `len` bytes (a multiple of the
// page) mapped shared, with an inaccessible page on either side that
// `guards` keeps until it goes. Null with errno on failure.
std::shared_ptr<SharedMap> create_guarded_memory(const char *name, size_t len, std::shared_ptr<void> &guards);

// One device thread's stack: 1 MiB between two 64 KiB guard pages, taken on
// first use. Owned and run by one thread.
class DeviceStack {
public:
	DeviceStack() = default;
	~DeviceStack();
	DeviceStack(const DeviceStack &) = delete;
	DeviceStack &operator=(const DeviceStack &) = delete;

	// Runs fn(arg) on the stack, its faults handled on a signal stack of the
	// thread's: false when neither could be made (fn did not run).
	bool run(void (*fn)(void *), void *arg);

private:
	static void entry(void *self);
	bool ready();

	uint8_t *region_ = nullptr; // guard, stack, guard
	uint8_t *alt_ = nullptr;    // the signal stack (with a guard page below)
	bool alt_installed_ = false;
	stack_t old_alt_{};
	void (*fn_)(void *) = nullptr;
	void *arg_ = nullptr;
	// Where the thread's own stack is, for the address sanitizer.
	[[maybe_unused]] const void *host_bottom_ = nullptr;
	[[maybe_unused]] size_t host_size_ = 0;
};

// A device thread's memory windows. A pointer is a view of what the key
// reaches from the address on (up to kWindowSpan): memory the card shares
// with the daemon is mapped there (coherent, whole pages); other memory (a
// process's registration, a function's host memory held privately) is
// copied there, placed so that the byte after it is inaccessible, read when
// the pointer is acquired and written back (the bytes device code changed)
// when the window is pointed anew, before a doorbell, and when the run
// ends. A key without local write gives a read-only view. Views end when
// the window is pointed at a key (its own again included) and when the run
// ends.
class DeviceWindows {
public:
	static constexpr uint64_t kWindowSpan = 4ull << 20;
	static constexpr size_t kViewsPerWindow = 32;

	DeviceWindows() = default;
	~DeviceWindows();
	DeviceWindows(const DeviceWindows &) = delete;
	DeviceWindows &operator=(const DeviceWindows &) = delete;

	// The window was pointed at a key (its own again included): its views end.
	void repoint(Memory &mem, uint16_t vhca_id, uint32_t window);
	// A pointer to `addr` through window `window` under `key`: 0, or
	// -EFAULT when the key does not reach the address, -ENOSPC when the
	// window holds kViewsPerWindow views already.
	int acquire(Memory &mem, uint16_t vhca_id, uint32_t window, uint32_t key, uint64_t addr, void **ptr);
	// Writes back what device code stored through copied views.
	void flush(Memory &mem, uint16_t vhca_id);
	// The run ended: every view ends.
	void end(Memory &mem, uint16_t vhca_id);
	// Views open now (tests of the table).
	size_t views() const;

private:
	struct View {
		uint8_t *slot = nullptr; // the reserved region it is mapped in
		size_t mapped = 0;       // bytes mapped from `slot` on
		uint32_t key = 0;
		uint64_t addr = 0, len = 0; // what it reaches
		uint8_t *ptr = nullptr;     // where `addr` is
		bool writable = false;
		bool capped = false; // the key reaches further than the view
		bool copy = false;
		std::vector<uint8_t> shadow; // a writable copy: the bytes as last read or written back
	};

	int map_view(Memory &mem, uint16_t vhca_id, View &v);
	void write_back(Memory &mem, uint16_t vhca_id, View &v);
	void release(Memory &mem, uint16_t vhca_id, View &v);
	uint8_t *slot();

	std::array<std::vector<View>, ZEMBRA_DEV_WINDOWS> views_;
	std::vector<uint8_t *> spare_; // reserved slots of this thread, unused
};

} // namespace qorsim

// One-line doubles, for what a card cannot show (an allocation that fails,
// for instance).
//
//   ZARNIK_DEFINE_WRAP(fn, ret_type, (named args), (arg names))
//       for a function of the code under test: defines `extern "C" ret_type
//       __wrap_fn(named args)`, which answers the armed value when armed and
//       otherwise falls through to the real function (__real_fn). The test
//       lists fn under WRAP in zarnik_test() (-Wl,--wrap=fn), so the library
//       keeps its own definition;
//   ZARNIK_DEFINE_STUB(fn, ret_type, (arg types), value)
//       for a name the test executable defines itself (a service no linked
//       library has): `extern "C" ret_type fn(arg types)` returning `value`
//       until the test arms it;
//   ZARNIK_DEFINE_STUB_OR(fn, ret_type, (named args), call)
//       the same, but unarmed calls do `call` instead (a system library's
//       function reached through dlsym, for instance).
//
// The test controls either through zarnik_stub_<fn> (declare it with
// ZARNIK_DECLARE_STUB(fn, ret_type) in another file):
//
//   ZARNIK_DEFINE_WRAP(plix_calloc, void *, (size_t n, size_t size), (n, size))
//   ...
//   zarnik_stub_plix_calloc.arm(nullptr, 2);   // the third call from now returns null
//   EXPECT_EQ(zarnik_stub_plix_calloc.hits(), 1u);
//
// Calls reach a stub from any thread; arming is for the test's own thread
// while nothing else calls the stubbed function.
#pragma once

#include <atomic>
#include <cstdint>

namespace zarnik_test {

template <typename T> class Stub {
public:
	using value_type = T;

	explicit Stub(T value) : value_(value) {}

	// The call after `skip` more calls, and the `count` - 1 after it, return
	// `value`; other calls go on as before.
	void arm(T value, uint64_t skip = 0, uint64_t count = 1)
	{
		armed_value_ = value;
		skip_ = skip;
		left_ = count;
	}
	void disarm() { left_ = 0; }
	// Calls so far, and those that returned the armed value.
	uint64_t calls() const { return calls_; }
	uint64_t hits() const { return hits_; }
	void reset()
	{
		disarm();
		calls_ = 0;
		hits_ = 0;
	}

	// The stub's part of a call: whether this one returns the armed value.
	bool take()
	{
		calls_++;
		if (left_ == 0)
			return false;
		if (skip_ > 0) {
			skip_--;
			return false;
		}
		left_--;
		hits_++;
		return true;
	}
	T armed() const { return armed_value_; }
	T value() const { return value_; }

private:
	T value_;
	T armed_value_{};
	std::atomic<uint64_t> skip_{0}, left_{0}, calls_{0}, hits_{0};
};

} // namespace zarnik_test

#define ZARNIK_DECLARE_STUB(fn, ret) extern zarnik_test::Stub<ret> zarnik_stub_##fn

#define ZARNIK_DEFINE_STUB(fn, ret, args, dflt)                                                                \
	zarnik_test::Stub<ret> zarnik_stub_##fn{dflt};                                                         \
	extern "C" ret fn args { return zarnik_stub_##fn.take() ? zarnik_stub_##fn.armed() : zarnik_stub_##fn.value(); }

#define ZARNIK_DEFINE_STUB_OR(fn, ret, args, call)                                                             \
	zarnik_test::Stub<ret> zarnik_stub_##fn{zarnik_test::Stub<ret>::value_type{}};                                                        \
	extern "C" ret fn args { return zarnik_stub_##fn.take() ? zarnik_stub_##fn.armed() : (call); }

#define ZARNIK_DEFINE_WRAP(fn, ret, args, names)                                                               \
	extern "C" ret __real_##fn args;                                                                       \
	zarnik_test::Stub<ret> zarnik_stub_##fn{zarnik_test::Stub<ret>::value_type{}};                         \
	extern "C" ret __wrap_##fn args { return zarnik_stub_##fn.take() ? zarnik_stub_##fn.armed() : __real_##fn names; }

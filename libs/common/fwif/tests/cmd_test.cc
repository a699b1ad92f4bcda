/*
 * Checks how a command's transport result and the status byte of its answer become one return
 * value and errno, and which failures leave a log line. The fold tests call fwif::fold directly
 * and set errno beforehand, so a policy that stores errno can be told from one that leaves it
 * alone. The FwifWarn tests run the finish and warn functions over one prepared input and answer,
 * then search the captured syslog text for the expected line.
 */
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <string>

#include <fwif/cmd.h>
#include <fwif/layout.h>
#include <fwif/opcodes.h>

#include "zarnik_test/syslog_capture.h"

namespace {

constexpr int kUnset = 1234; // errno before the fold

struct FoldCase {
	const char *name;
	fwif::Policy policy;
	int ret;        // the transport's result
	uint8_t status; // the answer's status byte
	int result;
	int err; // errno after the fold
};

TEST(FwifFold, EachPolicyFoldsTransportAndStatus)
{
	// An expected errno of kUnset means that the policy must not write errno. With EPERM (1) and
	// status 0, kWrapper returns -1 and stores 1, while kEmulation returns -1 and leaves 1234 in
	// place.
	const FoldCase cases[] = {
		{"wrapper: success", fwif::kWrapper, 0, 0, 0, kUnset},
		{"wrapper: status alone is -EIO", fwif::kWrapper, 0, 0x4, -EIO, EIO},
		{"wrapper: negative errno kept and stored", fwif::kWrapper, -ENODEV, 0, -ENODEV, ENODEV},
		{"wrapper: positive result negated", fwif::kWrapper, EPERM, 0, -EPERM, EPERM},
		{"wrapper: transport error wins over status", fwif::kWrapper, -ENOMEM, 0x4, -ENOMEM, ENOMEM},
		{"emulation: status alone is -EIO", fwif::kEmulation, 0, 0x2, -EIO, EIO},
		{"emulation: errno as the transport left it", fwif::kEmulation, -ENODEV, 0, -ENODEV, kUnset},
		{"emulation: positive result negated", fwif::kEmulation, EPERM, 0, -EPERM, kUnset},
		{"status byte: the status is the result", fwif::kStatusByte, -EIO, 0x3, 3, kUnset},
		{"status byte: status without transport error", fwif::kStatusByte, 0, 0x7, 7, kUnset},
		{"status byte: no answer gives the negative errno", fwif::kStatusByte, EPERM, 0, -EPERM, kUnset},
		{"status byte: success", fwif::kStatusByte, 0, 0, 0, kUnset},
		{"transport: status ignored", fwif::kTransport, 0, 0x4, 0, kUnset},
		{"transport: result unchanged", fwif::kTransport, 5, 0, 5, kUnset},
		{"transport: negative result unchanged", fwif::kTransport, -EIO, 0x4, -EIO, kUnset},
	};
	for (const auto &c : cases) {
		uint8_t out[16] = {c.status};
		// Set again for each case, because an earlier kWrapper failure leaves its own errno
		// behind.
		errno = kUnset;
		EXPECT_EQ(fwif::fold(c.ret, out, sizeof(out), c.policy), c.result) << c.name;
		EXPECT_EQ(errno, c.err) << c.name;
	}
}

TEST(FwifFold, NoAnswerBufferHasNoStatus)
{
	errno = kUnset;
	EXPECT_EQ(fwif::fold(0, nullptr, 0, fwif::kWrapper), 0);
	EXPECT_EQ(fwif::fold(-EINVAL, nullptr, 0, fwif::kWrapper), -EINVAL);
	EXPECT_EQ(errno, EINVAL);
	// The byte is non-zero on purpose: if it were read despite the zero length, kWrapper would
	// return -EIO instead of 0.
	uint8_t out[1] = {0x9};
	EXPECT_EQ(fwif::fold(0, out, 0, fwif::kWrapper), 0); /* a zero-length answer is not read */
}

class FwifWarn : public testing::Test {
protected:
	// Captured text must not carry over between tests, since one of them asserts that no devx line
	// exists at all.
	void SetUp() override { zarnik_test::syslog_clear(); }

	// A QUERY_HCA_CAP input and an answer with status 4 and syndrome 0x12345678.
	std::array<uint8_t, 16> in_{};
	std::array<uint8_t, 16> out_{};
	void fill()
	{
		fwif::put(in_.data(), fwif::hdr::OPCODE, fwif::op::QUERY_HCA_CAP);
		// The object lines print these same bits as obj_type, so 0x2c is expected there too.
		fwif::put(in_.data(), fwif::hdr::OP_MOD, 0x2c);
		fwif::put(in_.data(), fwif::hdr::OBJ_ID, 0x77);
		fwif::put(out_.data(), fwif::out::STATUS, 4);
		fwif::put(out_.data(), fwif::out::SYNDROME, 0x12345678);
	}
};

TEST_F(FwifWarn, GeneralFailureLogsTheSharedLineAndKeepsErrno)
{
	fill();
	// The transport result is 0 here, so both the EIO in errno and the ret(-5) in the line come
	// from the fold, which has to run before the line is written.
	errno = 0;
	EXPECT_EQ(fwif::finish_general(0, in_.data(), in_.size(), out_.data(), out_.size(), fwif::kWrapper), -EIO);
	EXPECT_EQ(errno, EIO);
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"devx general cmd failed, opcode(0x100) op_mod(0x2c) ret(-5) errno(Input/output error) status(0x4) "
		"syndrome(0x12345678)"));
	/* The line names the runner's caller, as a line logged in place would. */
	EXPECT_TRUE(zarnik_test::syslog_contains("[WARNING] cmd_test.cc:"));
	EXPECT_TRUE(zarnik_test::syslog_contains(":TestBody: devx general cmd failed"));
}

TEST_F(FwifWarn, StatusResultLineCarriesTheTransportsResult)
{
	fill();
	// kStatusByte does not store errno, so the error text in the line comes from this value.
	errno = EIO;
	EXPECT_EQ(fwif::finish_general(-EIO, in_.data(), in_.size(), out_.data(), out_.size(), fwif::kStatusByte), 4);
	EXPECT_TRUE(zarnik_test::syslog_contains("op_mod(0x2c) ret(-5) errno(Input/output error) status(0x4)"));
}

TEST_F(FwifWarn, SuccessAndQuietPoliciesLogNothing)
{
	fill();
	// Only the status is cleared; the syndrome stays non-zero and must not count as a failure.
	out_[0] = 0;
	EXPECT_EQ(fwif::finish_general(0, in_.data(), in_.size(), out_.data(), out_.size(), fwif::kWrapper), 0);
	out_[0] = 4;
	EXPECT_EQ(fwif::finish_general(0, in_.data(), in_.size(), out_.data(), out_.size(), fwif::kEmulationQuiet),
		  -EIO);
	EXPECT_FALSE(zarnik_test::syslog_contains("devx"));
}

TEST_F(FwifWarn, ObjectLinesNameTheOperationTypeAndId)
{
	fill();
	errno = EINVAL;
	EXPECT_EQ(fwif::finish_obj(fwif::ObjOp::Modify, -EINVAL, in_.data(), in_.size(), out_.data(), out_.size(),
				   fwif::kWrapper),
		  -EINVAL);
	EXPECT_EQ(errno, EINVAL);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj modify failed, opcode(0x100) obj_type(0x2c) obj_id(0x77) "
						 "ret(-22) errno(Invalid argument) status(0x4) syndrome(0x12345678)"));
	fwif::warn_obj(fwif::ObjOp::Query, in_.data(), in_.size(), out_.data(), out_.size(), -5);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj query failed, opcode(0x100)"));
}

TEST_F(FwifWarn, ShortMailboxesReadAsZeroBeyondTheirEnd)
{
	fill();
	errno = EIO;
	/* 2 input bytes hold the opcode only; a 1-byte answer the status only. */
	fwif::warn_general(in_.data(), 2, out_.data(), 1, -5);
	// The arrays still hold op_mod 0x2c in bytes 6 and 7 and the syndrome in bytes 4 to 7, so the
	// zeros show that the passed lengths limit the read.
	EXPECT_TRUE(zarnik_test::syslog_contains(
		"opcode(0x100) op_mod(0x0) ret(-5) errno(Input/output error) status(0x4) syndrome(0x0)"));
	fwif::warn_obj(fwif::ObjOp::Create, nullptr, 0, nullptr, 0, 0);
	EXPECT_TRUE(zarnik_test::syslog_contains("devx obj create failed, opcode(0x0) obj_type(0x0) obj_id(0x0) ret(0)"));
}

} // namespace

/*
 * Exercises the shared SF registry within a single process, from two sides: through the library
 * calls, judged by return code and log text, and through raw_segment, a second view of the same
 * memory used to read or alter bytes directly. The fixture's open_registry puts the handle in ctx_
 * and close_registry gives it up, but the segment named name_ stays, so a later open attaches to
 * the same data and runs its checks and repairs. Tests that depend on those attach checks
 * therefore close, tamper and open again. Failures are negative errno values, and the log is often
 * cleared just before a step so that a match can't come from an earlier one.
 */
#include "vnet_sf_mgmt/vnet_sf_shm.h"

#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shm_test_util.h"
#include "zarnik_test/syslog_capture.h"

namespace sf_shm_test {
namespace {

using zarnik_test::syslog_clear;
using zarnik_test::syslog_contains;

// The mask drops the file type and keeps the permission and set-id bits. A file that can't be
// examined gives 0, which fails a comparison with 0600.
mode_t mode_of(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Processes of different builds can map the same segment, so offsets and sizes are a contract
// between them. A failure here means the layout changed, which an attached process would misread.
TEST_F(ShmTest, NewSegmentLayoutBytes)
{
	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Created new shared memory \"" + name_ + "\""));

	struct stat st;
	ASSERT_EQ(stat(segment_file_of(name_).c_str(), &st), 0);
	// This is a 128-byte header followed by 4096 slots of 640 bytes: 128 + 2621440 = 2621568.
	EXPECT_EQ(st.st_size, 2621568);

	raw_segment raw(name_);
	ASSERT_TRUE(raw.get());
	// Read as a little-endian 64-bit number, these bytes are the 5246535a51 that the magic
	// mismatch message in HeaderChecks prints.
	EXPECT_EQ(memcmp(raw.bytes(), "QZSFR\0\0\0", 8), 0);
	// The major version is in the upper 16 bits and the minor in the lower, so this is 1.0.
	EXPECT_EQ(raw.u32_at(8), 0x00010000u);
	EXPECT_EQ(raw.u32_at(12), 1u); /* READY */
	EXPECT_EQ(raw.u32_at(64), 0u);
	EXPECT_EQ(raw.u32_at(68), 0u);
	// The two list heads start at 0xFFFFFFFF, the index that means no entry. 0 can't serve for
	// that because it is a valid slot.
	EXPECT_EQ(raw.u32_at(72), 0xFFFFFFFFu);
	EXPECT_EQ(raw.u32_at(76), 0xFFFFFFFFu);
	for (size_t i = 80; i < 128; i++)
		ASSERT_EQ(raw.bytes()[i], 0) << i;

	/* Two entries: the newer heads the list and the older follows it. */
	ASSERT_EQ(add_ready(1, 1000), 0);
	// This entry is left in CREATING, so the dump below shows one slot in each of two states. The
	// raw view stays mapped and sees what the calls on ctx_ write.
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 2, 2000), 0);
	ASSERT_EQ(vnet_sf_shm_update_oe_vhca_id(ctx_, 1, 1000, 0x1234), 0);
	EXPECT_EQ(raw.u32_at(64), 2u);
	EXPECT_EQ(raw.u32_at(68), 2u);
	EXPECT_EQ(raw.u32_at(72), 1u);

	const size_t e0 = 128;
	const size_t e1 = 128 + 640;
	EXPECT_EQ(raw.u32_at(e0 + 0), 0xFFFFFFFFu); /* next */
	EXPECT_EQ(raw.u32_at(e0 + 4), 1u);          /* prev */
	EXPECT_EQ(raw.u32_at(e0 + 8), 2u);          /* READY */
	EXPECT_EQ(raw.u32_at(e0 + 12), 1u);
	EXPECT_EQ(raw.u32_at(e0 + 16), 1000u);
	EXPECT_EQ(raw.u32_at(e0 + 20), 1u);
	EXPECT_STREQ(reinterpret_cast<const char *>(raw.bytes() + e0 + 24), sf_path(1000).c_str());
	EXPECT_STREQ(reinterpret_cast<const char *>(raw.bytes() + e0 + 536), "qor5_core.sf.1000");
	// The id 0x1234 is stored low byte first, and the byte after it is the valid flag.
	EXPECT_EQ(raw.bytes()[e0 + 600], 0x34);
	EXPECT_EQ(raw.bytes()[e0 + 601], 0x12);
	EXPECT_EQ(raw.bytes()[e0 + 602], 1);
	EXPECT_EQ(raw.u32_at(e1 + 0), 0u);          /* next: entry 0 */
	EXPECT_EQ(raw.u32_at(e1 + 4), 0xFFFFFFFFu); /* head */
	EXPECT_EQ(raw.u32_at(e1 + 8), 1u);          /* CREATING */
	EXPECT_EQ(raw.u32_at(e1 + 12), 2u);
	EXPECT_EQ(raw.u32_at(e1 + 16), 2000u);

	// The caller gets the mapped segment itself, not a copy, and a null handle gives null.
	EXPECT_EQ(vnet_sf_shm_get_data(ctx_), reinterpret_cast<const vnet_sf_shm *>(ctx_->shm));
	EXPECT_EQ(vnet_sf_shm_get_data(nullptr), nullptr);
}

/* The segment and its lock file are private to their owner. */
TEST_F(ShmTest, FilesArePrivate)
{
	// With no umask the mode can only come from the library; a umask of 077 would turn even 0666
	// into 0600 and hide a mistake. The old umask is put back before the assertion, so a failure
	// can't leave the later tests without one.
	mode_t old_umask = umask(0);
	int ret = open_registry();
	umask(old_umask);
	ASSERT_EQ(ret, 0);

	EXPECT_EQ(mode_of(segment_file_of(name_)), 0600u);
	EXPECT_EQ(mode_of(lock_file_of(name_)), 0600u);
}

/* Files an older build left readable and writable by everybody are made private. */
TEST_F(ShmTest, OpenFilesAreMadePrivate)
{
	ASSERT_EQ(open_registry(), 0);
	close_registry();
	// Both files are opened up after the close, so it is the next attach that has to find and
	// tighten them. The message gives the old mode in octal.
	ASSERT_EQ(chmod(segment_file_of(name_).c_str(), 0666), 0);
	ASSERT_EQ(chmod(lock_file_of(name_).c_str(), 0666), 0);

	syslog_clear();
	ASSERT_EQ(open_registry(), 0);
	EXPECT_EQ(mode_of(segment_file_of(name_)), 0600u);
	EXPECT_EQ(mode_of(lock_file_of(name_)), 0600u);
	EXPECT_TRUE(syslog_contains("has mode 666, making it private"));
}

/* A segment or lock file that another user owns is not trusted. */
TEST_F(ShmTest, ForeignFilesAreRefused)
{
	ASSERT_EQ(open_registry(), 0);
	close_registry();

	// Giving a file to another user needs root privileges, and ownership is handed back to uid 0
	// below, so this test has to run as root.
	ASSERT_EQ(chown(segment_file_of(name_).c_str(), 65534, 65534), 0);
	syslog_clear();
	EXPECT_EQ(open_registry(), -1);
	EXPECT_EQ(ctx_, nullptr);
	EXPECT_TRUE(syslog_contains("belongs to uid 65534, not to this user"));

	// The segment is given back before the lock file is taken away, so each refusal has exactly
	// one cause. Once both are restored, the last open succeeds, which shows that the refusals
	// changed nothing for good.
	ASSERT_EQ(chown(segment_file_of(name_).c_str(), 0, 0), 0);
	ASSERT_EQ(chown(lock_file_of(name_).c_str(), 65534, 65534), 0);
	EXPECT_EQ(open_registry(), -1);
	ASSERT_EQ(chown(lock_file_of(name_).c_str(), 0, 0), 0);
	EXPECT_EQ(open_registry(), 0);
}

TEST_F(ShmTest, BadNamesCreateNothing)
{
	// The names are a bare slash, one without the leading slash, one with a second slash, and one
	// of 255 characters counting the slash.
	const std::string names[] = {"/", "sfreg_noslash", "/sfreg/second", "/" + std::string(254, 'n')};

	for (const std::string &bad : names) {
		SCOPED_TRACE(bad);
		// The output pointer starts as a non-null dummy, so finding it null afterwards proves that
		// the failing call cleared it.
		vnet_sf_shm_ctx *ctx = reinterpret_cast<vnet_sf_shm_ctx *>(1);

		syslog_clear();
		EXPECT_EQ(vnet_sf_shm_init(&ctx, bad.c_str(), false), -22);
		EXPECT_EQ(ctx, nullptr);
		EXPECT_TRUE(syslog_contains("Invalid shared memory name '" + bad + "'"));
	}
	vnet_sf_shm_ctx *ctx = nullptr;
	EXPECT_EQ(vnet_sf_shm_init(&ctx, nullptr, false), -22);
	EXPECT_TRUE(syslog_contains("Invalid shared memory name '(null)'"));
	EXPECT_EQ(vnet_sf_shm_init(nullptr, name_.c_str(), false), -22);
	EXPECT_TRUE(syslog_contains("Output shared memory context is NULL"));

	/* Nothing at all was created in the segment directory. */
	EXPECT_TRUE(std::filesystem::is_empty("/dev/shm"));
}

// With the last argument true, init attaches to an existing segment but never creates one: without
// a segment it returns -2 and leaves no file. Once ctx_ has created it, the same call gives a
// second handle that sees the entry made through the first.
TEST_F(ShmTest, PersistOnlyNeedsAnExistingSegment)
{
	vnet_sf_shm_ctx *ctx = nullptr;

	EXPECT_EQ(vnet_sf_shm_init(&ctx, name_.c_str(), true), -2);
	EXPECT_EQ(ctx, nullptr);
	EXPECT_FALSE(std::filesystem::exists(segment_file_of(name_)));

	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), 0);
	EXPECT_EQ(vnet_sf_shm_init(&ctx, name_.c_str(), true), 0);
	vnet_sf_shm_entry e;
	EXPECT_EQ(vnet_sf_shm_lookup(ctx, 1, 1000, &e), 0);
	vnet_sf_shm_uninit(ctx);
}

/* A registry whose header another build wrote, attached by a new process. */
TEST_F(ShmTest, HeaderChecks)
{
	struct header_case {
		const char *what;
		void (*tamper)(vnet_sf_shm *shm);
		int ret;
		// Null means the changed header is still accepted.
		const char *log;
	};
	// Each case spoils one field. Version 1.7 is accepted because only the major number must
	// match. Flipping the lowest bit of the magic turns the final 51 into 50. The counters are set
	// to 4097, one more than there are slots, and the other counter stays 0 as the message shows.
	const header_case cases[] = {
		{"minor version", [](vnet_sf_shm *shm) { shm->version = 0x00010007; }, 0, nullptr},
		{"major version", [](vnet_sf_shm *shm) { shm->version = 0x00020000; }, -71,
		 "Shared memory major version mismatch: expected 1.0, got 2.0"},
		{"magic", [](vnet_sf_shm *shm) { shm->magic ^= 1; }, -71, "Shared memory magic mismatch: expected 5246535a51, got 5246535a50"},
		{"num_entries", [](vnet_sf_shm *shm) { shm->num_entries = 4097; }, -71,
		 "Shared memory header corrupt: num_entries=4097, num_allocated=0, max=4096"},
		{"num_allocated", [](vnet_sf_shm *shm) { shm->num_allocated = 4097; }, -71,
		 "Shared memory header corrupt: num_entries=0, num_allocated=4097, max=4096"},
	};

	for (const header_case &c : cases) {
		SCOPED_TRACE(c.what);
		clean();
		ASSERT_EQ(open_registry(), 0);
		// The header is checked on attaching, so the registry is closed before the change and
		// opened again after it. The inner block also ends the raw view before that open.
		close_registry();
		{
			raw_segment raw(name_);
			ASSERT_TRUE(raw.get());
			c.tamper(raw.get());
		}
		syslog_clear();
		EXPECT_EQ(open_registry(), c.ret);
		if (c.log) {
			EXPECT_TRUE(syslog_contains(c.log));
			EXPECT_TRUE(syslog_contains("Failed to open shared memory \"" + name_ + "\", err(-71)"));
			EXPECT_EQ(ctx_, nullptr);
		}
		// After a refused open ctx_ is null, so close_registry is reached with no handle in those
		// cases.
		close_registry();
	}
}

TEST_F(ShmTest, ShortSegmentIsRefused)
{
	ASSERT_EQ(open_registry(), 0);
	close_registry();
	// One byte less than the full layout is already too small.
	ASSERT_EQ(truncate(segment_file_of(name_).c_str(), 2621567), 0);

	syslog_clear();
	EXPECT_EQ(open_registry(), -22);
	EXPECT_TRUE(syslog_contains("Shared memory is too small: 2621567 < 2621568"));
}

/* The answers of every entry operation in every entry state. */
TEST_F(ShmTest, EntryStateAnswers)
{
	ASSERT_EQ(open_registry(), 0);

	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), 0);
	// A new entry is CREATING and belongs to its creator. Others get -115, in progress, whether
	// they try to create it or to take a reference, and so can tell it from a missing entry (-2)
	// and a finished one (-17).
	EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), -115);
	EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, nullptr), -115);
	/* Same SF number on another PF is another SF. */
	EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 0, 1000), 0);

	ASSERT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, sf_path(1000).c_str(), "qor5_core.sf.1000"), 0);
	EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), -17);
	syslog_clear();
	// Only a CREATING entry can be bound, so the path and name of a READY entry can't be replaced
	// under its users.
	EXPECT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, sf_path(1000).c_str(), "qor5_core.sf.1000"), -22);
	EXPECT_TRUE(syslog_contains("SHM entry for PF1 SF1000 is not in creating state, cannot bind"));

	vnet_sf_shm_entry e;
	ASSERT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, &e), 0);
	EXPECT_EQ(e.state, 2u);
	// One reference comes from the creation and one from this call; the copy handed out already
	// includes the new one.
	EXPECT_EQ(e.ref_count, 2u);
	EXPECT_STREQ(e.sys_path, sf_path(1000).c_str());
	EXPECT_STREQ(e.sys_name, "qor5_core.sf.1000");

	/* Held by two: neither destroyed nor removed. */
	syslog_clear();
	EXPECT_EQ(vnet_sf_shm_entry_start_destroy(ctx_, 1, 1000), -16);
	EXPECT_TRUE(syslog_contains("SHM entry for PF1 SF1000 is still in use by 2 apps, cannot destroy"));
	EXPECT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1000), -16);
	EXPECT_TRUE(syslog_contains("Removing SHM entry PF1 SF1000 with ref_count=2 is not allowed"));

	// The count drops from 2 to 1. Destruction may start while one holder is left, namely the
	// caller, and is refused only above that.
	ASSERT_EQ(vnet_sf_shm_ref_put(ctx_, 1, 1000), 0);
	ASSERT_EQ(vnet_sf_shm_entry_start_destroy(ctx_, 1, 1000), 0);
	EXPECT_EQ(vnet_sf_shm_entry_start_destroy(ctx_, 1, 1000), -16);
	EXPECT_TRUE(syslog_contains("SHM entry for PF1 SF1000 is already being destroyed"));
	// While the entry is DESTROYING, creating it and taking a reference both give -16, so nobody
	// can pick up a device that is going away. Lookup still answers and shows the state.
	EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), -16);
	EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, nullptr), -16);
	ASSERT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), 0);
	EXPECT_EQ(e.state, 3u);
	EXPECT_STREQ(vnet_sf_shm_entry_state_to_str(e.state), "DESTROYING");

	/* Removal whatever the state, with one holder or none. */
	ASSERT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1000), 0);
	// The entry on PF 0 was never bound, so this removes a CREATING entry with no reference, while
	// the one above was DESTROYING with one reference.
	ASSERT_EQ(vnet_sf_shm_ref_put(ctx_, 0, 1000), 0);
	ASSERT_EQ(vnet_sf_shm_entry_remove(ctx_, 0, 1000), 0);
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
	// The empty list has the no-entry index as its head again.
	EXPECT_EQ(ctx_->shm->list_head, 0xFFFFFFFFu);

	/* Nothing left. */
	syslog_clear();
	EXPECT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), -2);
	EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, &e), -2);
	// A missing entry is a normal answer for lookup and ref_get, so they log nothing. This check
	// has to come before the calls below, which do log the same PF and SF.
	EXPECT_FALSE(syslog_contains("PF1 SF1000"));
	EXPECT_EQ(vnet_sf_shm_ref_put(ctx_, 1, 1000), -2);
	EXPECT_TRUE(syslog_contains("SHM entry not found for PF1 SF1000 during ref_put"));
	EXPECT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1000), -2);
	EXPECT_TRUE(syslog_contains("SHM entry not found for PF1 SF1000 during remove, skipping..."));
	EXPECT_EQ(vnet_sf_shm_entry_start_destroy(ctx_, 1, 1000), -2);
	EXPECT_TRUE(syslog_contains("SHM entry not found for PF1 SF1000 during destroying, skipping..."));
	EXPECT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, sf_path(1000).c_str(), "qor5_core.sf.1000"), -2);
	EXPECT_TRUE(syslog_contains("SHM entry not found for PF1 SF1000 during bind, skipping..."));
	EXPECT_EQ(vnet_sf_shm_update_oe_vhca_id(ctx_, 1, 1000, 3), -2);
	EXPECT_TRUE(syslog_contains("SHM entry not found for PF1 SF1000 during update_oe_vhca_id"));
	EXPECT_EQ(vnet_sf_shm_clear_oe_vhca_id(ctx_, 1, 1000), -2);
	EXPECT_TRUE(syslog_contains("SHM entry not found for PF1 SF1000 during clear_oe_vhca_id"));
	EXPECT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, nullptr), -22);
	EXPECT_TRUE(syslog_contains("Output entry context is NULL"));
}

TEST_F(ShmTest, ReferenceCountLimits)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(add_ready(1, 1000), 0);
	ASSERT_EQ(vnet_sf_shm_ref_put(ctx_, 1, 1000), 0);

	syslog_clear();
	// At 0 the decrement is refused; an unsigned count would otherwise wrap to 0xFFFFFFFF and the
	// entry could not be removed. The entry stays READY.
	EXPECT_EQ(vnet_sf_shm_ref_put(ctx_, 1, 1000), -16);
	EXPECT_TRUE(syslog_contains("SHM entry for PF1 SF1000 has no references, cannot decrement ref_count."));
	vnet_sf_shm_entry e;
	ASSERT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), 0);
	EXPECT_EQ(e.ref_count, 0u);
	EXPECT_EQ(e.state, 2u);

	raw_segment raw(name_);
	// The count is set directly in the segment, because reaching it by calls would take about four
	// billion of them.
	raw.entry(1, 1000)->ref_count = 0xFFFFFFFF;
	// One more reference would wrap the count to 0 and make a used entry look free, so the call
	// returns -75 and leaves the count alone.
	EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, &e), -75);
	EXPECT_TRUE(syslog_contains("SHM entry for PF1 SF1000 has reached the maximum ref_count"));
	EXPECT_EQ(raw.entry(1, 1000)->ref_count, 0xFFFFFFFFu);
}

TEST_F(ShmTest, OtherEndVhcaId)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(add_ready(1, 1000), 0);
	vnet_sf_shm_entry e;

	ASSERT_EQ(vnet_sf_shm_update_oe_vhca_id(ctx_, 1, 1000, 77), 0);
	ASSERT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), 0);
	EXPECT_EQ(e.oe_vhca_id, 77);
	EXPECT_EQ(e.oe_vhca_id_valid, 1);
	// Clearing resets only the valid flag; the old 77 stays in the field. Readers must therefore
	// test the flag before they use the id.
	ASSERT_EQ(vnet_sf_shm_clear_oe_vhca_id(ctx_, 1, 1000), 0);
	ASSERT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), 0);
	EXPECT_EQ(e.oe_vhca_id, 77);
	EXPECT_EQ(e.oe_vhca_id_valid, 0);
}

TEST_F(ShmTest, FullRegistryAndSlotReuse)
{
	ASSERT_EQ(open_registry(), 0);
	// Slots of a new registry are handed out in order, so SF 10000 + i lands in slot i and the
	// loop fills all 4096.
	for (uint32_t i = 0; i < 4096; i++)
		ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 10000 + i), 0) << i;

	syslog_clear();
	EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 2, 1), -12);
	EXPECT_TRUE(syslog_contains("No free SHM entry available for PF2 SF1"));

	/* A removed slot is the next one taken. */
	ASSERT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 10000 + 1234), 0);
	// SF 11234 was in slot 1234. That is the only free slot, so the new entry must get it, and
	// both counters are at 4096 again.
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 2, 1), 0);
	raw_segment raw(name_);
	EXPECT_EQ(raw.slot_of(2, 1), 1234);
	EXPECT_EQ(raw->num_entries, 4096u);
	EXPECT_EQ(raw->num_allocated, 4096u);
}

/* Freed slots are taken again before slots that were never used. */
TEST_F(ShmTest, FreedSlotsComeFirst)
{
	ASSERT_EQ(open_registry(), 0);
	// SF 1000 to 1003 take slots 0 to 3. Removing 1001 and then 1003 frees slot 1 and then slot 3.
	for (uint32_t sf = 1000; sf < 1004; sf++)
		ASSERT_EQ(add_ready(1, sf), 0);
	ASSERT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1001), 0);
	ASSERT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1003), 0);

	raw_segment raw(name_);
	/* A freed slot is zeroed but for its free-list link. */
	const vnet_sf_shm_entry &freed = raw->entries[1];
	EXPECT_EQ(freed.state, 0u);
	EXPECT_EQ(freed.sys_path[0], 0);
	EXPECT_EQ(freed.pfnum, 0u);

	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 2000), 0);
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 2001), 0);
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 2002), 0);
	// The free list works last in, first out: slot 3 was freed last and is taken first, then slot
	// 1. With no freed slot left, the third entry gets slot 4, the first one never used.
	EXPECT_EQ(raw.slot_of(1, 2000), 3);
	EXPECT_EQ(raw.slot_of(1, 2001), 1);
	EXPECT_EQ(raw.slot_of(1, 2002), 4);
	EXPECT_EQ(raw->num_allocated, 5u);
	EXPECT_EQ(raw->num_entries, 5u);
	/* The remaining entries are all still found. */
	for (uint32_t sf : {1000u, 1002u, 2000u, 2001u, 2002u})
		EXPECT_GE(raw.slot_of(1, sf), 0) << sf;
}

/* Paths and names are checked when stored, and nothing else is stored. */
TEST_F(ShmTest, SetReadyRefusesUnsoundPathsAndNames)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), 0);
	struct store_case {
		std::string path;
		std::string name;
	};
	// The cases are a path climbing out of sysfs, a path outside it, a name with a newline and a
	// second device, a name with another SF number, a path too long for 512 bytes, a name of 17 +
	// 60 = 77 characters for a 64-byte field, and empty strings.
	const store_case cases[] = {
		{"/sys/devices/../../etc/qor5_core.sf.1000", "qor5_core.sf.1000"},
		{"/tmp/qor5_core.sf.1000", "qor5_core.sf.1000"},
		{sf_path(1000), "qor5_core.sf.1000\nqor5_core.sf.1"},
		{sf_path(1000), "qor5_core.sf.1001"},
		{sf_path(1000) + "/" + std::string(512, 'a'), "qor5_core.sf.1000"},
		{sf_path(1000), "qor5_core.sf.1000" + std::string(60, '0')},
		{"", ""},
	};

	for (const store_case &c : cases) {
		SCOPED_TRACE(c.path + " " + c.name);
		syslog_clear();
		EXPECT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, c.path.c_str(), c.name.c_str()), -22);
		// The wrong-state refusal also returns -22, so only the text shows that the strings were
		// the reason. It also proves that the entry was still CREATING after the case before.
		EXPECT_TRUE(syslog_contains("Invalid sys_path or sys_name for PF1 SF1000"));
	}
	EXPECT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, nullptr, "qor5_core.sf.1000"), -22);
	EXPECT_TRUE(syslog_contains("NULL sys_path or sys_name for PF1 SF1000"));
	EXPECT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, sf_path(1000).c_str(), nullptr), -22);

	vnet_sf_shm_entry e;
	ASSERT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), 0);
	// The refusals left the entry CREATING with an empty path, so its creator can still bind it.
	// The path under /sys/bus/auxiliary/devices is accepted as well as one under /sys/devices.
	EXPECT_EQ(e.state, 1u);
	EXPECT_EQ(e.sys_path[0], 0);
	EXPECT_EQ(vnet_sf_shm_entry_set_ready(ctx_, 1, 1000, "/sys/bus/auxiliary/devices/qor5_core.sf.1000",
					      "qor5_core.sf.1000"),
		  0);
}

/* Strings that another process wrote into the segment are checked before
 * anyone gets to use them. */
TEST_F(ShmTest, TamperedEntriesAreRefused)
{
	struct tamper_case {
		const char *what;
		void (*tamper)(vnet_sf_shm_entry *e);
	};
	// The cases write straight into the stored entry and so get past the checks of set_ready. The
	// two memset cases fill the whole array and leave no terminating zero, so a reader that trusts
	// the string would run on into the next fields.
	const tamper_case cases[] = {
		{"dot-dot path",
		 [](vnet_sf_shm_entry *e) { strcpy(e->sys_path, "/sys/devices/../../etc/qor5_core.sf.1000"); }},
		{"path outside sysfs", [](vnet_sf_shm_entry *e) { strcpy(e->sys_path, "/etc/qor5_core.sf.1000"); }},
		{"path of another device",
		 [](vnet_sf_shm_entry *e) { strcpy(e->sys_path, "/sys/devices/pci0000:00/qor5_core.sf.7"); }},
		{"unterminated path", [](vnet_sf_shm_entry *e) { memset(e->sys_path, 'a', sizeof(e->sys_path)); }},
		{"empty path", [](vnet_sf_shm_entry *e) { e->sys_path[0] = 0; }},
		{"name with a newline", [](vnet_sf_shm_entry *e) { strcpy(e->sys_name, "qor5_core.sf.1000\n1"); }},
		{"name of another driver", [](vnet_sf_shm_entry *e) { strcpy(e->sys_name, "qor5_core.sf_cfg.1000"); }},
		{"unterminated name", [](vnet_sf_shm_entry *e) { memset(e->sys_name, '1', sizeof(e->sys_name)); }},
	};

	ASSERT_EQ(open_registry(), 0);
	for (const tamper_case &c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_EQ(add_ready(1, 1000), 0);
		raw_segment raw(name_);
		// This points into the mapped segment, so it shows the stored count itself and not a copy.
		vnet_sf_shm_entry *stored = raw.entry(1, 1000);
		ASSERT_NE(stored, nullptr);
		c.tamper(stored);

		syslog_clear();
		vnet_sf_shm_entry e;
		// The pattern makes any write to the output visible: an untouched state reads as
		// 0x5a5a5a5a.
		memset(&e, 0x5a, sizeof(e));
		EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1000, &e), -22);
		EXPECT_TRUE(syslog_contains("SHM entry for PF1 SF1000 holds an invalid sys_path or sys_name"));
		EXPECT_EQ(e.state, 0x5a5a5a5au) << "nothing may be handed out";
		EXPECT_EQ(stored->ref_count, 1u) << "no reference may be taken";
		EXPECT_EQ(vnet_sf_shm_lookup(ctx_, 1, 1000, &e), -22);
		// Removal works on an entry with bad strings. That gives the slot back and lets the next
		// case add the same SF.
		ASSERT_EQ(vnet_sf_shm_entry_remove(ctx_, 1, 1000), 0);
	}
}

/* Lists that point outside the array or in circles are never followed far:
 * the registry goes defective and the next lone process purges it. */
TEST_F(ShmTest, CorruptListsMakeTheRegistryDefective)
{
	struct corrupt_case {
		const char *what;
		void (*tamper)(vnet_sf_shm *shm);
	};
	// Valid indexes end at 4095, so 5000 and 4096 are both outside. Slot 1 already points to slot
	// 0, so pointing slot 0 back at 1 closes a circle. A free_head of 1 would hand out a slot that
	// is still in use.
	const corrupt_case cases[] = {
		{"head out of bounds", [](vnet_sf_shm *shm) { shm->list_head = 5000; }},
		{"next out of bounds", [](vnet_sf_shm *shm) { shm->entries[0].next = 4096; }},
		{"cycle", [](vnet_sf_shm *shm) { shm->entries[0].next = 1; }},
		{"free list into the used list", [](vnet_sf_shm *shm) { shm->free_head = 1; }},
	};

	for (const corrupt_case &c : cases) {
		SCOPED_TRACE(c.what);
		clean();
		ASSERT_EQ(open_registry(), 0);
		ASSERT_EQ(add_ready(1, 1000), 0); /* slot 0, at the tail of the list */
		ASSERT_EQ(add_ready(1, 1001), 0); /* slot 1, the head */
		{
			raw_segment raw(name_);
			c.tamper(raw.get());
		}
		syslog_clear();
		// Creating an SF that isn't there has to search the whole used list before it takes a
		// slot, so it reaches the bad link in slot 0 at the tail. The free-list case shows up when
		// a slot is to be taken.
		EXPECT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1002), -5);
		EXPECT_TRUE(syslog_contains("lists are corrupt, marking as defective"));
		// Once the mark is set, other entry calls fail too, even for SF 1001, whose slot was the
		// head of the list before the damage.
		EXPECT_EQ(vnet_sf_shm_ref_get(ctx_, 1, 1001, nullptr), -5);
		EXPECT_EQ(ctx_->shm->state & VNET_SF_SHM_STATE_DEFECTIVE, 2u);
		close_registry();

		// With the only handle closed, this open is alone and may purge. The registry is then
		// READY, empty and usable again.
		ASSERT_EQ(open_registry(), 0);
		EXPECT_EQ(ctx_->shm->num_entries, 0u);
		EXPECT_EQ(ctx_->shm->state, 1u);
		EXPECT_EQ(add_ready(1, 1000), 0);
		close_registry();
	}
}

/* A lone process that finds broken lists starts from an empty registry. */
TEST_F(ShmTest, LoneAttachPurgesCorruptLists)
{
	ASSERT_EQ(open_registry(), 0);
	ASSERT_EQ(vnet_sf_shm_entry_create(ctx_, 1, 1000), 0);
	ASSERT_EQ(add_ready(1, 1001), 0);
	close_registry();
	{
		raw_segment raw(name_);
		// Slot 1 is the head of the list, so the walk on attaching meets the bad index right after
		// the first entry.
		raw->entries[1].next = 4097;
	}
	syslog_clear();
	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Shared memory corrupt list index 4097 out of bounds"));
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
	EXPECT_EQ(ctx_->shm->list_head, 0xFFFFFFFFu);
	EXPECT_EQ(add_ready(1, 1000), 0);

	close_registry();
	{
		raw_segment raw(name_);
		// The purge started the slots over, so the entry just added is in slot 0, and this link
		// makes it point to itself. The index is in range, so only counting the steps can end the
		// walk: it stops after 4096, the most entries a list can hold.
		raw->entries[0].next = 0;
	}
	syslog_clear();
	ASSERT_EQ(open_registry(), 0);
	EXPECT_TRUE(syslog_contains("Shared memory cycle detected after 4096 entries"));
	EXPECT_EQ(ctx_->shm->num_entries, 0u);
}

/* The threads of one process share one handle; the mutex serialises them too. */
TEST_F(ShmTest, ThreadsShareOneHandle)
{
	ASSERT_EQ(open_registry(), 0);
	std::vector<std::thread> threads;
	// Each thread counts in its own element, so the counters need no lock, and they are read only
	// after the joins.
	std::vector<int> failures(4, 0);

	for (uint32_t t = 0; t < 4; t++) {
		threads.emplace_back([this, t, &failures] {
			for (uint32_t i = 0; i < 200; i++) {
				// The ranges don't overlap: thread 0 uses 1000 to 1199 and thread 3 uses 4000 to
				// 4199.
				uint32_t sf = 1000 + t * 1000 + i;
				vnet_sf_shm_entry e;

				// No other thread touches this SF, so the count must be exactly 2, from the
				// creation and this ref_get. The put brings it back to 1, which still allows the
				// removal of the even-numbered entries.
				if (add_ready(t, sf) != 0 || vnet_sf_shm_ref_get(ctx_, t, sf, &e) != 0 ||
				    e.ref_count != 2 || vnet_sf_shm_ref_put(ctx_, t, sf) != 0 ||
				    (i % 2 == 0 && vnet_sf_shm_entry_remove(ctx_, t, sf) != 0))
					failures[t]++;
			}
		});
	}
	for (std::thread &t : threads)
		t.join();

	EXPECT_EQ(failures, std::vector<int>(4, 0));
	// Each of the 4 threads keeps the 100 entries with an odd i. For thread 3, SF 4199 has i = 199
	// and stays, while 4198 has i = 198 and is gone.
	EXPECT_EQ(ctx_->shm->num_entries, 400u);
	vnet_sf_shm_entry e;
	EXPECT_EQ(vnet_sf_shm_lookup(ctx_, 3, 4199, &e), 0);
	EXPECT_EQ(vnet_sf_shm_lookup(ctx_, 3, 4198, &e), -2);
}

TEST_F(ShmTest, StateNames)
{
	EXPECT_STREQ(vnet_sf_shm_state_to_str(1), "READY");
	EXPECT_STREQ(vnet_sf_shm_state_to_str(2), "DEFECTIVE");
	// READY and DEFECTIVE are separate bits, and the name lookup knows each one alone; both
	// together, or neither, give UNKNOWN.
	EXPECT_STREQ(vnet_sf_shm_state_to_str(3), "UNKNOWN");
	EXPECT_STREQ(vnet_sf_shm_state_to_str(0), "UNKNOWN");
	// The position in the array is the state value; 4 is the first value past DESTROYING.
	const char *names[] = {"EMPTY", "CREATING", "READY", "DESTROYING", "UNKNOWN"};
	for (uint32_t s = 0; s < 5; s++)
		EXPECT_STREQ(vnet_sf_shm_entry_state_to_str(s), names[s]);
	// The state comes from shared memory and can hold any 32-bit value, so even the largest must
	// get a name instead of being used as an index.
	EXPECT_STREQ(vnet_sf_shm_entry_state_to_str(0xFFFFFFFF), "UNKNOWN");
}

} // namespace
} // namespace sf_shm_test

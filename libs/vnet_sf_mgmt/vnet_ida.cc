/*
 * Hands out unique 16-bit ids from an inclusive range, using a heap bitmap in which bit 0 stands
 * for min_id and a set bit means the id is in use. vnet_ida_init must succeed before any other
 * call, and vnet_ida_destroy ends the use. The bitmap is read and changed under the allocator's
 * mutex, while the range limits are checked without it because only init writes them.
 */
#include "vnet_sf_mgmt/vnet_ida.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <zarnik/zarnik_log.h>

namespace {

constexpr unsigned bits_per_word = 64;

/* Holds an allocator's lock for the lifetime of the guard. */
class ida_guard {
public:
	explicit ida_guard(vnet_ida *ida) : ida_(ida) { pthread_mutex_lock(&ida_->lock); }
	~ida_guard() { pthread_mutex_unlock(&ida_->lock); }
	ida_guard(const ida_guard &) = delete;
	ida_guard &operator=(const ida_guard &) = delete;

private:
	vnet_ida *ida_;
};

/* Ids of the range; up to 65536 for [0, 65535]. */
unsigned range_size(const vnet_ida *ida)
{
	return static_cast<unsigned>(ida->max_id) - ida->min_id + 1;
}

unsigned word_count(unsigned ids)
{
	// There is at least one spare bit after the last id: 63 ids take one word, 64 take two.
	return ids / bits_per_word + 1;
}

bool in_range(const vnet_ida *ida, uint16_t id)
{
	return id >= ida->min_id && id <= ida->max_id;
}

/* Bit index of an id inside the range. */
unsigned bit_of(const vnet_ida *ida, uint16_t id)
{
	// The id must have passed in_range; one below min_id would wrap to a large index outside the
	// bitmap.
	return static_cast<uint16_t>(id - ida->min_id);
}

bool bit_test(const vnet_ida *ida, unsigned bit)
{
	return (ida->bitmap[bit / bits_per_word] >> (bit % bits_per_word)) & 1;
}

void bit_set(vnet_ida *ida, unsigned bit)
{
	// The one must be 64 bits wide, as shifts go up to 63. Bit 70, for example, is bit 6 of word
	// 1.
	ida->bitmap[bit / bits_per_word] |= uint64_t{1} << (bit % bits_per_word);
}

void bit_clear(vnet_ida *ida, unsigned bit)
{
	ida->bitmap[bit / bits_per_word] &= ~(uint64_t{1} << (bit % bits_per_word));
}

} // namespace

int vnet_ida_init(struct vnet_ida *ida, uint16_t min_id, uint16_t max_id)
{
	// Equal limits pass and give a range of a single id.
	if (max_id < min_id) {
		ZARNIK_LOG_ERR("Min ID %d must be less than max ID %d", min_id, max_id);
		return -EINVAL;
	}
	ida->min_id = min_id;
	ida->max_id = max_id;
	ida->bitmap = static_cast<uint64_t *>(calloc(word_count(range_size(ida)), sizeof(uint64_t)));
	if (!ida->bitmap) {
		ZARNIK_LOG_ERR("Failed to alloc memory for bitmap, errno(%s)", strerror(errno));
		return -ENOMEM;
	}
	pthread_mutex_init(&ida->lock, nullptr);
	return 0;
}

void vnet_ida_destroy(struct vnet_ida *ida)
{
	pthread_mutex_destroy(&ida->lock);
	free(ida->bitmap);
	ida->bitmap = nullptr;
}

int vnet_ida_get_id(struct vnet_ida *ida)
{
	ida_guard guard(ida);
	const unsigned words = word_count(range_size(ida));

	for (unsigned w = 0; w < words; w++) {
		uint64_t free_bits = ~ida->bitmap[w];

		// __builtin_ctzll is undefined for 0, so a full word has to be skipped first.
		if (!free_bits)
			continue;
		// The lowest free id wins. With min_id 100, word 0 full and the low three bits of word 1
		// set, this gives bit 67 and so id 167.
		unsigned bit = w * bits_per_word + static_cast<unsigned>(__builtin_ctzll(free_bits));
		/* The spare bits past the last id are never set: reaching one means full. */
		if (static_cast<unsigned>(ida->min_id) + bit > ida->max_id)
			return -ENOSPC;
		bit_set(ida, bit);
		return ida->min_id + bit;
	}
	return -ENOSPC;
}

int vnet_ida_req_id(struct vnet_ida *ida, uint16_t id)
{
	// An id outside the range gives -ENOSPC without a log line, unlike vnet_ida_mark_id_used,
	// which logs it and returns -EINVAL.
	if (!in_range(ida, id))
		return -ENOSPC;

	ida_guard guard(ida);
	unsigned bit = bit_of(ida, id);

	if (bit_test(ida, bit)) {
		ZARNIK_LOG_ERR("ID %u is already used", id);
		return -EAGAIN;
	}
	bit_set(ida, bit);
	return id;
}

int vnet_ida_mark_id_used(struct vnet_ida *ida, uint16_t id)
{
	if (!in_range(ida, id)) {
		ZARNIK_LOG_ERR("ID %u is out of range, min %u, max %u", id, ida->min_id, ida->max_id);
		return -EINVAL;
	}

	ida_guard guard(ida);
	unsigned bit = bit_of(ida, id);

	if (bit_test(ida, bit)) {
		ZARNIK_LOG_ERR("ID %u (normalized: %u) is already used", id, bit);
		return -EAGAIN;
	}
	bit_set(ida, bit);
	return 0;
}

int vnet_ida_put_id(struct vnet_ida *ida, uint16_t id)
{
	if (!in_range(ida, id)) {
		ZARNIK_LOG_ERR("ID %u is out of range, min %u, max %u", id, ida->min_id, ida->max_id);
		return -EINVAL;
	}

	ida_guard guard(ida);
	unsigned bit = bit_of(ida, id);

	// Releasing an id that is not in use is only logged, with its bit index; the call still
	// returns 0.
	if (!bit_test(ida, bit))
		ZARNIK_LOG_ERR("ID %u is not used", bit);
	bit_clear(ida, bit);
	return 0;
}

bool vnet_ida_is_id_used(struct vnet_ida *ida, uint16_t id)
{
	if (!in_range(ida, id))
		return false;

	ida_guard guard(ida);
	// The lock is dropped on return, so another thread may change the answer before the caller
	// acts on it.
	return bit_test(ida, bit_of(ida, id));
}

bool vnet_ida_is_id_in_range(const struct vnet_ida *ida, uint16_t id)
{
	return in_range(ida, id);
}

// The settings table, filled by load-time constructors.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plix/plix_settings.h"
#include "plix_ctor.h"

namespace {

// One entry more than the capacity: the last name is always null and ends every search.
drvn_plix_env env_arr[PLIX_ENV_MAX_ENTRIES_NUM + 1];
int last_used_idx;

constexpr int ERR_MALFORMED = 22;

} // namespace

extern "C" int plix_env_parse(const char *text, uint64_t *val)
{
	char *end = nullptr;

	errno = 0;
	unsigned long long v = strtoull(text, &end, 10);
	if (v == ULLONG_MAX && errno == ERANGE)
		return ERANGE;

	if (*end != '\0') {
		unsigned shift;

		switch (*end) {
		case 'k':
		case 'K':
			shift = 10;
			break;
		case 'm':
		case 'M':
			shift = 20;
			break;
		case 'g':
		case 'G':
			shift = 30;
			break;
		default:
			return ERR_MALFORMED;
		}
		if (end[1] != '\0')
			return ERR_MALFORMED;
		/* A scaled value that no longer fits is out of range, not wrapped. */
		if (v > (ULLONG_MAX >> shift))
			return ERANGE;
		v <<= shift;
	}
	*val = v;
	return 0;
}

extern "C" int plix_env_add(const char *name, uint64_t default_val)
{
	for (int i = 0; i < last_used_idx; i++)
		if (strcmp(env_arr[i].name, name) == 0)
			return 0;

	if (last_used_idx >= PLIX_ENV_MAX_ENTRIES_NUM) {
		printf("%s failed - increase the PLIX_ENV_MAX_ENTRIES_NUM (%d) value !\n", __func__,
		       PLIX_ENV_MAX_ENTRIES_NUM);
		return -22;
	}

	drvn_plix_env *e = &env_arr[last_used_idx++];
	e->name = name;
	e->default_val = default_val;

	const char *text = getenv(name);
	if (!text)
		return 0;

	uint64_t v;
	e->defined = 1;
	e->error = plix_env_parse(text, &v);
	if (!e->error)
		e->default_val = v;
	return 0;
}

extern "C" int64_t plix_env_getenv(const char *name)
{
	for (const drvn_plix_env *e = env_arr; e->name; e++) {
		if (strcmp(e->name, name) != 0)
			continue;
		if (e->error)
			return -22;
		return static_cast<int64_t>(e->default_val);
	}
	return -22;
}

/* Run before the deliverable's entry points, after the migration-channel registration. */
extern "C" __attribute__((constructor(PLIX_CTOR_PRIO_SETTINGS))) void plix_env_register_PLIX_DMA_Q_OPMODE(void)
{
	plix_env_add(PLIX_DMA_Q_OPMODE, 0);
}

extern "C" __attribute__((constructor(PLIX_CTOR_PRIO_SETTINGS + 1))) void plix_env_register_PLIX_DMA_Q_DBMODE(void)
{
	plix_env_add(PLIX_DMA_Q_DBMODE, 0);
}

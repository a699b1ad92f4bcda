/*
 * Tuning values of the emulation library, taken from the process environment
 * once, when the deliverable that carries the library is loaded. Each
 * deliverable has its own table.
 */
#ifndef PLIX_SETTINGS_H
#define PLIX_SETTINGS_H

#include <stdint.h>

#include <zarnik/zarnik_export.h>

ZARNIK_BEGIN_DECLS

#define PLIX_ENV_MAX_ENTRIES_NUM 32

/* DMA-queue engine of the command engine's virtqueues: 0 automatic, 1 verbs, 2 dv, 3 tmv. */
#define PLIX_DMA_Q_OPMODE "PLIX_DMA_Q_OPMODE"
/* Doorbell mode of dv and tmv DMA queues (enum plix_db_ring_flag). */
#define PLIX_DMA_Q_DBMODE "PLIX_DMA_Q_DBMODE"

enum plix_db_ring_flag {
	PLIX_DB_RING_BATCH = 0, /* ring at the next progress */
	PLIX_DB_RING_IMM = 1,   /* ring after every request */
	PLIX_DB_RING_API = 2,   /* same as PLIX_DB_RING_IMM */
};

struct drvn_plix_env {
	const char *name;
	int defined;          /* the environment held the name at registration */
	uint64_t default_val; /* the value in force */
	int error;            /* 0, 22 (malformed) or ERANGE */
};

/* Registers a setting and reads it from the environment: 0, or -22 when the table is full. */
int plix_env_add(const char *name, uint64_t default_val);
/* The setting's value; -22 when unregistered or when its environment value was bad. */
int64_t plix_env_getenv(const char *name);
/*
 * Parses a setting's text: an unsigned decimal number with an optional K, M or
 * G suffix (either case). Returns 0 with the value in *val, 22 for a malformed
 * text, or ERANGE when the value does not fit in 64 bits.
 */
int plix_env_parse(const char *text, uint64_t *val);

ZARNIK_END_DECLS

#endif

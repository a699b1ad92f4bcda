/* Pieces of the configuration loader that its tests reach directly. */
#ifndef ZARNIK_CONFIG_INTERNAL_H
#define ZARNIK_CONFIG_INTERNAL_H

namespace zarnik_config {

/*
 * Checks a NATS subject prefix: not empty, no white space or control
 * characters, no wildcards, no empty token and no trailing dot. Logs the
 * failure naming `key` and returns -22; 0 when the prefix is usable.
 */
int validate_nats_subject_prefix(const char *key, const char *prefix);

} // namespace zarnik_config

#endif

/* The build information: what every deliverable reports about its build. */
#ifndef ZARNIK_BUILDINFO_H
#define ZARNIK_BUILDINFO_H

#include <stdio.h>

#include "zarnik_export.h"

ZARNIK_BEGIN_DECLS

/* The nine build-information lines, "key:" and the value from column 14:
 * build_id, version, branch, commit, build_source, build_time, build_host,
 * compiler, features. A null stream prints nothing. */
ZARNIK_EXPORT void zarnik_print_buildinfo(FILE *out);

ZARNIK_END_DECLS

#endif

/*
 * Writes the build constants of the generated header to a stream, one key and value per line in a
 * fixed order, with the values aligned; a null stream gets nothing.
 */
#include "zarnik/zarnik_buildinfo.h"

#include "zarnik_buildinfo_gen.h"

extern "C" void zarnik_print_buildinfo(FILE *out)
{
	if (!out)
		return;
	/* Values start at column 14. */
	fprintf(out, "build_id:     %s\n", ZARNIK_BUILD_ID);
	fprintf(out, "version:      %s\n", ZARNIK_BUILD_VERSION);
	fprintf(out, "branch:       %s\n", ZARNIK_BUILD_BRANCH);
	fprintf(out, "commit:       %s\n", ZARNIK_BUILD_COMMIT);
	fprintf(out, "build_source: %s\n", ZARNIK_BUILD_SOURCE);
	fprintf(out, "build_time:   %s\n", ZARNIK_BUILD_TIME);
	fprintf(out, "build_host:   %s\n", ZARNIK_BUILD_HOST);
	fprintf(out, "compiler:     %s\n", ZARNIK_BUILD_COMPILER);
	fprintf(out, "features:     %s\n", ZARNIK_BUILD_FEATURES);
}

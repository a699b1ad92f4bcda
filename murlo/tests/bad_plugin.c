/*
 * A plug-in that must fail the deliverable check: it references a name that
 * neither the controller library nor a system library defines. Built without
 * zarnik_plugin() (whose -z defs link would refuse it).
 */
#include <zarnik/zarnik_export.h>

extern int murlo_test_defined_nowhere(void);

ZARNIK_EXPORT int murlo_test_bad_plugin_entry(void);

int murlo_test_bad_plugin_entry(void)
{
	return murlo_test_defined_nowhere();
}

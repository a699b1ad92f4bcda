/*
 * A plug-in that must fail the deliverable check: it references a name that
 * neither the controller library nor a system library defines, and a name
 * that it takes from libqor5 under the stand-in's private version
 * (QORSIM_PRIVATE), which a card's libqor5 does not have. Built without
 * zarnik_plugin() (whose -z defs link would refuse it).
 */
#include <zarnik/zarnik_export.h>

extern int murlo_test_defined_nowhere(void);
extern int murlo_test_qor5_private(void);

ZARNIK_EXPORT int murlo_test_bad_plugin_entry(void);

int murlo_test_bad_plugin_entry(void)
{
	return murlo_test_defined_nowhere() + murlo_test_qor5_private();
}

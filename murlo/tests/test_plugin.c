/*
 * A plug-in of the tests, built with zarnik_plugin(): its one entry point
 * answers with the controller library's text for an error code, so the
 * loading test sees which copy of zarnik_err_str_get it reached.
 */
#include <zarnik/zarnik_errno.h>

ZARNIK_EXPORT const char *murlo_test_plugin_err_text(int err);

const char *murlo_test_plugin_err_text(int err)
{
	return zarnik_err_str_get(err);
}

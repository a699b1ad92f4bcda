// Doubles of the admin-queue handlers for executables that link the queue
// lifecycle without them: the admin queue is never wanted there. An archive
// member of its own, so that a test defining these itself keeps its own.

#include <cerrno>

#include <zarnik/zarnik_types.h>

extern "C" int zarnik_admin_vq_create(struct zarnik_device *, int)
{
	return -EOPNOTSUPP;
}

extern "C" void zarnik_admin_vq_destroy(struct zarnik_device *) {}

/*
 * A libqor5 of the wrong shape, for the deliverable check's bad cases: it
 * carries a verbs entry point under libibverbs' own version, as the stand-in
 * once did, and a name under the stand-in's private version, next to a
 * direct-verbs call. A library linked against it takes IBVERBS_1.8 or
 * QORSIM_PRIVATE from libqor5.so, which a card's libqor5 does not provide.
 */
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

struct ibv_pd;
struct ibv_mr;

struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access);
int murlo_test_qor5_private(void);
int qor5dv_murlo_test_call(void);

struct ibv_mr *ibv_reg_mr_iova2(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access)
{
	(void)pd, (void)addr, (void)length, (void)iova, (void)access;
	errno = ENOSYS;
	return NULL;
}

int murlo_test_qor5_private(void)
{
	return -ENOSYS;
}

int qor5dv_murlo_test_call(void)
{
	return -ENOSYS;
}

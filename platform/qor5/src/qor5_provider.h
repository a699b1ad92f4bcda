// The verbs operations of the simulated adapter's devices: what a card's
// provider does behind libibverbs. The stand-in libqor5 exports them (and
// the lookups below) under the private version QORSIM_PRIVATE; the
// simulator's verbs entry points (libqorsim_verbs.so) call them for the
// devices and objects these lookups recognise and send everything else on
// to the real libibverbs. No deliverable calls them: a card's libqor5 has
// none of them.
#pragma once

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor5 {

struct Device;
struct Context;
struct CompChannel;
struct Cq;
struct Qp;

// Whether a handle is one of ours: the object, or null (false).
Device *find_device(struct ibv_device *dev);
Context *find_context(struct ibv_context *ctx);
bool is_our_pd(struct ibv_pd *pd);
bool is_our_mr(struct ibv_mr *mr);
CompChannel *find_channel(struct ibv_comp_channel *ch);
Cq *find_cq(struct ibv_cq *cq);
Qp *find_qp(struct ibv_qp *qp);
// Whether a descriptor can be a session with the daemon (a SOCK_SEQPACKET
// socket), so that ibv_import_device belongs here.
bool is_session_fd(int fd);

// The operations, each with the return and errno conventions of the verbs
// call of the same name.
namespace verbs {

// The daemon's devices now (none when no daemon answers).
std::vector<struct ibv_device *> device_list();
struct ibv_context *open_device(Device *dev);
int close_device(Context *c);
struct ibv_context *import_device(int cmd_fd);
struct ibv_pd *alloc_pd(Context *c);
int dealloc_pd(struct ibv_pd *pd);

struct ibv_mr *reg_mr(struct ibv_pd *pd, void *addr, size_t length, uint64_t iova, unsigned int access);
int dereg_mr(struct ibv_mr *mr);

struct ibv_comp_channel *create_comp_channel(Context *c);
int destroy_comp_channel(CompChannel *ch);
struct ibv_cq *create_cq(Context *c, int cqe, void *cq_context, struct ibv_comp_channel *channel, int comp_vector);
int destroy_cq(Cq *cq);
int get_cq_event(CompChannel *ch, struct ibv_cq **cq_out, void **cq_context);
void ack_cq_events(Cq *cq, unsigned int nevents);

struct ibv_qp *create_qp(struct ibv_pd *pd, struct ibv_qp_init_attr *attr);
int modify_qp(Qp *qp, struct ibv_qp_attr *attr, int attr_mask);
int query_qp(Qp *qp, struct ibv_qp_attr *attr, int attr_mask, struct ibv_qp_init_attr *init_attr);
int destroy_qp(Qp *qp);

int query_port(Context *c, uint8_t port_num, struct ibv_port_attr *port_attr);
// The next record of the context's asynchronous event descriptor: 0, or -1
// with errno (EAGAIN when the descriptor is non-blocking and holds none).
int get_async_event(Context *c, struct ibv_async_event *event);

} // namespace verbs

} // namespace qor5

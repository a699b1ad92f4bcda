/*
 * The device application's entry points: the one list from which the host's
 * registration table (host identities, pack and register functions, the
 * per-file register functions) and the device program's unpack functions are
 * both generated. Plain C preprocessor, usable by every build.
 *
 * ZARNIK_XKA_FILES(X): X(file) for each device source file, in registration
 * order (a file without entry points keeps its place).
 * ZARNIK_XKA_ENTRIES(X): X(file, entry, kind, arg_size) for each entry point,
 * in registration order (file, then order within the file). Kinds:
 *   EH  an event handler bound to a completion queue,
 *   CQ  a task of the provider's command queue,
 *   PC  a synchronous process call,
 *   ERR the process error handler.
 * Every argument is one 8-byte value (a device address or a number), except
 * the one-byte boolean of zarnik_rx_cq_dim_config_rpc.
 */
#ifndef ZARNIK_XKA_ENTRIES_H
#define ZARNIK_XKA_ENTRIES_H

#define ZARNIK_XKA_FILES(X)                                                                        \
	X(cq)                                                                                      \
	X(dev)                                                                                     \
	X(net_dim)                                                                                 \
	X(rx)                                                                                      \
	X(rx_common)                                                                               \
	X(rx_mrg)                                                                                  \
	X(rx_packed)                                                                               \
	X(stats)                                                                                   \
	X(tx)                                                                                      \
	X(tx_aarfs)                                                                                \
	X(tx_common)                                                                               \
	X(tx_packed)                                                                               \
	X(tx_sched)                                                                                \
	X(txrx)                                                                                    \
	X(txrx_packed)

#define ZARNIK_XKA_ENTRIES(X)                                                                      \
	X(dev, zarnik_xka_msix_send_rpc_handler, CQ, 8)                                            \
	X(net_dim, zarnik_xka_net_dim_timer_handler, EH, 8)                                        \
	X(net_dim, zarnik_xka_net_dim_q_timeout_handler, EH, 8)                                    \
	X(net_dim, zarnik_xka_net_dim_init_handler, CQ, 8)                                         \
	X(net_dim, zarnik_xka_net_dim_bucket_init_handler, CQ, 8)                                  \
	X(net_dim, zarnik_xka_net_dim_refcount_init_handler, CQ, 8)                                \
	X(net_dim, zarnik_xka_net_dim_drain_handler, CQ, 8)                                        \
	X(rx, zarnik_rq_nw_handler, EH, 8)                                                         \
	X(rx, zarnik_rq_db_handler, EH, 8)                                                         \
	X(rx, zarnik_rx_dma_q_pool_rpc, CQ, 8)                                                     \
	X(rx, zarnik_rx_dma_q_num_rpc, CQ, 8)                                                      \
	X(rx, zarnik_rx_cq_dim_config_rpc, CQ, 1)                                                  \
	X(rx, zarnik_tunnel_rx_db_handler, EH, 8)                                                  \
	X(rx, zarnik_xka_rq_db_aux_handler, EH, 8)                                                 \
	X(rx, zarnik_rq_aux_handler_rpc, CQ, 8)                                                    \
	X(rx, zarnik_rx_dma_q_reset_rpc, PC, 8)                                                    \
	X(rx_common, zarnik_rq_rpc_handler, CQ, 8)                                                 \
	X(rx_common, zarnik_rq_err_recover_rpc_handler, CQ, 8)                                     \
	X(rx_common, zarnik_rq_suspend_rpc_handler, CQ, 8)                                         \
	X(rx_mrg, zarnik_rq_mrg_db_handler, EH, 8)                                                 \
	X(rx_mrg, zarnik_rq_mrg_nw_handler, EH, 8)                                                 \
	X(rx_mrg, zarnik_mrg_rq_suspend_rpc_handler, CQ, 8)                                        \
	X(rx_packed, zarnik_packed_rq_db_handler, EH, 8)                                           \
	X(rx_packed, zarnik_packed_rq_nw_handler, EH, 8)                                           \
	X(rx_packed, zarnik_tunnel_packed_rx_db_handler, EH, 8)                                    \
	X(stats, zarnik_dev2host_copy_handler, CQ, 8)                                              \
	X(stats, zarnik_dev2host_dump_mem, CQ, 8)                                                  \
	X(stats, zarnik_stats_clear_handler, CQ, 8)                                                \
	X(stats, zarnik_dev2host_hw_idx_copy_handler, CQ, 8)                                       \
	X(stats, zarnik_xka_to_host_copy, CQ, 8)                                                   \
	X(stats, zarnik_dev2host_pkt_cnt_copy_handler, CQ, 8)                                      \
	X(stats, zarnik_dev2host_net_dim_copy_handler, CQ, 8)                                      \
	X(tx, zarnik_sq_db_handler_global, EH, 8)                                                  \
	X(tx, zarnik_tunnel_sq_db_handler, EH, 8)                                                  \
	X(tx, zarnik_tx_dma_q_pool_rpc, CQ, 8)                                                     \
	X(tx, zarnik_sq_aux_handler_rpc, CQ, 8)                                                    \
	X(tx, zarnik_xka_sq_db_aux_handler, EH, 8)                                                 \
	X(tx, zarnik_tx_dma_q_reset_rpc, PC, 8)                                                    \
	X(tx_aarfs, zarnik_xka_aarfs_sync_handle, CQ, 8)                                           \
	X(tx_aarfs, zarnik_xka_aarfs_to_host_copy, CQ, 8)                                          \
	X(tx_common, zarnik_sq_suspend_rpc_handler, CQ, 8)                                         \
	X(tx_packed, zarnik_tunnel_packed_sq_db_handler, EH, 8)                                    \
	X(tx_sched, zarnik_xka_tx_sched_rpc_hdlr, PC, 8)                                           \
	X(tx_sched, zarnik_xka_tx_sched_hdlr, EH, 8)                                               \
	X(tx_sched, zarnik_xka_tx_sched_poll_rpc_hdlr, PC, 8)                                      \
	X(tx_sched, zarnik_xka_tx_sched_poll_hdlr, EH, 8)                                          \
	X(tx_sched, zarnik_xka_tx_sched_event_rpc_hdlr, PC, 8)                                     \
	X(tx_sched, zarnik_xka_tx_sched_event_hdlr, EH, 8)                                         \
	X(tx_sched, zarnik_xka_tx_sched_dev2host_copy, PC, 8)                                      \
	X(txrx, zarnik_sq_rpc_handler, CQ, 8)                                                      \
	X(txrx, zarnik_ctrl_vq_rpc_handler, CQ, 8)                                                 \
	X(txrx, zarnik_vq_force_trigger_rpc_handler, CQ, 8)                                        \
	X(txrx, zarnik_ctrl_vq_force_trigger_rpc_handler, CQ, 8)                                   \
	X(txrx, zarnik_ctrl_vq_suspend_rpc_handler, CQ, 8)                                         \
	X(txrx, zarnik_xka_error_handler, ERR, 8)                                                  \
	X(txrx, zarnik_dma_q_inject_cqe_err_rpc, CQ, 8)

/* The unpack function's name of an entry point, as the device image carries
 * it, and its file-qualified form (the registration's second try). */
#define ZARNIK_XKA_UNPACK_PREFIX "_xkacc_zembra_dev_arg_unpack_"

#define ZARNIK_XKA_APP_NAME "zarnik_controller_xka_app"

#endif

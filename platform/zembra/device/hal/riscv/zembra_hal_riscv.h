/* The card's accelerator hardware as the runtime's RISC-V HAL drives it: the
 * window and outbox register blocks, the run-end call to the runtime OS. */
#ifndef ZEMBRA_HAL_RISCV_H
#define ZEMBRA_HAL_RISCV_H

/* Memory windows: a register block per window, then its aperture. */
#define ZEMBRA_HW_WINDOW_REGS 0x40000000ul
#define ZEMBRA_HW_WINDOW_STRIDE 0x20ul
#define ZEMBRA_HW_WINDOW_MKEY 0x00  /* u32 */
#define ZEMBRA_HW_WINDOW_STATUS 0x04 /* u32: 0 when the key reaches the address */
#define ZEMBRA_HW_WINDOW_ADDR 0x08  /* u64: writing it moves the aperture */
#define ZEMBRA_HW_WINDOW_APERTURE 0x1000000000ul
#define ZEMBRA_HW_WINDOW_SPAN 0x100000000ul

/* The doorbell outbox. */
#define ZEMBRA_HW_OUTBOX_REGS 0x40001000ul
#define ZEMBRA_HW_OUTBOX_FN 0x00     /* u32: the function the doorbells act as */
#define ZEMBRA_HW_OUTBOX_A 0x04      /* u32 */
#define ZEMBRA_HW_OUTBOX_B 0x08      /* u32 */
#define ZEMBRA_HW_OUTBOX_OP 0x0c     /* u32: writing it sends the doorbell */
#define ZEMBRA_HW_OUTBOX_RESULT 0x10 /* u32: a read doorbell's value */

/* Environment call of the runtime OS: the run ended (a0 = how). */
#define ZEMBRA_ECALL_RUN_END 0x5a01

#endif

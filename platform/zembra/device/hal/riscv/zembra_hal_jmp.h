/* The jump back into the runtime's wrapper on the card's cores: the
 * compiler's own, no C library. */
#ifndef ZEMBRA_HAL_JMP_H
#define ZEMBRA_HAL_JMP_H

typedef void *zembra_hal_jmp_buf[5];
#define ZEMBRA_HAL_SETJMP(jb) __builtin_setjmp(jb)
#define ZEMBRA_HAL_LONGJMP(jb) __builtin_longjmp((jb), 1)

#endif

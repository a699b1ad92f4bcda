/* The jump back into the runtime's wrapper in a hosted build: the C
 * library's, so that a fault signal can take it too. */
#ifndef ZEMBRA_HAL_JMP_H
#define ZEMBRA_HAL_JMP_H

#include <setjmp.h>

typedef sigjmp_buf zembra_hal_jmp_buf;
#define ZEMBRA_HAL_SETJMP(jb) sigsetjmp((jb), 0)
#define ZEMBRA_HAL_LONGJMP(jb) siglongjmp((jb), 1)

#endif

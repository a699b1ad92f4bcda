/* Start code of a device program: the runtime OS enters here for every run
 * with a0 = the thread's record, a1 = the unpack function, a2 = the argument
 * buffer, a3 = where the result goes, and sp at the thread's stack. */
	.section .text.start, "ax"
	.globl _start
	.type _start, @function
_start:
	.option push
	.option norelax
	la gp, __global_pointer$
	.option pop
	andi sp, sp, -16
	tail zembra_rt_entry
	.size _start, . - _start

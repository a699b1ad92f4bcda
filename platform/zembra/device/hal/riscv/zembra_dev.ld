/* Link map of a device program: code from the start of the accelerator's
 * code region (entry at its first byte), then read-only data, data and
 * zeroed data in its data region. */
OUTPUT_ARCH(riscv)
ENTRY(_start)

MEMORY
{
	code (rx) : ORIGIN = 0x80000000, LENGTH = 1M
	data (rw) : ORIGIN = 0x80100000, LENGTH = 3M
}

SECTIONS
{
	.text : {
		KEEP(*(.text.start))
		*(.text .text.*)
	} > code
	.rodata : { *(.rodata .rodata.* .srodata .srodata.*) } > data
	.zembra_os_ver : { KEEP(*(.zembra_os_ver)) } > data
	.zembra_dev_ver : { KEEP(*(.zembra_dev_ver)) } > data
	.data : {
		*(.data .data.*)
		PROVIDE(__global_pointer$ = . + 0x800);
		*(.sdata .sdata.*)
	} > data
	.bss (NOLOAD) : {
		*(.sbss .sbss.*)
		*(.bss .bss.*)
		*(COMMON)
	} > data
	/DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) }
}

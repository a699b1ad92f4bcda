#!/usr/bin/env bash
# Checks a device program of the RISC-V build as the card would load it.
#
#   check_device_elf.sh <program.elf> <program objects .a> <runtime .a>
#
# The executable: a little-endian 64-bit RISC-V ELF executable with compressed
# instructions and the soft-float ABI, its entry the first byte of its code,
# a symbol table, no undefined symbol, the runtime OS version in
# .zembra_os_ver. The program's own objects: every symbol they leave
# undefined is one the device runtime or another of them defines. Exit status 1 names every
# finding.
set -u
elf=$1 prog=$2 runtime=$3
readelf_=${READELF:-readelf}
nm_=${NM:-riscv64-unknown-elf-nm}
objcopy_=${OBJCOPY:-riscv64-unknown-elf-objcopy}
rc=0
fail() { echo "$elf: $*"; rc=1; }

hdr=$("$readelf_" -h "$elf") || { echo "$elf: not an ELF file"; exit 1; }
grep -q 'Class: *ELF64' <<<"$hdr" || fail "not a 64-bit ELF"
grep -q "Data: *2's complement, little endian" <<<"$hdr" || fail "not little-endian"
grep -q 'Machine: *RISC-V' <<<"$hdr" || fail "not a RISC-V ELF"
grep -q 'Type: *EXEC' <<<"$hdr" || fail "not an executable"
grep -q 'Flags:.*RVC' <<<"$hdr" || fail "not built with compressed instructions"
grep -q 'Flags:.*soft-float ABI' <<<"$hdr" || fail "not the soft-float ABI"

entry=$(sed -n 's/.*Entry point address: *0x\([0-9a-f]*\).*/\1/p' <<<"$hdr")
text=$("$readelf_" -SW "$elf" | sed -n 's/^ *\[ *[0-9]*\] \.text  *[A-Z_]*  *\([0-9a-f]*\) .*/\1/p')
[ -n "$text" ] || fail "no .text section"
[ -n "$entry" ] && [ -n "$text" ] && (( 16#$entry == 16#$text )) || fail "entry 0x$entry is not the start of .text (0x$text)"

"$readelf_" -SW "$elf" | grep -q ' \.symtab ' || fail "no symbol table"
undef=$("$nm_" -u "$elf")
[ -z "$undef" ] || fail "undefined symbols: $(tr '\n' ' ' <<<"$undef")"

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
ver=""
"$objcopy_" -O binary --only-section=.zembra_os_ver "$elf" "$tmp" 2>/dev/null && ver=$(od -An -tx8 "$tmp" | tr -d ' \n')
[ "$ver" = "000000000301ffff" ] || fail ".zembra_os_ver holds '$ver', not 0x0301FFFF"

defined=$({ "$nm_" --defined-only "$runtime"; "$nm_" --defined-only "$prog"; } | awk 'NF == 3 && $2 != "U" {print $3}' | sort -u)
for sym in $("$nm_" -u "$prog" | awk '$1 == "U" {print $2}' | sort -u); do
  grep -qxF -- "$sym" <<<"$defined" || { echo "$prog: $sym is not the device runtime's"; rc=1; }
done
exit $rc

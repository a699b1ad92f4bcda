// Wraps the device program for the plug-in: reads the RISC-V ELF of the
// device application, checks what the card needs of it (a little-endian
// 64-bit RISC-V executable whose .zembra_os_ver holds the runtime OS version
// the plug-in announces) and writes the three container blobs, each the
// 56-byte header followed by its payload:
//
//   xka_pack <device.elf> <image.bin> <signature.bin> <proc_attr.bin>
//
// Exit status 0, or 1 with the reason on standard error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zarnik_xka/zarnik_xka_container.h"

namespace {

constexpr uint16_t kEmRiscv = 243;
constexpr uint16_t kEtExec = 2;

// Copies one T out of the buffer, or returns false and leaves `out` untouched when it does not
// fit. Testing the bytes left after `off`, not `off + sizeof(T)`, keeps a huge offset from
// wrapping: at offset 60 of a 64-byte file 4 bytes remain, so an 8-byte read is refused. The
// memcpy lets `off` have any alignment.
template <typename T>
bool read_at(const std::vector<uint8_t> &b, uint64_t off, T &out)
{
	if (off > b.size() || b.size() - off < sizeof(T))
		return false;
	memcpy(&out, b.data() + off, sizeof(T));
	return true;
}

// Bytes of the file are copied straight in, so field order and widths must follow the ELF64
// layout, and the build host must be little-endian because nothing is swapped.
struct Elf64Hdr {
	uint8_t ident[16];
	uint16_t type, machine;
	uint32_t version;
	uint64_t entry, phoff, shoff;
	uint32_t flags;
	uint16_t ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
static_assert(sizeof(Elf64Hdr) == 64);

struct Elf64Shdr {
	uint32_t name, type;
	uint64_t flags, addr, offset, size;
	uint32_t link, info;
	uint64_t addralign, entsize;
};
static_assert(sizeof(Elf64Shdr) == 64);

// The runtime OS version the image's .zembra_os_ver holds, or an error text.
std::string os_version(const std::vector<uint8_t> &elf, uint64_t &version)
{
	Elf64Hdr h;
	if (!read_at(elf, 0, h) || memcmp(h.ident, "\x7f" "ELF", 4) != 0)
		return "not an ELF file";
	// Ident byte 4 is the class (2 is 64-bit) and byte 5 the data encoding (1 is little-endian).
	if (h.ident[4] != 2 || h.ident[5] != 1 || h.machine != kEmRiscv || h.type != kEtExec)
		return "not a little-endian 64-bit RISC-V executable";
	// The loop below steps by sizeof(Elf64Shdr), so another entry size cannot be walked. A file
	// with no sections also stops here, since no index is below a `shnum` of 0.
	if (h.shentsize != sizeof(Elf64Shdr) || h.shstrndx >= h.shnum)
		return "malformed section headers";
	Elf64Shdr names;
	if (!read_at(elf, h.shoff + uint64_t(h.shstrndx) * sizeof(Elf64Shdr), names))
		return "section headers outside the file";
	for (uint16_t i = 0; i < h.shnum; i++) {
		Elf64Shdr s;
		if (!read_at(elf, h.shoff + uint64_t(i) * sizeof(Elf64Shdr), s))
			return "section headers outside the file";
		const char want[] = ".zembra_os_ver";
		// `want` counts its terminating NUL, 15 bytes in all, so a longer name that merely starts
		// the same does not match. With a 100-byte name table, a name at 90 has 10 bytes left and
		// is skipped.
		if (s.name >= names.size || names.size - s.name < sizeof(want))
			continue;
		std::vector<char> name(sizeof(want));
		if (names.offset > elf.size() || elf.size() - names.offset < s.name + sizeof(want))
			continue;
		memcpy(name.data(), elf.data() + names.offset + s.name, sizeof(want));
		if (memcmp(name.data(), want, sizeof(want)) != 0)
			continue;
		// The first section of that name decides; `version` is set only on success, which the
		// empty string reports.
		if (s.size != sizeof(uint64_t) || !read_at(elf, s.offset, version))
			return ".zembra_os_ver does not hold one 64-bit word";
		return "";
	}
	return "no .zembra_os_ver section";
}

std::vector<uint8_t> container(uint32_t kind, const std::vector<uint8_t> &payload)
{
	zarnik_xka_container_hdr h{};
	memcpy(h.magic, ZARNIK_XKA_CONTAINER_MAGIC, sizeof(h.magic));
	h.format_a = 1;
	h.format_b = 1;
	h.hw_model = ZARNIK_XKA_CONTAINER_HW_MODEL;
	h.payload_kind = kind;
	h.payload_offset = sizeof(h);
	h.payload_size = payload.size();
	std::vector<uint8_t> out(sizeof(h) + payload.size());
	memcpy(out.data(), &h, sizeof(h));
	// An empty vector may return a null data(), which memcpy must not be given even for zero
	// bytes.
	if (!payload.empty())
		memcpy(out.data() + sizeof(h), payload.data(), payload.size());
	return out;
}

// Does no bounds check: the caller keeps `off + sizeof(T)` within the buffer. Calls name T
// explicitly because it sets how many bytes are written.
template <typename T>
void put(std::vector<uint8_t> &b, size_t off, T v)
{
	memcpy(b.data() + off, &v, sizeof(v));
}

// Leaves a file that already holds `bytes` untouched (and its time with it).
bool write_file(const char *path, const std::vector<uint8_t> &bytes)
{
	{
		// The inner block closes this reader before the same path is truncated for writing.
		std::ifstream old(path, std::ios::binary);
		if (old) {
			const std::vector<uint8_t> have{std::istreambuf_iterator<char>(old),
							std::istreambuf_iterator<char>()};
			if (have == bytes)
				return true;
		}
	}
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
	return bool(f);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: %s <device.elf> <image.bin> <signature.bin> <proc_attr.bin>\n", argv[0]);
		return 1;
	}
	std::ifstream in(argv[1], std::ios::binary);
	if (!in) {
		fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
		return 1;
	}
	const std::vector<uint8_t> elf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
	uint64_t version = 0;
	if (const std::string why = os_version(elf, version); !why.empty()) {
		fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], why.c_str());
		return 1;
	}
	if (version != ZARNIK_XKA_OS_VERSION) {
		fprintf(stderr, "%s: %s: .zembra_os_ver holds 0x%llx, not 0x%llx\n", argv[0], argv[1],
			(unsigned long long)version, (unsigned long long)ZARNIK_XKA_OS_VERSION);
		return 1;
	}

	std::vector<uint8_t> sig(ZARNIK_XKA_SIG_PAYLOAD_SIZE, 0); /* length 0: unsigned */
	std::vector<uint8_t> attr(ZARNIK_XKA_PROC_ATTR_PAYLOAD_SIZE, 0);
	// These four writes fill bytes 0 to 23 without a gap; whatever follows in the payload stays
	// zero.
	put<uint64_t>(attr, 0, 1);
	put<uint64_t>(attr, 8, ZARNIK_XKA_PROC_ATTR_RECORD_SIZE);
	put<uint32_t>(attr, 16, 0);
	put<uint32_t>(attr, 20, ZARNIK_XKA_PROC_ATTR_VALUE);

	// Nothing is written until the ELF has passed every check, so a rejected one leaves earlier
	// blobs as they were. The first failed write skips the rest, but blobs already written stay.
	if (!write_file(argv[2], container(ZARNIK_XKA_PAYLOAD_IMAGE, elf)) ||
	    !write_file(argv[3], container(ZARNIK_XKA_PAYLOAD_DATA, sig)) ||
	    !write_file(argv[4], container(ZARNIK_XKA_PAYLOAD_DATA, attr))) {
		fprintf(stderr, "%s: cannot write the container blobs\n", argv[0]);
		return 1;
	}
	return 0;
}

// The device application's container sections as they sit in the built
// plug-in: each header's fields, payload offset plus size equal to the
// section, the image an ELF for the accelerator, the unsigned signature and
// the process attributes.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "zarnik_xka/zarnik_xka_container.h"

namespace {

// Reads the whole file and maps each section name to a copy of its bytes. An unreadable or short
// file gives an empty map, which the test meets as a missing section.
std::map<std::string, std::vector<uint8_t>> sections(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	const std::vector<uint8_t> b{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
	std::map<std::string, std::vector<uint8_t>> out;
	Elf64_Ehdr h;
	if (b.size() < sizeof(h))
		return out;
	memcpy(&h, b.data(), sizeof(h));
	std::vector<Elf64_Shdr> sh(h.e_shnum);
	// The index check also covers a file without sections: with e_shnum 0 any e_shstrndx is
	// refused, so sh[h.e_shstrndx] below stays in range.
	if (h.e_shoff + sh.size() * sizeof(Elf64_Shdr) > b.size() || h.e_shstrndx >= h.e_shnum)
		return out;
	memcpy(sh.data(), b.data() + h.e_shoff, sh.size() * sizeof(Elf64_Shdr));
	const Elf64_Shdr &names = sh[h.e_shstrndx];
	for (const Elf64_Shdr &s : sh) {
		// A NOBITS section occupies no bytes in the file, so its offset and size do not describe
		// data that could be copied.
		if (s.sh_type == SHT_NOBITS || s.sh_offset + s.sh_size > b.size() || s.sh_name >= names.sh_size)
			continue;
		const char *name = reinterpret_cast<const char *>(b.data() + names.sh_offset + s.sh_name);
		out[name].assign(b.begin() + long(s.sh_offset), b.begin() + long(s.sh_offset + s.sh_size));
	}
	return out;
}

// A section shorter than the header yields all zeros, so the magic comparison fails instead of
// reading past the end.
zarnik_xka_container_hdr header(const std::vector<uint8_t> &s)
{
	zarnik_xka_container_hdr h{};
	if (s.size() >= sizeof(h))
		memcpy(&h, s.data(), sizeof(h));
	return h;
}

// Copies the value out because a payload offset need not be aligned for T; a read that would pass
// the end returns zero.
template <typename T>
T at(const std::vector<uint8_t> &s, size_t off)
{
	T v{};
	if (off + sizeof(T) <= s.size())
		memcpy(&v, s.data() + off, sizeof(T));
	return v;
}

TEST(XkaPack, ContainerSectionsOfThePlugin)
{
	const auto secs = sections(XKA_PLUGIN);
	struct Row {
		const char *name;
		uint32_t kind;
		uint64_t section_size; // 0: the image's, whatever the device build made
	};
	// The fixed sizes include the 56 bytes before the payload: 65600 leaves 65544 and 1096 leaves
	// 1040.
	const Row rows[] = {
		{".xka_bin_zarnik_controller_xka_app", 0, 0},
		{".xka_sig_zarnik_controller_xka_app", 3, 65600},
		{".xka_proc_attr_zarnik_controller_xka_app", 3, 1096},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		auto it = secs.find(r.name);
		// Fatal, so the secs.at() calls after the loop find their sections and do not throw.
		ASSERT_NE(it, secs.end());
		const std::vector<uint8_t> &s = it->second;
		const zarnik_xka_container_hdr h = header(s);
		EXPECT_EQ(memcmp(h.magic, "XQFATBIN", 8), 0);
		EXPECT_EQ(h.format_a, 1u);
		EXPECT_EQ(h.format_b, 1u);
		EXPECT_EQ(h.reserved0, 0u);
		EXPECT_EQ(h.reserved1, 0u);
		EXPECT_EQ(h.hw_model, 2u);
		EXPECT_EQ(h.payload_kind, r.kind);
		EXPECT_EQ(h.payload_offset, 56u);
		EXPECT_EQ(h.reserved2, 0u);
		EXPECT_EQ(h.payload_offset + h.payload_size, s.size());
		if (r.section_size) {
			EXPECT_EQ(s.size(), r.section_size);
		}
	}

	const std::vector<uint8_t> &img = secs.at(".xka_bin_zarnik_controller_xka_app");
	// The literal is split because E is a hex digit and would otherwise be taken into the \x7f
	// escape.
	EXPECT_EQ(memcmp(img.data() + 56, "\x7f" "ELF", 4), 0);
	EXPECT_EQ(img[56 + EI_CLASS], ELFCLASS64);
	EXPECT_EQ(img[56 + EI_DATA], ELFDATA2LSB);
	EXPECT_EQ(at<uint16_t>(img, 56 + offsetof(Elf64_Ehdr, e_machine)), EM_RISCV);

	const std::vector<uint8_t> &sig = secs.at(".xka_sig_zarnik_controller_xka_app");
	EXPECT_EQ(at<uint64_t>(sig, 56), 0u) << "unsigned";
	// Continues where the 8-byte read at 56 stops, so together the two checks cover the payload to
	// its end.
	EXPECT_TRUE(std::all_of(sig.begin() + 64, sig.end(), [](uint8_t c) { return c == 0; }));

	const std::vector<uint8_t> &attr = secs.at(".xka_proc_attr_zarnik_controller_xka_app");
	EXPECT_EQ(at<uint64_t>(attr, 56), 1u);
	EXPECT_EQ(at<uint64_t>(attr, 64), 1016u);
	EXPECT_EQ(at<uint32_t>(attr, 72), 0u);
	EXPECT_EQ(at<uint32_t>(attr, 76), 240u);
	EXPECT_TRUE(std::all_of(attr.begin() + 80, attr.end(), [](uint8_t c) { return c == 0; }));
}

} // namespace

// The daemon's JSON configuration (see platform/README.md for the format).
#include <cjson/cJSON.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "firmware/cap_fields.h"
#include "model/card.h"

namespace qorsim {

namespace {

// Owns the parsed tree, so each return path of parse_config frees it; cJSON_Delete accepts null,
// which covers text that failed to parse. Names and texts read from the tree point into it, so
// what must outlive the parse is copied into std::string.
struct JsonDoc {
	cJSON *root = nullptr;
	~JsonDoc() { cJSON_Delete(root); }
};

// Returns false in every case, so a caller can set the message and leave with one `return
// fail(...)`.
bool fail(std::string &err, const std::string &msg)
{
	err = msg;
	return false;
}

// Looks at the direct children of `obj` only; nested objects need a call of their own. A
// misspelled key is thus an error instead of a setting that silently keeps its default.
bool check_keys(const cJSON *obj, std::initializer_list<const char *> keys, const std::string &where,
		std::string &err)
{
	for (const cJSON *it = obj->child; it; it = it->next) {
		bool known = false;
		for (const char *k : keys)
			if (it->string && !strcmp(it->string, k))
				known = true;
		if (!known)
			return fail(err, where + ": unknown key \"" + (it->string ? it->string : "") + "\"");
	}
	return true;
}

// Reads an integer from 0 to `max` given as a JSON number, a text or, where `max` allows 1, a
// boolean. `out` is written only on success, so a default already in it survives a failure.
bool get_uint(const cJSON *v, uint64_t max, uint64_t &out, const std::string &where, std::string &err)
{
	if (cJSON_IsNumber(v)) {
		double d = v->valuedouble;
		// JSON numbers arrive as doubles, exact for integers only up to 2^53, so larger ones are
		// refused here and have to be given as text. That limit also keeps the cast defined when
		// `max` is UINT64_MAX, which rounds up to 2^64 as a double.
		if (d < 0 || d != std::floor(d) || d > double(max) || d > 9007199254740992.0)
			return fail(err, where + ": not an integer from 0 to " + std::to_string(max));
		out = uint64_t(d);
		return true;
	}
	if (cJSON_IsString(v)) {
		const char *s = v->valuestring;
		char *end = nullptr;
		errno = 0;
		// Base 0 takes the base from the prefix: "0x10" is 16 and "010" is 8. errno is cleared
		// first because strtoull sets it on overflow but does not reset it on success.
		unsigned long long n = strtoull(s, &end, 0);
		if (!*s || *end || errno || n > max || s[0] == '-')
			return fail(err, where + ": not an integer from 0 to " + std::to_string(max));
		out = n;
		return true;
	}
	if (cJSON_IsBool(v) && max >= 1) {
		out = cJSON_IsTrue(v) ? 1 : 0;
		return true;
	}
	return fail(err, where + ": expected a number");
}

// Largest value a field of `width` bits holds: 1 gives 1, 8 gives 255. Width 64 is a case of its
// own because shifting a 64-bit value by 64 is undefined.
uint64_t width_max(uint32_t width)
{
	return width >= 64 ? UINT64_MAX : (1ull << width) - 1;
}

// Takes the packed 16-bit number or the text "bb:dd.f" with hexadecimal parts. A number written as
// text, such as "0x301", is refused because it has no colon.
bool parse_bdf(const cJSON *v, uint16_t &out, const std::string &where, std::string &err)
{
	if (cJSON_IsNumber(v)) {
		uint64_t n;
		if (!get_uint(v, 0xffff, n, where, err))
			return false;
		out = uint16_t(n);
		return true;
	}
	unsigned bus, dev, fn;
	char tail;
	// `tail` catches trailing characters: a clean address converts exactly 3 items, one with extra
	// text converts 4 and fails.
	if (!cJSON_IsString(v) || sscanf(v->valuestring, "%x:%x.%x%c", &bus, &dev, &fn, &tail) != 3 ||
	    bus > 0xff || dev > 0x1f || fn > 7)
		return fail(err, where + ": expected a bus address \"bb:dd.f\"");
	// Bus takes 8 bits, device 5 and function 3, which the range checks above guarantee: "04:02.1"
	// becomes 0x400 | 0x10 | 1 = 0x411.
	out = uint16_t(bus << 8 | dev << 3 | fn);
	return true;
}

// Writes the given capabilities over what `pages` already holds, leaving other fields alone, and
// records each as "page.field" in `set_fields` so that later steps can tell given values from
// defaults. An error midway leaves the earlier writes in place, so the caller must drop the pages.
bool apply_caps(const cJSON *caps, std::map<uint16_t, CapBytes> &pages, std::set<std::string> &set_fields,
		const std::string &where, std::string &err)
{
	if (!cJSON_IsObject(caps))
		return fail(err, where + ": expected an object");
	for (const cJSON *pg = caps->child; pg; pg = pg->next) {
		const CapPageDesc *desc = cap_page_by_name(pg->string);
		if (!desc)
			return fail(err, where + ": unknown capability page \"" + pg->string + "\"");
		if (!cJSON_IsObject(pg))
			return fail(err, where + "." + pg->string + ": expected an object");
		CapBytes &bytes = pages[desc->page];
		for (const cJSON *f = pg->child; f; f = f->next) {
			const std::string fwhere = where + "." + pg->string + "." + f->string;
			const CapField *field = cap_field(*desc, f->string);
			if (!field)
				return fail(err, fwhere + ": unknown capability");
			uint64_t value = 0;
			// Each array entry is a bit number below the field's width: [0, 3] gives 1 | 8 = 9. An
			// empty array gives 0, and a repeated bit changes nothing.
			if (cJSON_IsArray(f)) {
				/* A mask given as the numbers of its set bits. */
				for (const cJSON *b = f->child; b; b = b->next) {
					uint64_t bit;
					if (!get_uint(b, field->width - 1, bit, fwhere, err))
						return false;
					value |= 1ull << bit;
				}
			} else if (!get_uint(f, width_max(field->width), value, fwhere, err)) {
				return false;
			}
			bits_set(bytes.data(), bytes.size(), field->offset, field->width, value);
			set_fields.insert(std::string(pg->string) + "." + f->string);
		}
	}
	return true;
}

// Writes a derived value without recording it as given. An unknown page or field name does nothing
// and reports nothing, so a typo in a caller goes unnoticed.
void set_cap(std::map<uint16_t, CapBytes> &pages, uint16_t page, const char *name, uint64_t value)
{
	for (const auto &p : cap_pages())
		if (p.page == page)
			if (const CapField *f = cap_field(p, name))
				bits_set(pages[page].data(), kCapPageBytes, f->offset, f->width, value);
}

} // namespace

// Members are looked up by name, so their order in the text is free, but the order of the steps
// here matters: the serial comes before the PF names built from it, card-wide capabilities before
// the devices that copy them, and sizes last, once PFs and slots are counted. On false, `cfg` may
// be partly filled and must not be used.
bool parse_config(const std::string &text, Config &cfg, std::string &err)
{
	JsonDoc doc;
	doc.root = cJSON_ParseWithLength(text.data(), text.size());
	if (!doc.root || !cJSON_IsObject(doc.root))
		return fail(err, "configuration is not a JSON object");
	const cJSON *root = doc.root;
	if (!check_keys(root, {"serial", "devices", "capabilities", "pfs", "hotplug", "vf", "vhca_id_base", "engines"},
			"configuration", err))
		return false;
	// Starts from the struct's defaults, so nothing from an earlier content of `cfg` shows through
	// where a key is absent.
	cfg = Config{};

	if (const cJSON *s = cJSON_GetObjectItemCaseSensitive(root, "serial")) {
		if (!cJSON_IsString(s) || strlen(s->valuestring) > 32)
			return fail(err, "serial: expected a text of at most 32 characters");
		cfg.serial = s->valuestring;
	}
	uint64_t n;
	if (const cJSON *b = cJSON_GetObjectItemCaseSensitive(root, "vhca_id_base")) {
		if (!get_uint(b, 0xfff0, n, "vhca_id_base", err))
			return false;
		cfg.vhca_id_base = uint16_t(n);
	}

	/* Card-wide capability pages: defaults, then the configuration. */
	std::map<uint16_t, CapBytes> card_pages;
	// Capability values come in layers, the later one winning: the field table's default, the
	// card-wide "capabilities", then the device's own.
	for (const auto &p : cap_pages()) {
		CapBytes &bytes = card_pages[p.page];
		bytes.fill(0);
		for (const auto &f : p.fields)
			bits_set(bytes.data(), bytes.size(), f.offset, f.width, f.def);
	}
	std::set<std::string> card_set;
	if (const cJSON *caps = cJSON_GetObjectItemCaseSensitive(root, "capabilities"))
		if (!apply_caps(caps, card_pages, card_set, "capabilities", err))
			return false;

	// One set for devices and PFs together: a PF may not reuse a device's id either.
	std::set<uint16_t> ids;
	const cJSON *devs = cJSON_GetObjectItemCaseSensitive(root, "devices");
	if (!cJSON_IsArray(devs) || cJSON_GetArraySize(devs) < 1)
		return fail(err, "devices: expected a non-empty array");
	std::set<std::string> names;
	int di = 0;
	std::vector<std::set<std::string>> dev_set;
	for (const cJSON *d = devs->child; d; d = d->next, di++) {
		const std::string where = "devices[" + std::to_string(di) + "]";
		// check_keys leaves a message and the type test does not, so an empty `err` means the
		// entry was not an object. This counts on the caller passing `err` in empty.
		if (!cJSON_IsObject(d) ||
		    !check_keys(d,
				{"name", "port", "bond", "vhca_id", "vport_mtu", "node_guid", "pci", "link_layer",
				 "grh_required", "link", "capabilities"},
				where, err))
			return err.empty() ? fail(err, where + ": expected an object") : false;
		DeviceCfg dev;
		const cJSON *name = cJSON_GetObjectItemCaseSensitive(d, "name");
		if (!cJSON_IsString(name) || !*name->valuestring || strlen(name->valuestring) >= kNameLen)
			return fail(err, where + ".name: expected a text of 1 to 63 characters");
		dev.name = name->valuestring;
		if (!names.insert(dev.name).second)
			return fail(err, where + ".name: \"" + dev.name + "\" given twice");
		dev.bond = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(d, "bond"));
		// A bonded device gets 0xff unless "port" is given; the key itself accepts only 0 or 1.
		dev.port = dev.bond ? 0xff : 0;
		if (const cJSON *p = cJSON_GetObjectItemCaseSensitive(d, "port")) {
			if (!get_uint(p, 1, n, where + ".port", err))
				return false;
			dev.port = uint8_t(n);
		}
		// The default id is the position in the array, and it takes part in the duplicate check:
		// if device 0 is given id 1, a device 1 without an id is refused.
		dev.vhca_id = uint16_t(di);
		if (const cJSON *v = cJSON_GetObjectItemCaseSensitive(d, "vhca_id")) {
			if (!get_uint(v, 0xfffe, n, where + ".vhca_id", err))
				return false;
			dev.vhca_id = uint16_t(n);
		}
		if (!ids.insert(dev.vhca_id).second)
			return fail(err, where + ".vhca_id: used twice");
		if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(d, "vport_mtu")) {
			if (!get_uint(m, 0xffff, n, where + ".vport_mtu", err))
				return false;
			dev.vport_mtu = uint16_t(n);
		}
		// The position goes into bits 8 and up, so default GUIDs differ: device 2 gets
		// 0x0200a10000000200. A configured GUID above 2^53 has to be a text, see get_uint.
		dev.node_guid = 0x0200a10000000000ull | (uint64_t(di) << 8);
		if (const cJSON *g = cJSON_GetObjectItemCaseSensitive(d, "node_guid"))
			if (!get_uint(g, UINT64_MAX, dev.node_guid, where + ".node_guid", err))
				return false;
		/* The uplink PCI function: a bonded device sits on port 0's. */
		dev.pci = "0000:03:00." + std::to_string(dev.bond ? 0 : dev.port);
		// The conversion widths and separators add up to 12 characters, so the length test turns
		// away short forms such as "03:00.0". The address is kept as text.
		if (const cJSON *pci = cJSON_GetObjectItemCaseSensitive(d, "pci")) {
			unsigned dom, bus, slot, fn;
			char tail;
			if (!cJSON_IsString(pci) || strlen(pci->valuestring) != 12 ||
			    sscanf(pci->valuestring, "%4x:%2x:%2x.%1u%c", &dom, &bus, &slot, &fn, &tail) != 4 ||
			    slot > 0x1f || fn > 7)
				return fail(err, where + ".pci: expected a PCI address \"dddd:bb:dd.f\"");
			dev.pci = pci->valuestring;
		}
		if (const cJSON *ll = cJSON_GetObjectItemCaseSensitive(d, "link_layer")) {
			if (!cJSON_IsString(ll) || (strcmp(ll->valuestring, "ethernet") && strcmp(ll->valuestring, "infiniband")))
				return fail(err, where + ".link_layer: expected \"ethernet\" or \"infiniband\"");
			dev.infiniband = !strcmp(ll->valuestring, "infiniband");
		}
		if (const cJSON *g = cJSON_GetObjectItemCaseSensitive(d, "grh_required")) {
			if (!cJSON_IsBool(g))
				return fail(err, where + ".grh_required: expected true or false");
			dev.grh_required = cJSON_IsTrue(g);
		}
		// An absent "link" means up, and that default is compared too: a device without the key is
		// refused if an earlier one on the same PCI function is "down".
		if (const cJSON *l = cJSON_GetObjectItemCaseSensitive(d, "link")) {
			static const std::pair<const char *, UplinkLink> links[] = {
				{"up", UplinkLink::Up}, {"down", UplinkLink::Down}, {"admin_down", UplinkLink::AdminDown}};
			bool known = false;
			for (const auto &[text, link] : links) {
				if (cJSON_IsString(l) && !strcmp(l->valuestring, text)) {
					dev.link = link;
					known = true;
				}
			}
			if (!known)
				return fail(err, where + ".link: expected \"up\", \"down\" or \"admin_down\"");
		}
		/* One netdev per PCI function: its devices agree on its link. */
		for (const DeviceCfg &other : cfg.devices)
			if (other.pci == dev.pci && other.link != dev.link)
				return fail(err, where + ".link: differs from " + other.name + "'s on " + dev.pci);
		// A copy per device, so one device's overrides don't reach the others.
		dev.caps = card_pages;
		std::set<std::string> own_set;
		if (const cJSON *caps = cJSON_GetObjectItemCaseSensitive(d, "capabilities"))
			if (!apply_caps(caps, dev.caps, own_set, where + ".capabilities", err))
				return false;
		// Only the device's own setting is respected here. A card-wide general.vhca_id is
		// overwritten, since each device has to report its own id.
		if (!own_set.count("general.vhca_id"))
			set_cap(dev.caps, kCapGeneral, "vhca_id", dev.vhca_id);
		// Kept in step with cfg.devices: entry i belongs to device i, which the size step at the
		// end relies on.
		dev_set.push_back(own_set);
		cfg.devices.push_back(std::move(dev));
	}

	if (const cJSON *pfs = cJSON_GetObjectItemCaseSensitive(root, "pfs")) {
		if (!cJSON_IsArray(pfs))
			return fail(err, "pfs: expected an array");
		int i = 0;
		for (const cJSON *p = pfs->child; p; p = p->next, i++) {
			const std::string where = "pfs[" + std::to_string(i) + "]";
			if (!cJSON_IsObject(p))
				return fail(err, where + ": expected an object");
			if (!check_keys(p, {"vhca_id", "bdf", "vuid", "max_vfs"}, where, err))
				return false;
			PfCfg pf;
			if (const cJSON *v = cJSON_GetObjectItemCaseSensitive(p, "vhca_id")) {
				if (!get_uint(v, 0xfffe, n, where + ".vhca_id", err))
					return false;
				// Without the key the id stays empty in the result, and only given ids enter the
				// duplicate check.
				pf.vhca_id = uint16_t(n);
				if (!ids.insert(*pf.vhca_id).second)
					return fail(err, where + ".vhca_id: used twice");
			}
			if (const cJSON *b = cJSON_GetObjectItemCaseSensitive(p, "bdf"))
				if (!parse_bdf(b, pf.bdf, where + ".bdf", err))
					return false;
			// With the default serial, the first PF is named "QS0000PF0". A null "vuid" instead
			// means that the PF has none, which has_vuid records.
			pf.vuid = cfg.serial + "PF" + std::to_string(i);
			if (const cJSON *v = cJSON_GetObjectItemCaseSensitive(p, "vuid")) {
				if (cJSON_IsNull(v)) {
					pf.has_vuid = false;
					pf.vuid.clear();
				} else if (!cJSON_IsString(v) || strlen(v->valuestring) >= kVuidLen) {
					return fail(err, where + ".vuid: expected a text of at most 127 characters or null");
				} else {
					pf.vuid = v->valuestring;
				}
			}
			if (const cJSON *m = cJSON_GetObjectItemCaseSensitive(p, "max_vfs")) {
				// Null and absent differ: null marks the count as not reported, while an absent
				// key leaves a valid count of 0.
				if (cJSON_IsNull(m)) {
					pf.max_vfs_valid = false;
				} else {
					if (!get_uint(m, 0xffff, n, where + ".max_vfs", err))
						return false;
					pf.max_vfs = uint16_t(n);
				}
			}
			cfg.pfs.push_back(pf);
		}
	}

	if (const cJSON *hp = cJSON_GetObjectItemCaseSensitive(root, "hotplug")) {
		if (!cJSON_IsObject(hp) || !check_keys(hp, {"slots", "auto_power_on"}, "hotplug", err))
			return err.empty() ? fail(err, "hotplug: expected an object") : false;
		if (const cJSON *slots = cJSON_GetObjectItemCaseSensitive(hp, "slots")) {
			if (!cJSON_IsArray(slots))
				return fail(err, "hotplug.slots: expected an array of bus addresses");
			int i = 0;
			for (const cJSON *s = slots->child; s; s = s->next, i++) {
				uint16_t bdf;
				if (!parse_bdf(s, bdf, "hotplug.slots[" + std::to_string(i) + "]", err))
					return false;
				cfg.hotplug_slots.push_back(bdf);
			}
		}
		cfg.hotplug_auto_power_on = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(hp, "auto_power_on"));
	}

	if (const cJSON *vf = cJSON_GetObjectItemCaseSensitive(root, "vf")) {
		if (!cJSON_IsObject(vf) || !check_keys(vf, {"first_offset", "stride", "vuids"}, "vf", err))
			return err.empty() ? fail(err, "vf: expected an object") : false;
		if (const cJSON *o = cJSON_GetObjectItemCaseSensitive(vf, "first_offset")) {
			if (!get_uint(o, 0xffff, n, "vf.first_offset", err))
				return false;
			cfg.vf_first_offset = uint16_t(n);
		}
		if (const cJSON *s = cJSON_GetObjectItemCaseSensitive(vf, "stride")) {
			if (!get_uint(s, 0xffff, n, "vf.stride", err))
				return false;
			cfg.vf_stride = uint16_t(n);
		}
		// On unless the value is a JSON false, the reverse of hotplug's auto_power_on, which is
		// off unless it is a JSON true.
		if (const cJSON *v = cJSON_GetObjectItemCaseSensitive(vf, "vuids"))
			cfg.vf_vuids = !cJSON_IsFalse(v);
	}

	if (const cJSON *en = cJSON_GetObjectItemCaseSensitive(root, "engines")) {
		if (!cJSON_IsObject(en) || !check_keys(en, {"rc_threads", "wq_threads", "virtio_threads"}, "engines", err))
			return err.empty() ? fail(err, "engines: expected an object") : false;
		// Each row ties a key to its error texts and to the field in `cfg` it fills, so a new
		// thread count needs a row here and its name in the check_keys list above.
		const struct {
			const char *key, *path, *least;
			unsigned *to;
		} counts[] = {
			{"rc_threads", "engines.rc_threads", "engines.rc_threads: at least 1", &cfg.rc_threads},
			{"wq_threads", "engines.wq_threads", "engines.wq_threads: at least 1", &cfg.wq_threads},
			{"virtio_threads", "engines.virtio_threads", "engines.virtio_threads: at least 1",
			 &cfg.virtio_threads},
		};
		for (const auto &c : counts) {
			const cJSON *t = cJSON_GetObjectItemCaseSensitive(en, c.key);
			if (!t)
				continue;
			if (!get_uint(t, kMaxEngineThreads, n, c.path, err))
				return false;
			// Zero in the result stands for "choose a default", which is what an absent key
			// leaves, so an explicit 0 is refused.
			if (n == 0)
				return fail(err, c.least);
			*c.to = unsigned(n);
		}
	}

	/* Sizes that follow from the functions unless the configuration fixes them. */
	const uint64_t slots = cfg.hotplug_slots.size();
	// Runs after all sections because it needs the PF and slot counts. With 2 PFs and 3 slots, a
	// device reports 5 emulated devices and 3 hot-plug devices; counts above 255 are reported as
	// 255.
	for (size_t i = 0; i < cfg.devices.size(); i++) {
		auto &dev = cfg.devices[i];
		// A value counts as given if either the card-wide or the device's own section set it. The
		// name must have the "page.field" form that apply_caps records.
		auto given = [&](const char *f) { return card_set.count(f) || dev_set[i].count(f); };
		if (!given("virtio_net.max_emulated_devices"))
			set_cap(dev.caps, kCapVirtioNet, "max_emulated_devices",
				std::min<uint64_t>(255, cfg.pfs.size() + slots));
		if (!given("hotplug.max_hotplug_devices"))
			set_cap(dev.caps, kCapHotplug, "max_hotplug_devices", std::min<uint64_t>(255, slots));
	}
	return true;
}

} // namespace qorsim

/*
 * Keeps the card's state: its functions and their ids, its devices, the objects sessions create,
 * the fault rules and the census, and delivers interrupts, events and guest doorbells. Objects
 * live in one map by handle, and a second index leads from opcode, type and id to handles, so a
 * change to one of those has to go through both. Card's own tables take no mutex here except the
 * fault rules, while FwService, MsixLog and GuestDoorbells each guard theirs. The constructor sets
 * the engines' thread counts and adds the configured PFs.
 */
#include "model/card.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <thread>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qorsim {

Card::Card(Config cfg) : cfg_(std::move(cfg))
{
	// Half the hardware threads, held between 1 and 4: 16 threads give 4, and a count of 0, which
	// means unknown, gives 1. The other engines use the same number unless configured.
	const unsigned rc = cfg_.rc_threads ? cfg_.rc_threads
					    : std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
	queues.set_rc_threads(rc);
	queues.set_wq_threads(cfg_.wq_threads ? cfg_.wq_threads : rc);
	virtqs.set_threads(cfg_.virtio_threads ? cfg_.virtio_threads : rc);
	uint16_t i = 0;
	for (const auto &pf : cfg_.pfs) {
		Function fn;
		fn.kind = FnKind::StaticPf;
		fn.vhca_id = pf.vhca_id ? *pf.vhca_id : 0xffff;
		fn.bdf = pf.bdf;
		fn.vuid = pf.has_vuid ? pf.vuid : std::string();
		fn.max_vfs = pf.max_vfs;
		fn.max_vfs_valid = pf.max_vfs_valid;
		fn.index = i++;
		fn.hotplug_state = kPciPowerOn;
		// alloc_vhca_id passes over ids the configuration gives to later PFs, and each PF is added
		// before the next is looked at, so it does not hand out an id twice.
		if (fn.vhca_id == 0xffff) {
			/* Given no id: the next free one from the base. */
			auto id = alloc_vhca_id();
			fn.vhca_id = id ? *id : 0;
		}
		add_function(std::move(fn));
	}
}

void FwService::add(uint16_t opcode, uint64_t ns)
{
	std::lock_guard<std::mutex> lk(mu_);
	FwServiceRow &r = rows_[opcode];
	r.opcode = opcode;
	r.count++;
	r.service_ns += ns;
}

std::vector<FwServiceRow> FwService::read(bool reset)
{
	std::lock_guard<std::mutex> lk(mu_);
	if (reset)
		rows_.clear();
	std::vector<FwServiceRow> out;
	out.reserve(rows_.size());
	for (const auto &[op, r] : rows_)
		out.push_back(r);
	return out;
}

MsixLog::~MsixLog()
{
	for (auto &[key, v] : v_)
		if (v.fd >= 0)
			close(v.fd);
}

void MsixLog::raise(uint16_t vhca_id, uint16_t vector)
{
	int fd;
	{
		std::lock_guard<std::mutex> g(mu_);
		Vector &v = v_[uint32_t(vhca_id) << 16 | vector];
		v.messages++;
		// The descriptor is copied under the lock and written to after it; it stays open until the
		// log is destroyed.
		fd = v.fd;
	}
	/* The message reaches a host waiting on the vector. */
	if (fd >= 0) {
		const uint64_t one = 1;
		(void)!write(fd, &one, sizeof(one));
	}
}

uint64_t MsixLog::count(uint16_t vhca_id, uint16_t vector) const
{
	std::lock_guard<std::mutex> g(mu_);
	auto it = v_.find(uint32_t(vhca_id) << 16 | vector);
	return it == v_.end() ? 0 : it->second.messages;
}

// Makes the eventfd on the first call and returns the same one afterwards. The log closes it, so
// callers must not. Messages raised before that first call are counted but do not signal it.
int MsixLog::eventfd(uint16_t vhca_id, uint16_t vector)
{
	std::lock_guard<std::mutex> g(mu_);
	Vector &v = v_[uint32_t(vhca_id) << 16 | vector];
	if (v.fd < 0) {
		v.fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
		if (v.fd < 0)
			return -errno;
	}
	return v.fd;
}

Card::~Card()
{
	/* The engine threads work on the objects: they stop first. */
	virtqs.stop();
	queues.stop_engine();
}

const DeviceCfg *Card::find_device(const std::string &name) const
{
	for (const auto &d : cfg_.devices)
		if (d.name == name)
			return &d;
	for (const auto &d : sf_devices_)
		if (!d->gone && d->name == name)
			return d.get();
	return nullptr;
}

std::vector<const DeviceCfg *> Card::devices() const
{
	std::vector<const DeviceCfg *> out;
	out.reserve(cfg_.devices.size() + sf_devices_.size());
	for (const auto &d : cfg_.devices)
		out.push_back(&d);
	for (const auto &d : sf_devices_)
		if (!d->gone)
			out.push_back(d.get());
	return out;
}

// Each device is held by pointer, so the reference returned stays good as the list grows.
const DeviceCfg &Card::add_sf_device(DeviceCfg dev)
{
	dev.sf = true;
	dev.gone = false;
	sf_devices_.push_back(std::make_unique<DeviceCfg>(std::move(dev)));
	return *sf_devices_.back();
}

// Only marks the entry: pointers to it stay good, lookups pass over it, and a new device may take
// the name.
void Card::remove_sf_device(const std::string &name)
{
	for (auto &d : sf_devices_)
		if (!d->gone && d->name == name)
			d->gone = true;
}

const CapBytes *Card::cap_page(const DeviceCfg &dev, uint16_t page) const
{
	auto it = dev.caps.find(page);
	return it == dev.caps.end() ? nullptr : &it->second;
}

Function *Card::find_function(uint16_t vhca_id)
{
	auto it = functions_.find(vhca_id);
	return it == functions_.end() ? nullptr : &it->second;
}

// Marks the ids in use and returns the lowest free one from the base up: base 4 with 4 and 5 taken
// gives 6. Removed SF devices do not count, and 0xffff is not given out, as the constructor uses
// it for no id. Nothing is reserved until the caller adds a holder.
std::optional<uint16_t> Card::alloc_vhca_id()
{
	/* One pass over what holds an id: thousands of SFs take one each. */
	std::vector<bool> used(0x10000);
	for (const DeviceCfg *d : devices())
		used[d->vhca_id] = true;
	for (const auto &p : cfg_.pfs)
		if (p.vhca_id)
			used[*p.vhca_id] = true;
	for (const auto &[id, fn] : functions_)
		used[id] = true;
	for (uint32_t id = cfg_.vhca_id_base; id < 0xffff; id++)
		if (!used[id])
			return uint16_t(id);
	return std::nullopt;
}

// VFs stay out of pf_order_, as they are reached through their PF's list. An id already present is
// overwritten.
Function &Card::add_function(Function fn)
{
	const uint16_t id = fn.vhca_id;
	if (fn.kind != FnKind::Vf)
		pf_order_.push_back(id);
	return functions_[id] = std::move(fn);
}

void Card::remove_function(uint16_t vhca_id)
{
	Function *fn = find_function(vhca_id);
	if (!fn)
		return;
	// The VFs go first, while the function that lists them still exists; fn must not be used after
	// the last erase.
	for (uint16_t vf : fn->vfs) {
		memory.drop_function(vf);
		functions_.erase(vf);
	}
	pf_order_.erase(std::remove(pf_order_.begin(), pf_order_.end(), vhca_id), pf_order_.end());
	memory.drop_function(vhca_id);
	functions_.erase(vhca_id);
}

int Card::free_hotplug_slot() const
{
	for (size_t s = 0; s < cfg_.hotplug_slots.size(); s++) {
		bool used = false;
		for (const auto &[id, fn] : functions_)
			if (fn.kind == FnKind::HotplugPf && fn.slot == int(s))
				used = true;
		if (!used)
			return int(s);
	}
	return -1;
}

uint16_t Card::hotplugged_count() const
{
	uint16_t n = 0;
	for (const auto &[id, fn] : functions_)
		if (fn.kind == FnKind::HotplugPf)
			n++;
	return n;
}

uint16_t Card::vf_bdf(const Function &pf, uint16_t index) const
{
	/* SR-IOV: a VF's routing id is the PF's plus First VF Offset plus index × VF Stride. */
	if (!pf.bdf)
		return 0;
	// With a PF at 0x0100, offset 2 and stride 1, the VF of index 3 is at 0x0105.
	return uint16_t(pf.bdf + cfg_.vf_first_offset + uint32_t(index) * cfg_.vf_stride);
}

// Lists each PF followed by its VFs. PFs are numbered by position, VFs keep their own index, and a
// VF's address is worked out from its parent's.
std::vector<FunctionInfo> Card::list_functions()
{
	std::vector<FunctionInfo> out;
	auto info = [&](const Function &fn, uint16_t index) {
		FunctionInfo fi{};
		fi.vhca_id = fn.vhca_id;
		fi.parent_vhca_id = fn.parent;
		fi.kind = uint8_t(fn.kind);
		fi.index = index;
		fi.hotplug_state = fn.hotplug_state;
		fi.num_vfs = uint16_t(fn.vfs.size());
		fi.max_vfs = fn.max_vfs;
		if (fn.kind == FnKind::Vf) {
			const Function *pf = find_function(fn.parent);
			fi.bdf = pf ? vf_bdf(*pf, fn.index) : 0;
		} else {
			fi.bdf = fn.bdf;
		}
		strncpy(fi.vuid, fn.vuid.c_str(), sizeof(fi.vuid) - 1);
		out.push_back(fi);
	};
	uint16_t i = 0;
	for (uint16_t id : pf_order_) {
		const Function *pf = find_function(id);
		if (!pf)
			continue;
		info(*pf, i++);
		for (uint16_t vf : pf->vfs)
			if (const Function *v = find_function(vf))
				info(*v, v->index);
	}
	return out;
}

// Plain objects are keyed by create opcode with a flag added, so that an opcode and an object type
// of the same value stay apart. Zero counts are left out, so an empty map means the session holds
// nothing.
std::map<uint32_t, uint32_t> Card::held(const Session &s)
{
	std::map<uint32_t, uint32_t> n;
	for (uint64_t h : s.objects)
		if (const Object *o = find_object(h))
			n[o->create_opcode ? kCensusPlainObject | o->create_opcode : o->obj_type]++;
	if (!s.pds.empty())
		n[kCensusPds] = uint32_t(s.pds.size());
	uint32_t keys = 0, umems = 0;
	memory.count_owned(s, keys, umems);
	if (keys)
		n[kCensusKeys] = keys;
	if (umems)
		n[kCensusUmems] = umems;
	return n;
}

const Session *Card::pd_owner(uint32_t pdn) const
{
	for (const Session *s : sessions_)
		if (std::find(s->pds.begin(), s->pds.end(), pdn) != s->pds.end())
			return s;
	return nullptr;
}

// Has to run before the session's holdings are released, since held() counts what is there now. A
// session that holds nothing is left out, even from the session count.
void Card::session_reap(const Session &s)
{
	if (!s.device)
		return;
	const auto n = held(s);
	if (n.empty())
		return;
	auto &r = reaped_[s.device->name];
	for (const auto &[kind, count] : n)
		r[kind] += count;
	r[kCensusSessions]++;
}

std::vector<CensusRow> Card::census()
{
	/* Live and reaped counts by device and kind. */
	std::map<std::string, std::map<uint32_t, std::pair<uint32_t, uint32_t>>> all;
	for (const Session *s : sessions_) {
		if (!s->device)
			continue;
		auto &d = all[s->device->name];
		d[kCensusSessions].first++;
		for (const auto &[kind, count] : held(*s))
			d[kind].first += count;
	}
	for (const auto &[dev, kinds] : reaped_)
		for (const auto &[kind, count] : kinds)
			all[dev][kind].second += count;
	for (const DevlinkInstance &inst : devlink.instances) {
		if (inst.bus != "pci")
			continue;
		// These rows carry the devlink instance's name, where the rows above carry a session's
		// device name.
		uint32_t sfs = 0;
		for (const auto &[idx, port] : inst.ports)
			sfs += port.flavour == 7;
		if (sfs)
			all[inst.name][kCensusSfPorts].first += sfs;
	}
	std::vector<CensusRow> rows;
	for (const auto &[dev, kinds] : all)
		for (const auto &[kind, counts] : kinds) {
			CensusRow row{};
			snprintf(row.device, sizeof(row.device), "%s", dev.c_str());
			row.kind = kind;
			row.live = counts.first;
			row.reaped = counts.second;
			rows.push_back(row);
		}
	return rows;
}

Object &Card::add_object(Session &owner, uint16_t obj_type, std::unique_ptr<ObjectState> st)
{
	Object obj;
	obj.handle = next_handle_++;
	obj.obj_type = obj_type;
	obj.id = next_obj_id_++;
	obj.owner = &owner;
	obj.state = std::move(st);
	owner.objects.insert(obj.handle);
	Object &made = objects_[obj.handle] = std::move(obj);
	index(made);
	return made;
}

void Card::index(const Object &o)
{
	by_id_[id_key(o)].insert(o.handle);
}

// Call it while the object still has the opcode, type and id it was indexed under: the key is
// rebuilt from them, and changing one first would leave the old entry behind.
void Card::unindex(const Object &o)
{
	auto it = by_id_.find(id_key(o));
	if (it == by_id_.end())
		return;
	it->second.erase(o.handle);
	if (it->second.empty())
		by_id_.erase(it);
}

Object *Card::first_by_id(const IdKey &k)
{
	auto it = by_id_.find(k);
	return it == by_id_.end() || it->second.empty() ? nullptr : find_object(*it->second.begin());
}

void Card::set_object_id(Object &obj, uint32_t id)
{
	unindex(obj);
	obj.id = id;
	index(obj);
}

Object *Card::find_object(uint64_t handle)
{
	auto it = objects_.find(handle);
	return it == objects_.end() ? nullptr : &it->second;
}

Object *Card::find_object(uint16_t obj_type, uint32_t id)
{
	return first_by_id({0, obj_type, id});
}

// The object enters as type 0 under a counter id, then is indexed again under its opcode and the
// caller's id, so it uses up a counter id too.
Object &Card::add_plain_object(Session &owner, uint16_t create_opcode, uint32_t id, std::unique_ptr<ObjectState> st)
{
	Object &obj = add_object(owner, 0, std::move(st));
	unindex(obj);
	obj.create_opcode = create_opcode;
	obj.id = id;
	index(obj);
	return obj;
}

Object *Card::find_plain_object(uint16_t create_opcode, uint32_t id)
{
	// Opcode 0 marks an object that is not plain, so it finds nothing.
	return create_opcode ? first_by_id({create_opcode, 0, id}) : nullptr;
}

void Card::remove_object(uint64_t handle)
{
	Object *o = find_object(handle);
	if (!o)
		return;
	// The owner's set and the index are cleared first because both need the object, which the last
	// line destroys.
	o->owner->objects.erase(handle);
	unindex(*o);
	objects_.erase(handle);
}

std::vector<Object *> Card::objects_of_type(uint16_t obj_type)
{
	std::vector<Object *> out;
	for (auto &[h, o] : objects_)
		if (o.obj_type == obj_type)
			out.push_back(&o);
	return out;
}

std::vector<Object *> Card::plain_objects(uint16_t create_opcode)
{
	std::vector<Object *> out;
	for (auto &[h, o] : objects_)
		if (o.create_opcode == create_opcode)
			out.push_back(&o);
	return out;
}

namespace {

bool engine_rule(const FaultSpec &f)
{
	return f.match_opcode && f.opcode == kFaultCqOverrun;
}

} // namespace

// Rules are kept in the order added, which is the order take() tries them. The count of engine
// rules lets take_engine_fault skip the mutex when there are none.
void Card::add_fault(const FaultSpec &f)
{
	std::lock_guard<std::mutex> lk(faults_mu_);
	faults_.push_back(Fault{f});
	if (engine_rule(f))
		engine_rules_.fetch_add(1, std::memory_order_release);
}

void Card::clear_faults()
{
	std::lock_guard<std::mutex> lk(faults_mu_);
	faults_.clear();
	engine_rules_.store(0, std::memory_order_release);
}

std::optional<FaultSpec> Card::take_fault(uint16_t opcode, std::optional<uint16_t> obj_type,
					std::optional<uint16_t> op_mod)
{
	return take(opcode, obj_type, op_mod, false);
}

std::optional<FaultSpec> Card::take_driver_fault(uint16_t opcode, uint16_t op_mod)
{
	return take(opcode, std::nullopt, op_mod, true);
}

// Finds the first rule that fits and uses up one of its counts. A rule with skip 2 and count 1
// lets two matching calls pass, hits the third and is then removed.
std::optional<FaultSpec> Card::take(uint16_t opcode, std::optional<uint16_t> obj_type, std::optional<uint16_t> op_mod,
				    bool named_only)
{
	std::lock_guard<std::mutex> lk(faults_mu_);
	for (auto it = faults_.begin(); it != faults_.end(); ++it) {
		FaultSpec &f = it->fault;
		// A rule that names an opcode has to match it; one that names none fits any opcode, except
		// when named_only is set, as for driver and engine calls.
		if (f.match_opcode ? f.opcode != opcode : named_only)
			continue;
		// The object type is compared when the caller gives one; otherwise op_mod is, and only for
		// a rule that names its opcode.
		const std::optional<uint16_t> field = obj_type ? obj_type : f.match_opcode ? op_mod : std::nullopt;
		if (f.match_obj_type && (!field || *field != f.obj_type))
			continue;
		// Returns instead of going on, so a rule still skipping also hides later rules from this
		// call.
		if (f.skip > 0) {
			f.skip--;
			return std::nullopt;
		}
		FaultSpec hit = f;
		if (--f.count == 0) {
			if (engine_rule(f))
				engine_rules_.fetch_sub(1, std::memory_order_release);
			faults_.erase(it);
		}
		return hit;
	}
	return std::nullopt;
}

std::optional<FaultSpec> Card::take_engine_fault(uint16_t opcode)
{
	if (engine_rules_.load(std::memory_order_acquire) == 0)
		return std::nullopt;
	return take(opcode, std::nullopt, std::nullopt, true);
}

// Sends one record, header and data together, for each matching subscription, so a channel with
// two of them gets two records, each with its own cookie.
void Card::emit_event(Session &s, uint64_t handle, uint16_t event_num, const void *data, size_t len)
{
	for (auto &[id, ch] : s.channels) {
		for (const auto &sub : ch.subs) {
			if (sub.handle != handle ||
			    std::find(sub.events.begin(), sub.events.end(), event_num) == sub.events.end())
				continue;
			std::vector<uint8_t> rec(sizeof(EventRecord) + len);
			EventRecord hdr{sub.cookie, event_num, 0, uint32_t(len)};
			memcpy(rec.data(), &hdr, sizeof(hdr));
			if (len)
				memcpy(rec.data() + sizeof(hdr), data, len);
			/* A reader that fell behind loses events, as on a full event queue. */
			(void)!send(ch.fd, rec.data(), rec.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
		}
	}
}

uint32_t Card::vport_port(const std::string &device, uint16_t vhca_id)
{
	auto &ports = vport_ports_[device];
	auto it = ports.find(vhca_id);
	if (it != ports.end())
		return it->second;
	// Numbering starts at 2, as query_port takes 1 for the device's own port: the first function
	// gets 2, the next 3. The numbers stay distinct only while entries are not removed.
	const uint32_t port = uint32_t(ports.size()) + 2;
	ports.emplace(vhca_id, port);
	return port;
}

std::optional<uint16_t> Card::port_vport(const std::string &device, uint32_t port) const
{
	auto dev = vport_ports_.find(device);
	if (dev == vport_ports_.end())
		return std::nullopt;
	for (const auto &[vhca_id, p] : dev->second)
		if (p == port)
			return vhca_id;
	return std::nullopt;
}

// Returns how many of the device's sessions took the whole record.
uint32_t Card::raise_port_event(const std::string &device, uint32_t event_type, uint32_t port)
{
	const AsyncEventRecord rec{event_type, port};
	uint32_t reached = 0;
	for (const Session *s : sessions_) {
		if (s->role != Session::Role::Device || !s->device || s->device->name != device || s->async_fd < 0)
			continue;
		/* A reader that fell behind loses events, as on a full event queue. */
		if (send(s->async_fd, &rec, sizeof(rec), MSG_DONTWAIT | MSG_NOSIGNAL) == ssize_t(sizeof(rec)))
			reached++;
	}
	return reached;
}

// A second route for the same queue replaces the first in routes_, but the first id keeps its
// entry in by_id_ until it is removed.
void GuestDoorbells::add(uint16_t vhca_id, uint32_t queue, const Route &r)
{
	std::lock_guard<std::mutex> lk(mu_);
	routes_[{vhca_id, queue}] = r;
	by_id_[r.id] = Kept{{vhca_id, queue}, r.owner_vhca, 0};
}

void GuestDoorbells::remove(uint32_t id)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = by_id_.find(id);
	if (it == by_id_.end())
		return;
	auto r = routes_.find(it->second.queue);
	// A newer route may have taken over the queue, and it has to survive the removal of the older
	// id.
	if (r != routes_.end() && r->second.id == id)
		routes_.erase(r);
	by_id_.erase(it);
}

// Keeps the value for value() and copies the route out, so the caller can act on it without the
// lock.
bool GuestDoorbells::notify(uint16_t vhca_id, uint32_t queue, uint32_t value, Route &out)
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = routes_.find({vhca_id, queue});
	if (it == routes_.end())
		return false;
	out = it->second;
	by_id_[out.id].value = value;
	return true;
}

// 0 means an unknown id as well as a doorbell not yet rung; owner() tells the two apart.
uint32_t GuestDoorbells::value(uint32_t id) const
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = by_id_.find(id);
	return it == by_id_.end() ? 0 : it->second.value;
}

bool GuestDoorbells::owner(uint32_t id, uint16_t &vhca_id) const
{
	std::lock_guard<std::mutex> lk(mu_);
	auto it = by_id_.find(id);
	if (it == by_id_.end())
		return false;
	vhca_id = it->second.owner_vhca;
	return true;
}

} // namespace qorsim

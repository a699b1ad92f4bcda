#!/usr/bin/env python3
"""Rebuilds the seed corpora in fuzz/corpus/ from the inputs of the
components' own tests (raw JSON texts) and from the binary messages the
tests build (IPC, netlink, simulator framing). Run from the repository
root; files are named after their content, so reruns add nothing twice."""
import hashlib
import os
import re
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def save(target, data):
    if isinstance(data, str):
        data = data.encode()
    d = os.path.join(ROOT, 'fuzz', 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()[:16]), 'wb') as f:
        f.write(data)


def raw_strings(path, pattern=None):
    text = open(os.path.join(ROOT, path)).read()
    for s in re.findall(r'R"\((.*?)\)"', text, re.S):
        if pattern is None or re.search(pattern, s):
            yield s


# Configuration files of the loader's tests.
for s in raw_strings('libzarnik/config/tests/config_load_test.cc', r'^\s*\{'):
    save('config', s)

# Event texts of the decoder's tests.
for s in raw_strings('libs/vnet_event/tests/json_decode_test.cc'):
    save('vnet_event', s)

# Requests of the server's tests; the first byte chooses the cut.
for path in ('libs/common/jsonrpc/tests/jrpc_parse_test.cc', 'libs/common/jsonrpc/tests/jrpc_server_test.cc'):
    for i, s in enumerate(raw_strings(path, r'method')):
        save('jsonrpc', bytes([(i * 37) % 256]) + s.encode())
save('jsonrpc', b'\x80\xef\xbb\xbf{\x0b"method"\x01:"nothing","params":[-.5,1.e5,"\\u00zz"]\x1f}')

# Record files as the store's tests write them.
for s in ('{"old":1}', '{"recovery": 1}', '{\n\t"mac":\t"00:11:22:33:44:55",\n\t"mq":\t4\n}', '{\n}\0'):
    save('kvstore', s)

# Recovery records: the key's number, then the record file.
REC = [
    (12, '{\n\t"mac":\t"02:ab:0c:de:00:ff"\n}'),
    (12, '{"mac": "00:11:22:33:44:5"}'),
    (13, '{"mac_table": [{"mac": "01:02:03:04:05:06"}, 7, {"x": 1}, {"mac": "aa:bb:cc:dd:ee:ff"}]}'),
    (15, '{"vlan_tags": [5, 7, 0, 4095]}'),
    (22, '{"dirty_log": "0:1:00001000:    7f0012340000:00000002:1000200030004000:00000100:00000000'
         ':          abcdef:ffffffff:00000007"}'),
    (22, '{"dirty_log": "0:1:00001000:               0:00000001:1:2:3"}'),
    (28, '{"hash_cfg": {"hash_types": 7, "hash_key_length": 8, "hash_key_data": "' + 'f0' * 40 + '"}}'),
    (3, '{"function_type": "vf"}'),
    (32, '{"res_obj": "0000000500020001"}'),
    (19, '{"offloads": -1867788817, "mq": 4, "transitional": 1}'),
    (0, '{"port_ib_dev": "qor5_0", "device_type": "hotplug"}'),
]
for key, text in REC:
    save('kvstore_rec', bytes([key]) + text.encode())

# HA messages: payloads as the controller sends them, NUL included.
DEV = ('{"vuid":"vuid-a","dev_type":"VF","pf_id":0,"vf_id":1,"sq_count":1,"sqs":[{"sq_db_obj_id":3000000000,'
       '"sq_db_handle":2,"sq_db_cq_obj_id":3,"sq_db_cq_handle":4,"sq_db_cq_map_obj_id":5,'
       '"sq_db_cq_map_handle":6,"eu_pos":7}],"rq_count":1,"rqs":[{"rq_db_obj_id":1,"rq_db_handle":2,'
       '"rq_db_cq_obj_id":3,"rq_db_cq_handle":4,"rq_db_cq_map_obj_id":5,"rq_db_cq_map_handle":6,'
       '"nw_rq_handler_obj_id":7,"nw_rq_handler_handle":8,"nw_rq_obj_id":9,"nw_rq_handle":4294967295,'
       '"rq_db_eu_pos":11,"nw_rq_eu_pos":12}],"control_vq":{"ctrl_handler_obj_id":1,"ctrl_handler_handle":2,'
       '"ctrl_db_cq_obj_id":3,"ctrl_db_cq_handle":4,"ctrl_db_cq_map_obj_id":5,"ctrl_db_cq_map_handle":6,'
       '"ctrl_nw_handler_obj_id":7,"ctrl_nw_handler_handle":8,"ctrl_db_eu_pos":9,"ctrl_nw_eu_pos":10}}')
HDR = '{"action":"%s","request_id":"0c0ffee0-0000-4000-8000-000000000001","type":"%s"%s}'
for action, typ, extra in (
        ('save', 'vq_info', ',"devices":[' + DEV + ']'),
        ('save', 'all_info', ',"devices":[' + DEV + ',' + DEV.replace('vuid-a', 'vuid-b') + ']'),
        ('save', 'emu_mgr_fd', ''),
        ('save', 'provider_info', ',"xka_res_shm_fd_valid":true'),
        ('query', 'all_info', ''),
        ('query', 'vq_info', ',"vuid":"vuid-a"'),
        ('delete', 'vq_info', ',"vuid":"../x"'),
        ('delete', 'all_info', '')):
    save('ha_msg', (HDR % (action, typ, extra)) + '\0')
HA_DEV = DEV

# SF registry: flags (state bits, version 2.0), minor version, the header's
# counts and heads, eight entries (next, prev, state, PF, SF, references),
# then operations (code, PF, SF).
NONE = 0xffffffff


def registry(flags, counts, heads, entries, ops, minor=0):
    b = bytes([flags]) + (bytes([minor]) if not flags & 4 else b'')
    b += struct.pack('<IIII', counts[0], counts[1], heads[0], heads[1])
    for i in range(8):
        nxt, prv, state, pf, sf, ref = entries[i] if i < len(entries) else (0, 0, 0, 0, 0, 0)
        b += struct.pack('<IIIBBI', nxt, prv, state, pf, sf, ref)
    return b + bytes(x for op in ops for x in op)


TWO = [(NONE, 1, 2, 1, 10, 1), (0, NONE, 1, 1, 11, 0)]
OPS = [(0, 1, 12), (1, 1, 12), (2, 1, 10), (4, 1, 11), (5, 1, 10), (6, 1, 12), (7, 1, 12), (3, 1, 12)]
save('sf_registry', registry(1, (2, 2), (1, NONE), TWO, OPS))
save('sf_registry', registry(1, (2, 2), (0, NONE), [(1, NONE, 2, 1, 10, 1), (0, 0, 2, 1, 11, 1)], OPS))
save('sf_registry', registry(1, (1, 1), (5000, 4097), TWO, OPS, minor=7))
save('sf_registry', registry(3, (2, 2), (1, NONE), TWO, OPS))
save('sf_registry', registry(4, (0, 0), (NONE, NONE), [], OPS))
save('sf_registry', registry(1, (1, 3), (0, 2), [(NONE, NONE, 3, 0, 1, 0), (0, 0, 0, 0, 0, 0), (1, 0, 0, 0, 0, 0)], OPS))

# IPC: header (metadata, payload size) and payload, one or two messages.
ipc = lambda meta, payload: struct.pack('<II', meta, len(payload)) + payload
save('ipc', ipc(7, b'hello'))
save('ipc', ipc(1, b'') + ipc(2, b'x' * 40))

# Netlink replies for request sequence 0x10203: ACK, error with extended ACK
# text, dump end, a data message with attributes, and the two malformed ones.
SEQ = 0x10203
nlh = lambda length, typ, flags, seq: struct.pack('<IHHII', length, typ, flags, seq, 0)
attr = lambda typ, payload: struct.pack('<HH', 4 + len(payload), typ) + payload + b'\0' * (-len(payload) % 4)
ack = nlh(36, 2, 0x100, SEQ) + struct.pack('<i', 0) + nlh(16, 0x21, 5, SEQ)
save('netlink', ack)
text = attr(1, b'port index out of range\0')
save('netlink', nlh(36 + len(text), 2, 0x300, SEQ) + struct.pack('<i', -22) + nlh(16, 0x21, 5, SEQ) + text)
save('netlink', nlh(20, 3, 2, SEQ) + struct.pack('<i', 0))
body = b'\x01\x00\x00\x00' + attr(1, struct.pack('<I', 3)) + attr(2, b'pf0sf4\0')
save('netlink', nlh(16 + len(body), 0x21, 2, SEQ) + body + ack)
save('netlink', bytes.fromhex('2400e7e7ffffffff0000010000000000'))
save('netlink', nlh(0xffffffff, 0x21, 0, SEQ))

# Simulator framing: header (magic, version, type, seq, result, len, nfds,
# flags) and inline payload; the first byte of an input asks for a memory file.
hdr = lambda typ, ln, nfds=0, flags=0: struct.pack('<IHHIiIHH', 0x4d495351, 1, typ, 1, 0, ln, nfds, flags)
save('qorsim_wire', b'\0' + hdr(1, 8) + b'\0' * 8)
save('qorsim_wire', b'\0' + hdr(166, 4) + struct.pack('<I', 1))
save('qorsim_wire', b'\1' + hdr(1, 61 * 1024, 0, 1))

# SF sysfs: "sfnum" content, NUL, device link target.
for s in (b'5\n', b'4294967295', b'4294967296', b'0\n\0../../devices/pci0000:00/qor5_core.sf.4',
          b'12\0/sys/bus/auxiliary/devices/qor5_core.sf.12'):
    save('sf_sysfs', s)

# Replies to the command-line client: the first byte chooses the segment
# cuts; results, errno values, an error member, a reply split inside a string.
for i, s in enumerate((
        '{"jsonrpc":"2.0","id":1,"result":{"errno":0}}',
        '{"id":1,"result":{"errno":-1001,"msg":"no"}}',
        '{"id":1,"result":{"errno":256}}',
        '{"id":1,"result":{"errno":4294967296}}',
        '{"id":1,"result":{"errno":"EIO"}}',
        '{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found"}}',
        '{"result":{"s":"}]\\"}"},"id":1}',
        '\ufeff 12 ',
        '{"jsonrpc":"2.0","result":{',
        '[1,2,{"result":[]}]')):
    save('client_reply', bytes([(i * 53) % 256]) + s.encode())

# Uplink netdev files: "phys_port_name", NUL, "mtu", NUL, "speed".
for s in (b'p0\n\x001500\n\x00100000\n', b'p0\x0070000\x001', b'p1\x009000\x00-1', b'\x00\x00',
          b'p0\x00 12\x0099999999999999999999'):
    save('sf_port_info', s)

# Kernel object events: an SF device's bind by either driver, other actions,
# an RDMA device below it, a path climbing out, an unterminated first string.
SF_DEV = '/devices/pci0000:00/0000:03:00.0/qor5_core.sf.4'
def uevent(action, driver=None, path=SF_DEV):
    parts = ['%s@%s' % (action, path), 'ACTION=' + action, 'DEVPATH=' + path, 'SUBSYSTEM=auxiliary']
    if driver:
        parts.append('DRIVER=' + driver)
    parts += ['MODALIAS=auxiliary:qor5_core.sf', 'SEQNUM=7']
    return b''.join(p.encode() + b'\0' for p in parts)
for s in (uevent('bind', 'qor5_core.sf_cfg'), uevent('bind', 'qor5_core.sf'), uevent('add'), uevent('remove'),
          uevent('bind', None, SF_DEV + '/infiniband/rdma_0'),
          uevent('bind', None, '/devices/pci0000:00/0000:03:00.0/../qor5_core.sf.4'),
          ('bind@' + SF_DEV).encode()):
    save('sf_uevent', s)

# Simulator driver files: device names written, alone or run together.
for s in (b'qor5_core.sf.2', b'qor5_core.sf.2qor5_core.sf.3', b'qor5_core.sf.2\nqor5_core.sf.',
          b'junk qor5_core.sf.99999999999 qor5_core.sf.4294967295', b'other_core.sf.2'):
    save('qorsim_sf_driver', s)

# Frames for the simulator's receive classifier: untagged, tagged and
# double-tagged IPv4 TCP and UDP, IPv6 UDP, an IPv4 fragment, cut frames.
def eth(dmac, tags, etype, payload):
    f = bytes(dmac) + bytes([2, 0, 0, 0, 0, 9])
    for t in tags:
        f += struct.pack('>HH', t[0], t[1])
    return f + struct.pack('>H', etype) + payload


def ipv4(proto, frag, l4):
    return struct.pack('>BBHHHBBH4s4s', 0x45, 0, 20 + len(l4), 0, frag, 64, proto, 0,
                       bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2])) + l4


PORTS = struct.pack('>HH', 1234, 4789) + bytes(12)
DEV = [2, 0, 0, 0, 0, 1]
for f in (eth(DEV, [], 0x0800, ipv4(6, 0, PORTS)),
          eth(DEV, [(0x8100, 100)], 0x0800, ipv4(17, 0, PORTS)),
          eth([0xff] * 6, [(0x88a8, 5), (0x8100, 100)], 0x0800, ipv4(17, 0, PORTS)),
          eth([1, 0, 0x5e, 0, 0, 1], [], 0x0800, ipv4(17, 0x20, PORTS)),
          eth(DEV, [], 0x86dd, struct.pack('>IHBB', 0x60000000, len(PORTS), 17, 64) + bytes(range(32)) + PORTS),
          eth(DEV, [], 0x0800, ipv4(6, 0, PORTS))[:30],
          eth(DEV, [(0x8100, 7)], 0x0806, bytes(28))):
    save('qorsim_steer_frame', f)

# Admin queues: guest memory (descriptors at 0, buffers behind) and actions.
GUEST = 0x100000


def vq_input(flags, descs, bufs, actions):
    mem = bytearray(1024)
    for i, (addr, ln, fl, nxt) in enumerate(descs):
        mem[16 * i:16 * i + 16] = struct.pack('<QIHH', GUEST + addr, ln, fl, nxt)
    for off, data in bufs:
        mem[off:off + len(data)] = data
    return bytes([flags]) + bytes(mem) + actions


def vq_msg(head, descs, n):
    body = struct.pack('<HH8x', head, n)
    for addr, ln, fl, nxt in descs[head:head + n]:
        body += struct.pack('<QIHH', GUEST + addr, ln, fl, nxt)
    return b'm' + struct.pack('<H', len(body)) + body


chain13 = [(0x200, 24, 1, 1), (0x240, 8, 3, 2), (0x280, 512, 2, 0)]
hdr13 = struct.pack('<HH12xQ', 0, 1, 5)
save('vq_admin', vq_input(3, chain13, [(0x200, hdr13)], vq_msg(0, chain13, 3) + b'pp'))
save('vq_admin', vq_input(1, chain13, [(0x200, hdr13)], vq_msg(0, chain13, 2) + b'p' + b'c\x00p'))
chain12 = [(0x200, 2, 1, 1), (0x210, 4, 1, 2), (0x220, 8, 3, 3), (0x230, 1, 2, 0)]
save('vq_admin', vq_input(2, chain12, [(0x200, b'\x40\x03')], vq_msg(0, chain12, 4) + b'p'))
loop = [(0x200, 24, 1, 1), (0x200, 24, 1, 0)]
save('vq_admin', vq_input(3, loop, [], vq_msg(0, loop, 2) + b'ppp'))


# admin_cmds: 96 bytes of VF registers, then commands of a data-length
# byte, a 24-byte header and 16 bytes of command data.
def admin_regs(msix=3, select=1, status=0x0F, flags=0):
    r = struct.pack('<QQHHBBH', 0x1122334455667788, 0xAABBCCDD00112233, msix, select, status, flags, 4)
    r += struct.pack('<Q', 0x001122334455)[:6] + struct.pack('<HHH', 1, 4, 1500)
    for i in range(8):
        r += struct.pack('<HI', 256, 0x1234 + i)
    return r.ljust(96, b'\0')


def admin_cmd(opcode, member, data=b'', data_len=None, group=1):
    n = len(data) if data_len is None else data_len
    return bytes([n]) + struct.pack('<HH12xQ', opcode, group, member) + data.ljust(16, b'\0')[:16]


save('admin_cmds', admin_regs() + admin_cmd(3, 1, b'\x04') + admin_cmd(5, 2, b'\x00') + admin_cmd(6, 1))
save('admin_cmds', admin_regs(msix=0xFFFF) + admin_cmd(2, 1, b'\x12' + 7 * b'\0' + b'\x00', 9)
     + admin_cmd(2, 1, b'\x14' + 7 * b'\0' + b'\xff\xff', 10) + admin_cmd(2, 2, b'\x08' + 7 * b'\0' + b'\x34\x12\0\0', 12))
save('admin_cmds', admin_regs(select=0xFFFF) + admin_cmd(2, 1, b'\x0e' + 7 * b'\0' + b'\xff\xff', 10)
     + admin_cmd(3, 1, b'\x0c') + admin_cmd(2, 1, b'\x16' + 7 * b'\0' + b'\x03\0', 10))
save('admin_cmds', admin_regs() + admin_cmd(1, 0, struct.pack('<Q', 0x3E7FF), group=0)
     + admin_cmd(1, 0, struct.pack('<Q', 1 << 11)) + admin_cmd(0, 0) + admin_cmd(8, 1) + admin_cmd(9, 0)
     + admin_cmd(14, 0x10001) + admin_cmd(17, 1) + admin_cmd(0xFF, 2))


# Simulator steering requests: a type byte (0 domain, 2 table, 4 matcher,
# 6 rule, 8 wire frame, 9 RQ arrivals, 10 the device's steering objects, odd
# below 8 the destroys), a 16-bit
# length and the payload; handles below 256 index the input's own.
def req(t, payload):
    return bytes([t]) + struct.pack('<H', len(payload)) + payload


MAC_MASK = bytes(8) + b'\xff' * 6
DEV_MAC = bytes(8) + bytes(DEV)
DEVICE = b'qor5_0'.ljust(64, b'\0')
build = (req(0, struct.pack('<II', 0, 0)) + req(2, struct.pack('<QII', 0, 0, 0)) +
         req(4, struct.pack('<QHB5x', 1, 7, 1) + MAC_MASK) + req(6, struct.pack('<QQ', 2, 1) + DEV_MAC))
frame = eth(DEV, [], 0x0800, ipv4(6, 0, PORTS))
save('qorsim_steer_msgs', build + req(8, DEVICE + frame) + req(9, struct.pack('<II', 0x20, 0)))
save('qorsim_steer_msgs', build + req(7, struct.pack('<Q', 3)) + req(5, struct.pack('<Q', 2)) +
     req(3, struct.pack('<Q', 1)) + req(1, struct.pack('<Q', 0)))
save('qorsim_steer_msgs', build + req(1, struct.pack('<Q', 0)) + req(8, DEVICE + frame[:20]) +
     req(4, struct.pack('<QHB5x', 1, 0, 2)) + req(8, b'qor5_9'.ljust(64, b'\0') + frame))
save('qorsim_steer_msgs', req(0, struct.pack('<II', 1, 0)) + req(6, struct.pack('<QQ', 9, 0)) + req(8, DEVICE))
save('qorsim_steer_msgs', build + req(10, DEVICE) + req(7, struct.pack('<Q', 3)) + req(10, DEVICE[:20]) +
     req(10, b'qor5_9'.ljust(64, b'\0')))
# Control queues: flags, max_queue_pairs, guest memory (the command at 0, the
# acknowledgement byte at 1024) and tunnel requests (u8 length, request).


def cvq_req(avail, descs, num=None):
    body = struct.pack('<HH8x', avail, len(descs) if num is None else num)
    for addr, ln, fl in descs:
        body += struct.pack('<QIHH', addr, ln, fl, 0)
    body += bytes(108 - len(body))
    return bytes([len(body)]) + body


def cvq_input(flags, cmd, extra=b''):
    mem = bytearray(2048)
    mem[:len(cmd)] = cmd
    req = cvq_req(1, [(GUEST, len(cmd), 0), (GUEST + 1024, 1, 2)])
    return bytes([flags]) + struct.pack('<H', 4) + bytes(mem) + req + extra


def cvq_mac(last, first=2):
    return bytes([first, 0, 0, 0, 0, last])


for flags, cmd in (
        (0, bytes([0, 0, 1])),
        (0, bytes([1, 1]) + cvq_mac(9)),
        (0, bytes([1, 0]) + struct.pack('<I', 2) + cvq_mac(1) + cvq_mac(2) + struct.pack('<I', 1) + cvq_mac(3, 1)),
        (0, bytes([1, 0]) + struct.pack('<I', 0x2AAAAAAB) + b'\xee\xee' + struct.pack('<I', 0)),
        (4, bytes([2, 0]) + struct.pack('<H', 4095)),
        (0, bytes([3, 0])),
        (0, bytes([4, 0]) + struct.pack('<H', 2)),
        (0, bytes([4, 2]) + struct.pack('<I', 5) + bytes(8) + bytes([40]) + bytes(range(1, 41))),
        (2, bytes([5, 0]) + struct.pack('<Q', 2))):
    save('ctrl_vq', cvq_input(flags, cmd))
save('ctrl_vq', cvq_input(1, bytes([0, 1, 1]), cvq_req(2, [(GUEST, 3, 0), (GUEST + 1024, 1, 2)])))
save('ctrl_vq', bytes([0]) + struct.pack('<H', 4) + bytes(2048) +
     cvq_req(1, [(GUEST + 1024, 1, 2), (GUEST, 2, 0)]) + cvq_req(2, [(GUEST, 1, 0)], num=7) +
     cvq_req(3, [(GUEST, 100, 0), (GUEST, 51101, 0)]))


# ctrl_vq_fail: a 12-byte head (flags, max_queue_pairs, the refused post,
# flush marker and response send, the failed transfer, steering add and
# removal), guest memory with command i at 256 * i and its acknowledgement
# byte at 1024 + i, then requests, each after a byte saying how it arrives.
def cvqf_input(flags, cmds, faults=(0,) * 6, how=None):
    mem = bytearray(2048)
    reqs = b''
    for i, cmd in enumerate(cmds):
        mem[256 * i:256 * i + len(cmd)] = cmd
        reqs += bytes([how[i] if how else 0]) + cvq_req(i + 1, [(GUEST + 256 * i, len(cmd), 0),
                                                               (GUEST + 1024 + i, 1, 2)])
    return bytes([flags]) + struct.pack('<H', 4) + bytes(faults) + bytes(3) + bytes(mem) + reqs


MAC_SET = bytes([1, 1])
TABLE = bytes([1, 0]) + struct.pack('<I', 2) + cvq_mac(1) + cvq_mac(2) + struct.pack('<I', 1) + cvq_mac(3, 1)
PROMISC = bytes([0, 0, 1])
save('ctrl_vq_fail', cvqf_input(0, [MAC_SET + cvq_mac(9), MAC_SET + cvq_mac(10), MAC_SET + cvq_mac(11)],
                                (0, 0, 0, 0, 0, 1)))
save('ctrl_vq_fail', cvqf_input(0, [TABLE, bytes([1, 0]) + struct.pack('<I', 1) + cvq_mac(4) + struct.pack('<I', 0)],
                                (0, 0, 0, 0, 3, 1)))
save('ctrl_vq_fail', cvqf_input(0, [PROMISC, PROMISC], (0, 1, 0, 0, 0, 0)))
save('ctrl_vq_fail', cvqf_input(0, [PROMISC, PROMISC], (0, 2, 0, 0, 0, 0)))
save('ctrl_vq_fail', cvqf_input(0, [PROMISC, PROMISC], (2, 0, 1, 1, 0, 0)))
save('ctrl_vq_fail', cvqf_input(8, [TABLE, MAC_SET + cvq_mac(9)]))
save('ctrl_vq_fail', cvqf_input(2, [PROMISC, bytes([0, 0, 0]), bytes([2, 0]) + struct.pack('<H', 7)], how=[0, 1, 3]))
save('ctrl_vq_fail', cvqf_input(0, [PROMISC, bytes([0, 0, 0])], how=[0, 0x81]))


# vq_admin_fail: a 7-byte head (flags, ring size, descriptor limit, the
# failing read, write, completion message and inline write), guest memory,
# actions.
def vqf_input(flags, ring, limit, fails, descs, bufs, actions):
    return bytes([flags, ring, limit]) + bytes(fails) + vq_input(0, descs, bufs, actions)[1:]


NONE = (0xff,) * 4
save('vq_admin_fail', vqf_input(1, 4, 3, NONE, chain13, [(0x200, hdr13)], vq_msg(0, chain13, 3) + b'pp'))
save('vq_admin_fail', vqf_input(1, 4, 3, (0xff, 0xff, 0, 0xff), chain13, [(0x200, hdr13)],
                                vq_msg(0, chain13, 3) + b'p' + b'c\x00p'))
save('vq_admin_fail', vqf_input(0, 4, 3, (0xff, 0xff, 0xff, 0), chain12, [(0x200, b'\x40\x03')],
                                vq_msg(0, chain12, 4) + b'p' + b'n\x00p'))
save('vq_admin_fail', vqf_input(1, 4, 3, (0, 0xff, 0xff, 0xff), chain13, [(0x200, hdr13)],
                                vq_msg(0, chain13, 3) + b'pp'))
ro16 = [(0x200 + 16 * i, 16, 1, i + 1) for i in range(15)] + [(0x300, 16, 0, 0)]
save('vq_admin_fail', vqf_input(1, 4, 7, NONE, ro16, [(0x200, hdr13)], vq_msg(0, ro16, 8) + b'pppp' +
                                vq_msg(0, chain13 + [(0, 0, 0, 0)] * 13, 3) + b'pp'))
three = chain13 + [(0x300, 24, 1, 4), (0x340, 8, 3, 5), (0x380, 64, 2, 0)]
save('vq_admin_fail', vqf_input(1, 4, 3, NONE, three, [(0x200, hdr13), (0x300, hdr13)],
                                vq_msg(0, three, 3) + vq_msg(3, three, 3) + b'r\x01\x00r\x00\x0a' + b'pC\x00pc\x00p'))


# kvstore_rec_roundtrip: the carrier's scalar fields in key order, a MAC
# table (count, addresses) and a hash configuration (types, key length, key).
def rec_rt(port=b'', pf_id=0, vf_id=0, func=0, dev_type=b'', bdf=0, parent=b'', pf_num=0, sf_num=0,
           mac=bytes(6), mq=0, offloads=0, transitional=0, dc_mode=0, poll=0, res_obj=0, table=(), hash_types=0,
           key=b''):
    t = lambda s: s.ljust(63, b'\0')[:63]
    body = (t(port) + struct.pack('<HHB', pf_id, vf_id, func) + t(dev_type) + struct.pack('<H', bdf) + t(parent) +
            struct.pack('<IIBBB', pf_num, sf_num, 1, 3, 1) + mac + struct.pack('<BBBHQ', 2, 1, 1, mq, offloads) +
            struct.pack('<BBBBBBBBBIQ', 1, 2, transitional, 1, 1, 0, 1, 2, dc_mode, poll, res_obj) +
            bytes([len(table)]) + b''.join(table) + struct.pack('<IB', hash_types, len(key)) + key.ljust(40, b'\0'))
    return body


save('kvstore_rec_roundtrip', b'')
save('kvstore_rec_roundtrip', rec_rt(b'qor5_0', 1, 0, 2, b'virtio_net', 0x0312, b'qor5_core.sf.1', 1, 0x80000001,
                                     bytes([2, 0, 0, 0, 0, 9]), 4, 0x1234567890abcdef, 1, 1, 30, 0xfedcba9876543210,
                                     (bytes([2, 0, 0, 0, 0, 1]), bytes([1, 0, 0x5e, 0, 0, 1])), 0x1ff,
                                     bytes(range(1, 41))))
save('kvstore_rec_roundtrip', rec_rt(b'x' * 70, 0xffff, 0xffff, 3, b'a\tb"c\\', 0xffff, b'\xc3\xa9', 0xffffffff,
                                     0xffffffff, bytes(6), 0xffff, 0xffffffffffffffff, 1, 1, 0xffffffff, 0,
                                     (bytes(6),) * 64, 0x80000000, b'\xff' * 40))


# ha_msg_seq: messages of a byte (descriptors passed), a u16 length and the
# payload, the daemon's state kept between them.
def ha_seq(*msgs):
    return b''.join(bytes([n]) + struct.pack('<H', len(p)) + p for n, p in msgs)


def ha(action, typ, extra=''):
    return ((HDR % (action, typ, extra)) + '\0').encode()


def ha_dev(vuid):
    return HA_DEV.replace('vuid-a', vuid)


save('ha_msg_seq', ha_seq((1, ha('save', 'vq_info', ',"devices":[' + HA_DEV + ']')), (0, ha('query', 'all_info')),
                          (0, ha('query', 'vq_info', ',"vuid":"vuid-a"'))))
save('ha_msg_seq', ha_seq((3, ha('save', 'all_info', ',"devices":[' + HA_DEV + ',' + ha_dev('vuid-b') + ']')),
                          (3, ha('save', 'all_info', ',"devices":[' + HA_DEV + ',' + HA_DEV + ']')),
                          (1, ha('save', 'emu_mgr_fd')), (1, ha('save', 'provider_info', ',"xka_res_shm_fd_valid":true')),
                          (0, ha('query', 'all_info')), (0, ha('delete', 'vq_info', ',"vuid":"vuid-a"')),
                          (0, ha('delete', 'all_info'))))
save('ha_msg_seq', ha_seq(*[(1, ha('save', 'vq_info', ',"devices":[' + ha_dev('vuid-%02d' % i) + ']'))
                            for i in range(30)], (0, ha('query', 'all_info'))))


# ha_reply: a reply's messages of a byte (descriptors passed, bit 2 for the
# last), a u16 length and the payload, as the daemon and the client's tests
# give them.
def ha_reply_msg(extra):
    return ('{"action":"query","request_id":"r","type":"all_info","status":"successful",%s}'
            % extra + '\0').encode()


save('ha_reply', ha_seq((4, ha_reply_msg('"emu_mgr_fd_valid":false,"xka_res_shm_fd_valid":false,"devices":[]'))))
save('ha_reply', ha_seq((4 | 3, ha_reply_msg('"emu_mgr_fd_valid":true,"xka_res_shm_fd_valid":true,"devices":['
                                             + HA_DEV + ']'))))
save('ha_reply', ha_seq((3, ha_reply_msg('"xka_res_shm_fd_valid":true,"devices":[' + HA_DEV + ']')),
                        (4 | 2, ha_reply_msg('"devices":[' + HA_DEV + ',' + ha_dev('vuid-b') + ']'))))
save('ha_reply', ha_seq((4 | 2, ha_reply_msg('"emu_mgr_fd_valid":false,"xka_res_shm_fd_valid":false,"devices":['
                                             + HA_DEV.replace('"sq_count":1', '"sq_count":2') + ','
                                             + ha_dev('vuid-b') + ']'))))
save('ha_reply', ha_seq((4 | 1, ('{"action":"query","request_id":"r","type":"emu_mgr_fd","status":"successful"}'
                                 + '\0').encode())))

# Execution-unit registry segments as the registry tests leave them: a lone
# opener's reset, attaching to a ready or defective segment, a wrong magic or
# major version, a segment cut short; then count operations.
def xka_registry(flags, state=1, counts=None, short=20, ops=b''):
    b = bytes([flags])
    if not flags & 1:
        b += struct.pack('<II', 0x1234, 0x5678)
    b += b'\x00' if flags & 2 else struct.pack('<I', 0x00020000)
    b += struct.pack('<I', state)
    if flags & 4:
        b += b''.join(struct.pack('<H', c) for c in (counts or [0] * 256))
    if flags & 8:
        b += bytes([short])
    return b + ops


XKA_OPS = bytes([0, 5, 0, 1, 7, 0, 3, 0, 2, 7, 0, 3, 7, 0, 4, 0x80, 0, 1, 0, 0, 2, 255, 0, 1, 1, 0, 255, 255,
                 2, 1, 0, 5])
save('xka_registry', xka_registry(1 | 2 | 4, counts=[i % 7 for i in range(256)], ops=XKA_OPS))
save('xka_registry', xka_registry(1 | 2 | 16, state=1, ops=XKA_OPS))
save('xka_registry', xka_registry(1 | 2 | 16, state=2, ops=XKA_OPS))
save('xka_registry', xka_registry(2, ops=XKA_OPS))
save('xka_registry', xka_registry(1, ops=XKA_OPS))
save('xka_registry', xka_registry(1 | 2 | 8, ops=XKA_OPS))
save('xka_registry', xka_registry(1 | 2 | 4 | 16, counts=[0xffff] * 256, ops=XKA_OPS))


# Ethernet-frame virtio queues: settings, head, descriptor table, guest memory.
def csum16(b, s=0):
    if len(b) % 2:
        b = b + b'\x00'
    for i in range(0, len(b), 2):
        s += b[i] << 8 | b[i + 1]
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return s


def tcp4_frame(payload):
    ip = bytearray(struct.pack('>BBHHHBBH4s4s', 0x45, 0, 40 + payload, 0x1000, 0, 64, 6, 0, bytes([10, 0, 0, 1]),
                               bytes([10, 0, 0, 2])))
    ip[10:12] = struct.pack('>H', ~csum16(bytes(ip)) & 0xffff)
    tcp = struct.pack('>HHIIBBHHH', 4000, 80, 0x10000000, 0, 5 << 4, 0x19, 0xffff, 0, 0)
    return b'\x02\x00\x00\x00\x00\x42\x02\x00\x00\x00\x00\x77\x08\x00' + bytes(ip) + tcp + bytes(
        i % 251 for i in range(payload))


def udp4_frame(payload):
    ip = bytearray(struct.pack('>BBHHHBBH4s4s', 0x45, 0, 28 + payload, 0, 0, 64, 17, 0, bytes([10, 0, 0, 1]),
                               bytes([10, 0, 0, 2])))
    ip[10:12] = struct.pack('>H', ~csum16(bytes(ip)) & 0xffff)
    body = bytes(i * 7 % 256 for i in range(payload))
    udp = struct.pack('>HHHH', 1000, 2000, 8 + payload, 0)
    return b'\xff' * 6 + b'\x02\x00\x00\x00\x00\x99\x08\x00' + bytes(ip) + udp + body


def vnet_input(settings, head, descs, mem):
    ring = 1 << (settings & 7)
    table = bytearray(16 * ring)
    for i, (addr, ln, fl, nxt) in enumerate(descs):
        table[16 * i:16 * i + 16] = struct.pack('<QIHH', addr, ln, fl, nxt)
    return bytes([settings, head]) + bytes(table) + mem


def vnet_hdr(flags=0, gso=0, hdr_len=0, gso_size=0, start=0, off=0):
    return struct.pack('<BBHHHHH', flags, gso, hdr_len, gso_size, start, off, 1)


udp = udp4_frame(64)
save('qorsim_virtio_net', vnet_input(2, 0, [(0, 12 + len(udp), 0, 0)], vnet_hdr() + udp))
save('qorsim_virtio_net', vnet_input(2 | 16, 1, [(0, 12, 1, 2), (0, 0, 0, 0), (12, len(udp), 0, 0)],
                                     vnet_hdr(1, 0, 0, 0, 34, 6) + udp))
tcp = tcp4_frame(3000)
save('qorsim_virtio_net', vnet_input(3 | 16 | 32, 0, [(0, 12, 1, 1), (12, len(tcp), 0, 0)],
                                     vnet_hdr(1, 1, 54, 1000, 34, 16) + tcp))
save('qorsim_virtio_net', vnet_input(2 | 8, 0, [(0, 2048, 2, 1), (0, 2048, 2, 0)], b''))
save('qorsim_virtio_net', vnet_input(1, 0, [(0, 12, 1, 1), (0, 12, 1, 0)], vnet_hdr()))


# dev_parts: 4 bytes of VF shape (queue records, maximum queue pairs,
# DRIVER_OK), then a device-parts list of parts {type, flags, selector,
# length, value}.
def dev_part(ptype, value, selector=0, flags=0, length=None):
    return struct.pack('<HBBQI', ptype, flags, 0, selector,
                       len(value) if length is None else length) + value


def dev_parts_list(queues=2, macs=3, vids=(100,), extra=b''):
    parts = dev_part(0x100, struct.pack('<Q', 0x300010002), flags=1)
    parts += dev_part(0x101, struct.pack('<Q', 0x100000002))
    parts += dev_part(0x102, struct.pack('<IIIIHHBBH', 1, 3, 0, 2, 7, 4, 0, 5, 1) + bytes(40))
    parts += dev_part(0x103, b'\x0f')
    parts += dev_part(0x1000, bytes(6) + struct.pack('<HHHHH', 1, 2, 0, 0, 1500) + bytes(16))
    for i in range(queues):
        parts += dev_part(0x104, struct.pack('<HHHHQQQ', 256, i + 1, 1, 0, 0x10000, 0x11000, 0x12000), i)
    for i in range(queues):
        parts += dev_part(0x105, struct.pack('<HH', i, 0) + bytes(4), i)
    parts += dev_part(0x200, struct.pack('<H', 2), 4)
    parts += dev_part(0x200, bytes([2, 0xaa, 0xbb, 0xcc, 0xdd, 0xee]), 1 | 1 << 8)
    parts += dev_part(0x200, struct.pack('<I', macs) + bytes([2, 0, 0, 0, 0, 1]) * macs, 1)
    parts += dev_part(0x200, struct.pack('<H', len(vids)) + bytes(6) + b''.join(struct.pack('<H', v) for v in vids),
                      2)
    return parts + extra


def dev_parts_shape(queues=4, max_pairs=2, driver_ok=1):
    return struct.pack('<HBB', queues, max_pairs, driver_ok)


save('dev_parts', dev_parts_shape() + dev_parts_list())
save('dev_parts', dev_parts_shape(8, 4) + dev_parts_list(4, 0, (1, 2, 4095)))
save('dev_parts', dev_parts_shape() + dev_parts_list(extra=dev_part(0x300, bytes(4), flags=1)))
save('dev_parts', dev_parts_shape(0, 0, 0) + dev_parts_list(1, 64, ()))

# The accelerator's transmit header reading: 8 header bytes, packet length,
# the hdr_len feature bit, the packet's first buffer.
def xka_tx(flags, gso, hdr_len, gso_size, pkt_len, given, first):
    return struct.pack('<BBHHHHB', flags, gso, hdr_len, gso_size, 0, pkt_len, given) + first


TCP_HDR = struct.pack('>HHIIBBHHH', 1234, 80, 1, 0, 5 << 4, 0x18, 1024, 0, 0)
for tags in ([], [(0x8100, 5)], [(0x8100, 5), (0x8100, 6)]):
    save('xka_tx_hdr', xka_tx(1, 1, 0, 1000, 3054, 0, eth(DEV, tags, 0x0800, ipv4(6, 0, TCP_HDR))))
save('xka_tx_hdr', xka_tx(1, 4, 0, 1400, 9000, 0,
                          eth(DEV, [], 0x86dd, struct.pack('>IHBB', 0x60000000, 20, 6, 64) + bytes(32) + TCP_HDR)))
save('xka_tx_hdr', xka_tx(1, 3, 0, 1400, 9000, 0, eth(DEV, [], 0x0800, ipv4(17, 0, PORTS))))
save('xka_tx_hdr', xka_tx(1, 1, 300, 1000, 3000, 1, b''))
save('xka_tx_hdr', xka_tx(1, 0x81, 54, 128, 54, 1, b''))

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

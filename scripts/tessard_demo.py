#!/usr/bin/env python3
"""A raw client of tessard's HA socket, for scripts/run.sh: saves the
emulation manager's descriptor and one device with its SF descriptor, asks
for everything back, shows the reply and deletes it all again."""
import json
import os
import socket
import struct
import sys
import time

PATH = '/opt/dravolin/drvn_zarnik/controller_ha_ipc'


def send(sock, obj, fds=()):
    payload = json.dumps(obj, separators=(',', ':')).encode() + b'\0'
    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack('%di' % len(fds), *fds))] if fds else []
    sock.sendmsg([struct.pack('<II', 0, len(payload)) + payload], anc)


def recv(sock):
    hdr, anc, _, _ = sock.recvmsg(8, socket.CMSG_SPACE(253 * 4))
    metadata, size = struct.unpack('<II', hdr)
    fds = []
    for level, typ, data in anc:
        if level == socket.SOL_SOCKET and typ == socket.SCM_RIGHTS:
            fds += struct.unpack('%di' % (len(data) // 4), data[:len(data) - len(data) % 4])
    payload = b''
    while len(payload) < size:
        chunk = sock.recv(size - len(payload))
        if not chunk:
            break
        payload += chunk
    return metadata, payload, fds


def header(action, typ):
    return {'action': action, 'request_id': '5a1e0000-0000-4000-8000-000000000001', 'type': typ}


def main():
    for _ in range(100):
        if os.path.exists(PATH):
            break
        time.sleep(0.05)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(PATH)
    mgr = os.memfd_create('emu-mgr')
    sf = os.memfd_create('sf-dev-0')
    dev = {'vuid': 'QS00A1PF0VF1', 'dev_type': 'VF', 'pf_id': 0, 'vf_id': 1,
           'sq_count': 1, 'sqs': [{'sq_db_obj_id': 3000000001, 'sq_db_handle': 2, 'sq_db_cq_obj_id': 3,
                                   'sq_db_cq_handle': 4, 'sq_db_cq_map_obj_id': 5, 'sq_db_cq_map_handle': 6,
                                   'eu_pos': 17}],
           'rq_count': 0, 'rqs': []}
    send(sock, header('save', 'emu_mgr_fd'), [mgr])
    send(sock, dict(header('save', 'vq_info'), devices=[dev]), [sf])
    send(sock, header('query', 'all_info'))
    while True:
        metadata, payload, fds = recv(sock)
        print('reply: metadata %d, %d payload bytes (NUL included), %d descriptors' % (metadata, len(payload), len(fds)))
        print('  ' + payload.rstrip(b'\0').decode())
        for fd in fds:
            print('  descriptor -> %s' % os.readlink('/proc/self/fd/%d' % fd))
            os.close(fd)
        if metadata == 1:
            break
    print('HA copy: %s' % sorted(os.listdir('/opt/dravolin/drvn_zarnik/debugfs/ha')))
    send(sock, header('delete', 'all_info'))
    sock.close()
    return 0


if __name__ == '__main__':
    sys.exit(main())

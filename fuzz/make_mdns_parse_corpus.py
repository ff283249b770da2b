#!/usr/bin/env python3
"""Writes the seed packets of the mDNS parser's fuzz target into corpus/mdns_parse."""
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "mdns_parse")
os.makedirs(here, exist_ok=True)


def name(*labels):
    return b"".join(bytes([len(l)]) + l.encode() for l in labels) + b"\0"


def header(id_, flags, qd, an, ns=0, ar=0):
    return struct.pack(">6H", id_, flags, qd, an, ns, ar)


def question(n, type_, cls=1):
    return n + struct.pack(">2H", type_, cls)


def record(n, type_, cls, ttl, rdata):
    return n + struct.pack(">2HIH", type_, cls, ttl, len(rdata)) + rdata


svc = name("_kavrin", "_udp", "local")
inst = name("kavrin-abc", "_kavrin", "_udp", "local")
host = name("kavrin-abc", "local")
ptr_to_svc = b"\xc0\x0c"  # the first question's name

seeds = {
    "browse": header(0, 0, 1, 0) + question(svc, 12),
    "browse_qu_known_answer": header(0, 0, 1, 1) + question(svc, 12, 0x8001)
    + record(ptr_to_svc, 12, 1, 4500, name("kavrin-abc") [:-1] + ptr_to_svc),
    "legacy_srv": header(0x1234, 0, 1, 0) + question(inst, 33),
    "host_any": header(0, 0, 1, 0) + question(host, 255),
    "announcement": header(0, 0x8400, 0, 4)
    + record(svc, 12, 1, 4500, b"\x0akavrin-abc\xc0\x0c")
    + record(b"\xc0\x1f", 33, 0x8001, 120, struct.pack(">3H", 0, 0, 4444) + b"\x0akavrin-abc\xc0\x19")
    + record(b"\xc0\x1f", 16, 0x8001, 4500, b"\0")
    + record(b"\xc0\x3d", 1, 0x8001, 120, bytes([192, 0, 2, 1])),
    "probe": header(0, 0, 1, 0, 1) + question(inst, 255, 0x8001)
    + record(b"\xc0\x0c", 33, 1, 120, struct.pack(">3H", 0, 0, 4444) + host),
    "aaaa": header(0, 0x8400, 0, 1) + record(host, 28, 0x8001, 120, bytes(15) + b"\1"),
    "self_pointer": header(0, 0, 1, 0) + b"\xc0\x0c" + struct.pack(">2H", 1, 1),
}
for key, data in seeds.items():
    with open(os.path.join(here, key), "wb") as f:
        f.write(data)

#!/usr/bin/env python3
"""Writes the seed inputs of the gateway fuzz programs into corpus/<name>/ (run from anywhere)."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def put(name, seed, data):
    d = os.path.join(HERE, "corpus", name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, seed), "wb") as f:
        f.write(data)


def cpf(*items):
    out = struct.pack("<H", len(items))
    for t, body in items:
        out += struct.pack("<HH", t, len(body)) + body
    return out


def identity(name=b"HD67F25", state=b"\x03"):
    body = struct.pack("<H", 1)
    body += struct.pack(">HH4s8x", 2, 44818, bytes([192, 168, 0, 5]))
    body += struct.pack("<HHHBBHI", 90, 12, 0x1234, 1, 2, 0x0030, 0xC0FFEE01)
    return body + bytes([len(name)]) + name + state


# List Identity replies: one identity, another item before it, none, a name cut short.
put("enip_identity", "one", cpf((0x0C, identity())))
put("enip_identity", "two_items", cpf((0x86, b"\x01\x00"), (0x0C, identity(b"1756-L83E/B", b""))))
put("enip_identity", "none", cpf())
put("enip_identity", "cut_name", cpf((0x0C, identity()[:-4])))


def rr(reply, items_before=True):
    items = [(0x0000, b"")] if items_before else []
    items.append((0x00B2, reply))
    return b"\x00" * 6 + cpf(*items)


# SendRRData replies: service byte, routed flag, then the reply data.
put("enip_rr", "attr_ok", b"\x0e\x00" + rr(b"\x8e\x00\x00\x00" + bytes(range(16))))
put("enip_rr", "attr_error", b"\x0e\x00" + rr(b"\x8e\x00\x05\x01\x34\x12"))
put("enip_rr", "routed_timeout", b"\x4c\x01" + rr(b"\xd2\x00\x01\x01\x04\x02"))
put("enip_rr", "no_data_item", b"\x4c\x01" + b"\x00" * 6 + cpf((0x0000, b"")))


def tag_reply(service, status, body):
    cip = bytes([service | 0x80, 0, status, 0]) + body
    return struct.pack("<H", len(cip)) + cip


# Tag reads: which request (index into the program's list), then the replies.
put("enip_tag", "dint4", b"\x00" + tag_reply(0x4C, 0, b"\xc4\x00" + struct.pack("<4i", 1, -2, 3, 70000)))
put("enip_tag", "real_one", b"\x03" + tag_reply(0x4C, 0, b"\xca\x00" + struct.pack("<f", 21.5)))
put("enip_tag", "fragments", b"\x01"
    + tag_reply(0x4C, 6, b"\xc2\x00" + bytes(range(200)))
    + tag_reply(0x52, 6, b"\xc2\x00" + bytes(range(200)))
    + tag_reply(0x52, 0, b"\xc2\x00" + bytes(range(96))))
put("enip_tag", "not_found", b"\x02" + tag_reply(0x4C, 0x05, b""))
put("enip_tag", "structure", b"\x07" + tag_reply(0x4C, 0, b"\xa0\x02\x34\x12" + bytes(8)))

# Split: flags, diagnostic offset, (start, counter, device row) for each of the eight sensors
# d22lb lht65n vm_gj4 pa_er fumarel3 pa_q d20lb fumarel, then a 496-byte image.
lht = bytes.fromhex("cbe009c4023f01ff380000")
vm = bytes.fromhex("0a01010225000004d200fa086608b65aaa03")[1:]
er = bytes.fromhex("0b010800003039007b03e8ff380d7a")[1:]
gas3 = bytes.fromhex("0c01050e1001007d0005082a00090007000200")[1:]
img = bytearray(496)
layout = [(0, lht), (11, lht), (22, vm), (39, er), (53, gas3[:16]), (69, bytes(16)), (85, lht), (101, gas3[:8])]
for start, b in layout:
    img[start:start + len(b)] = b
img[200] = 0b10110101
head = bytes([0, 200])
for i, (start, _) in enumerate(layout):
    head += bytes([start, 0xFF if i % 2 else start + 9, i + 1])
put("split", "image", head + bytes(img))
put("split", "short_image", head + bytes(img[:60]))
put("split", "unknown_model", bytes([3, 0]) + head[2:] + bytes(img))

# Key sheets.
put("keysheet", "plain", b"DevEUI,AppEUI,AppKey,Model,Name,Location\r\n"
    b"a84041000181c0df,a840410000000101,0123456789abcdef0123456789abcdef,Dragino D22-LB,Freezer 2,Store\r\n"
    b"A8-40-41-00-01-81-C0-E0,,00112233445566778899AABBCCDDEEFF,LHT65,Office,\r\n")
put("keysheet", "quoted_bad_rows", "\ufeffdev_eui,\"app key\",\"Device name\",Type\n"
    "\"a84041000181c0e1\",\"0123456789abcdef0123456789abcdef\",\"Line \"\"A\"\", ok\",VM-GJ4\n"
    "zz,short,x,y\n\"multi\nline\",,,\n".encode())
put("keysheet", "no_columns", b"name,location\nx,y\n")
put("keysheet", "latin1", b"Dev EUI,App Key,Name\na84041000181c0e2,0123456789abcdef0123456789abcdef,K\xfchlraum\n")

# Journal lines: for the line readers and, as a day file, for the journal's start-up.


def journal(seed, data):
    put("journal_line", seed, data)
    put("journal_restore", seed, data)
    put("recorded_lines", seed, data)


line = (b'{"sensor": "Freezer 2", "model": "d22lb", "raw": "cbe009c4023f01ff380000", "fcnt": 17, '
        b'"seq": 42, "t": 1765000000.125, "utc": "2025-12-06T05:46:40.125Z", "status": "ok", '
        b'"note": "", "fields": {"kind": "temp", "temp1": 25.0}}')
journal("line", line + b"\n")
journal("torn_then_next", line[:70] + b"\n" + line.replace(b"42", b"43") + b"\n")
journal("flat_rec", b'{"sensor": "x", "seq": 3, "port": 10, "rssi": null}')
journal("garbage", b"\x00\xff{\"seq\": 1e3}\n{]\n")
# Network-server records in odd forms, for the recorded frames' quick read.
put("recorded_lines", "ns_odd",
    b'{"sensor": "A", "fcnt": 1, "gw": "G", "mic": "a1b2c3d4", "dev_addr": "26011BDA", "fcnt_down": 4, '
    b'"seq": 1, "t": 1700000000.5, "utc": "x", "fields": {"kind": "temp", "gw": 1, "t": [1, {"x": "\\"y\\""}]}}\n'
    b'{"sensor":"compact","fcnt":5,"gw":"G","seq":5,"t":1700000002}\n'
    b'{"sensor": "K\\u00fchlraum", "fcnt": 6, "gw": "G", "seq": 6, "t": 1e400, "t": NaN}\n'
    b'{"sensor": "B", "sensor": "dup", "fcnt": 9, "fcnt": 18446744073709551615, "gw": null, "seq": 10, "t": 1}\n'
    b'{"sensor": "J", "dev_nonce": "0102", "dev_eui": "a84041000181c0de", "gw": "G", "seq": 32, "t": 17e8}\n'
    b'{"sensor": "E", "fcnt": 36, "gw": "G", "seq": 36, "t": 1700000009, "note": "\\udc00"}\n'
    b'{"sensor": "Z", "fcnt": 51, "gw": "G", "seq": 51, "t": 1700000010, "utc": ')

#!/usr/bin/env python3
"""Share of a real sensor's uplinks the real program records while one process floods its UDP
port with junk.

Starts the release program with one configured ABP sensor (load_run's configuration), sends that
sensor's uplinks at `rate` a second with load_uplinks and, at the same time, from this one Python
process, PUSH_DATA datagrams of `packets` made-up rxpk (random DevAddrs, no valid MIC) from
`gateways` made-up gateway EUIs, as fast as one core sends them, only to 127.0.0.1. Prints one
JSON object: the real uplinks sent and recorded (daily CSV rows), the junk datagrams sent, the
program's resident memory after the flood and the size and time of /api/summary.

  bench/lorawan/flood_run.py --rate 200 --seconds 10
"""
import argparse
import base64
import glob
import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import load_run


def junk_datagrams(gateways, packets, rng):
    """One PUSH_DATA body a gateway, each with `packets` unconfirmed data frames of made-up
    DevAddrs; the gateway EUI goes in at send time."""
    bodies = []
    for _ in range(8):
        rxpk = []
        for _ in range(packets):
            phy = bytes([0x40]) + rng.randbytes(4) + bytes([0x80, 0, 0, 1]) + rng.randbytes(8)
            rxpk.append({"tmst": rng.randrange(1 << 32), "chan": 0, "rfch": 0, "freq": 902.3,
                         "stat": 1, "modu": "LORA", "datr": "SF7BW125", "codr": "4/5",
                         "rssi": -80, "lsnr": 7.5, "size": len(phy),
                         "data": base64.b64encode(phy).decode()})
        bodies.append(json.dumps({"rxpk": rxpk}, separators=(",", ":")).encode())
    euis = [bytes([0xEE]) + rng.randbytes(7) for _ in range(gateways)]
    return bodies, euis


def flood(udp_port, bodies, euis, stop, counter):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    i = 0
    while not stop.is_set():
        body = bodies[i % len(bodies)]
        eui = euis[i % len(euis)]
        head = bytes([2, (i >> 8) & 0xFF, i & 0xFF, 0]) + eui
        try:
            s.sendto(head + body, ("127.0.0.1", udp_port))
            counter[0] += 1
        except OSError:
            time.sleep(0.001)
        i += 1
    s.close()


def rss_mb(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", default=os.path.join(load_run.ROOT, "build/release/src/tollamere/tollamere"))
    ap.add_argument("--driver", default=os.path.join(load_run.ROOT, "build/release/bench/lorawan/load_uplinks"))
    ap.add_argument("--rate", type=float, default=200)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--gateways", type=int, default=300)
    ap.add_argument("--packets", type=int, default=350)
    a = ap.parse_args()

    rng = random.Random(7)
    bodies, euis = junk_datagrams(a.gateways, a.packets, rng)
    data = tempfile.mkdtemp(prefix="tm_flood_")
    udp_port, web_port, modbus_port = (load_run.free_port(socket.SOCK_DGRAM),
                                       load_run.free_port(socket.SOCK_STREAM),
                                       load_run.free_port(socket.SOCK_STREAM))
    load_run.write_config(data, 1, udp_port, web_port, modbus_port)
    env = dict(os.environ, TOLLAMERE_DATA=data, XDG_CONFIG_HOME=os.path.join(data, "config"))
    log = open(os.path.join(data, "program.out"), "w")
    proc = subprocess.Popen([a.program, "--no-browser"], env=env, stdout=log, stderr=subprocess.STDOUT)
    out = {"rate_asked": a.rate, "seconds": a.seconds, "junk_gateways": a.gateways,
           "junk_packets_a_datagram": a.packets, "junk_datagram_bytes": len(bodies[0]) + 12}
    stop, counter = threading.Event(), [0]
    try:
        load_run.wait_listening(udp_port, proc)
        time.sleep(1.0)
        rss0 = rss_mb(proc.pid)
        t = threading.Thread(target=flood, args=(udp_port, bodies, euis, stop, counter))
        t.start()
        count = int(a.rate * a.seconds)
        r = subprocess.run([a.driver, str(udp_port), "1", str(a.rate), str(count)],
                           check=True, capture_output=True, text=True)
        stop.set()
        t.join()
        out["real_sent"] = json.loads(r.stdout)["sent"]
        out["junk_datagrams_sent"] = counter[0]
        time.sleep(2.0)
        out["rss_mb_before"] = round(rss0, 1)
        out["rss_mb_after"] = round(rss_mb(proc.pid), 1)
        t0 = time.time()
        with urllib.request.urlopen("http://127.0.0.1:%d/api/summary" % web_port, timeout=60) as resp:
            body = resp.read()
        out["summary_bytes"] = len(body)
        out["summary_s"] = round(time.time() - t0, 3)
    finally:
        stop.set()
        load_run.stop_program(proc, log)
    rows = 0
    for p in glob.glob(os.path.join(data, "logs", "tollamere_*.csv")):
        with open(p, encoding="latin-1") as f:
            rows += max(0, sum(1 for _ in f) - 1)
    out["real_recorded"] = rows
    shutil.rmtree(data, ignore_errors=True)
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()

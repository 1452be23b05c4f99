#!/usr/bin/env python3
"""Load run of the real program: uplinks from N ABP sensors over loopback UDP, counted where they
are recorded.

It makes a fresh data folder (settings.ini, gateway.json with N ABP D22-LB sensors on the built-in
network server, modbus.json with the Modbus server on), starts the release program on it, sends
`rate` uplinks a second for `seconds` with load_uplinks, waits until nothing more arrives, stops
the program with SIGTERM (which flushes the history) and counts each record:

  - the network server's accepted uplinks and the gateway service's stored readings (/api/gw),
  - the live table (/api/sensor for a sample of sensors: the readings it holds for the day),
  - the daily CSV log rows, the uplink journal's records and the history database's rows
    (the history keeps one row a sensor a second, so it is compared with the distinct
    (sensor, second) pairs of the CSV rows),
  - the datagrams the kernel dropped at the server's socket (/proc/net/udp).

Prints one JSON object. Lossless means every sent uplink is in the CSV log and the journal, the
history holds every (sensor, second), and the socket dropped nothing.

With --stop the program gets SIGTERM as soon as the last uplink is sent, with the intake still
behind: the run then measures the stop itself (how many accepted uplinks it still had to take in,
how long the exit took, and so the cost of one uplink taken in and written at exit), which is
what the exit net is sized by.

  bench/lorawan/load_run.py --rate 10000 --seconds 10
  bench/lorawan/load_run.py --rate 20000 --seconds 2 --stop
"""
import argparse
import csv
import glob
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def key(i, tail, mult):
    return "%08X%s" % ((i * mult) & 0xFFFFFFFF, tail)


def write_config(data, devices, udp_port, web_port, modbus_port):
    with open(os.path.join(data, "settings.ini"), "w") as f:
        f.write("[app]\nweb_port = %d\nmax_sensors = %d\n" % (web_port, max(1000, devices)))
    sensors = []
    for i in range(devices):
        sensors.append({
            "name": "load-%d" % i, "model": "d22lb", "activation": "abp",
            "keys": {"dev_addr": "%08X" % (0x26010000 + i),
                     "nwk_skey": key(i, "2B7E151628AED2A6ABF71588", 7919),
                     "app_skey": key(i, "000102030405060708090A0B", 104729)}})
    cfg = {"enabled": True, "source": "lorawan",
           "lorawan": {"region": "US915", "sub_band": 2, "udp_port": udp_port},
           "sensors": sensors}
    with open(os.path.join(data, "gateway.json"), "w") as f:
        json.dump(cfg, f)
    with open(os.path.join(data, "modbus.json"), "w") as f:
        json.dump({"enabled": True, "port": modbus_port, "unit_id": 1, "allow": "127.0.0.1"}, f)


def get_json(web_port, path):
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (web_port, path), timeout=30) as r:
        return json.load(r)


def wait_listening(udp_port, proc, seconds=30):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(0.2)
    pull = bytes([2, 0x12, 0x34, 2, 0xAA, 0x55, 0x5A, 0, 0, 0, 0, 1])
    end = time.time() + seconds
    try:
        while time.time() < end:
            if proc.poll() is not None:
                raise SystemExit("the program ended at start (exit %s)" % proc.returncode)
            s.sendto(pull, ("127.0.0.1", udp_port))
            try:
                d = s.recv(64)
                if len(d) == 4 and d[3] == 4:
                    return
            except socket.timeout:
                pass
        raise SystemExit("the network server never answered on UDP port %d" % udp_port)
    finally:
        s.close()


def socket_drops(udp_port):
    """Datagrams the kernel dropped at the socket bound to `udp_port` (last column of /proc/net/udp)."""
    want = ":%04X" % udp_port
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1].endswith(want):
                return int(cols[-1])
    return None


def stop_program(proc, log):
    """SIGTERM (which flushes the history), then a kill if it has not ended in 120 s."""
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
    log.close()


def ns_counts(web_port):
    st = get_json(web_port, "/api/gw")["status"]
    ns = st.get("ns") or {}
    stats = ns.get("stats") or {}
    return {"ns_rx": stats.get("rx"), "ns_uplinks": stats.get("uplinks"),
            "stored": st.get("uplinks")}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--program", default=os.path.join(ROOT, "build/release/src/tollamere/tollamere"))
    ap.add_argument("--driver", default=os.path.join(ROOT, "build/release/bench/lorawan/load_uplinks"))
    ap.add_argument("--devices", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=10000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--sample", type=int, default=20, help="sensors whose live table is checked")
    ap.add_argument("--keep", action="store_true", help="keep the data folder")
    ap.add_argument("--stop", action="store_true",
                    help="SIGTERM right after the last uplink is sent; measure the stop")
    a = ap.parse_args()

    data = tempfile.mkdtemp(prefix="tm_load_")
    udp_port, web_port, modbus_port = (free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM),
                                       free_port(socket.SOCK_STREAM))
    write_config(data, a.devices, udp_port, web_port, modbus_port)
    env = dict(os.environ, TOLLAMERE_DATA=data)
    log = open(os.path.join(data, "program.out"), "w")
    proc = subprocess.Popen([a.program, "--no-browser"], env=env, stdout=log, stderr=subprocess.STDOUT)
    out = {"devices": a.devices, "rate_asked": a.rate, "seconds": a.seconds}
    try:
        wait_listening(udp_port, proc)
        time.sleep(1.0)  # the web server and the Modbus refresh are up and running
        drops0 = socket_drops(udp_port) or 0
        count = int(a.rate * a.seconds)
        r = subprocess.run([a.driver, str(udp_port), str(a.devices), str(a.rate), str(count)],
                           check=True, capture_output=True, text=True)
        out["driver"] = json.loads(r.stdout)
        if a.stop:
            out["socket_drops"] = (socket_drops(udp_port) or 0) - drops0
            t0 = time.time()
            stop_program(proc, log)
            out["stop_s"] = round(time.time() - t0, 3)
            with open(os.path.join(data, "logs", "tollamere.log"), errors="replace") as f:
                text = f.read()
            m = re.search(r"shutdown: (\d+) accepted uplinks to take in", text)
            out["stop_backlog"] = int(m.group(1)) if m else 0
            if out["stop_backlog"]:
                out["stop_us_per_uplink"] = round(out["stop_s"] * 1e6 / out["stop_backlog"], 1)
            out["stop_log"] = [l for l in text.splitlines() if l.startswith("shutdown:")]
        # Until the counters stop moving (the receive queue is worked off).
        last, still = None, 0
        while still < 3 and not a.stop:
            time.sleep(0.5)
            c = ns_counts(web_port)
            still = still + 1 if c == last else 0
            last = c
        if a.stop:
            raise StopIteration
        out.update(last)
        out["socket_drops"] = (socket_drops(udp_port) or 0) - drops0
        live = 0
        step = max(1, a.devices // max(1, a.sample))
        names = ["load-%d" % i for i in range(0, a.devices, step)][: a.sample]
        for n in names:
            # The sensor's detail counts the readings the live table holds for the last day.
            s = get_json(web_port, "/api/sensor?n=%s" % urllib.request.quote(n))
            live += int(s.get("rx", 0)) if isinstance(s, dict) else 0
        out["live_sample"] = {"sensors": len(names), "readings": live,
                              "expected": sum(count // a.devices + (1 if int(n[5:]) < count % a.devices else 0)
                                              for n in names)}
    except StopIteration:
        pass
    finally:
        if proc.poll() is None:
            stop_program(proc, log)

    rows, seconds_seen = 0, set()
    for p in sorted(glob.glob(os.path.join(data, "logs", "tollamere_*.csv"))):
        with open(p, newline="", encoding="latin-1") as f:
            rd = csv.reader(f)
            next(rd, None)
            for row in rd:
                if len(row) >= 2:
                    rows += 1
                    seconds_seen.add((row[1], row[0]))
    out["csv_rows"] = rows
    journal = 0
    for p in glob.glob(os.path.join(data, "uplinks", "*")):
        if os.path.isfile(p):
            with open(p, "rb") as f:
                journal += sum(1 for line in f if b'"status": "ok"' in line)
    out["journal_ok"] = journal
    db = sqlite3.connect(os.path.join(data, "history.db"))
    out["history_rows"] = db.execute("SELECT COUNT(*) FROM rep").fetchone()[0]
    db.close()
    out["csv_distinct_sensor_seconds"] = len(seconds_seen)
    sent = out["driver"]["sent"]
    out["lossless"] = (out["csv_rows"] == sent and out["journal_ok"] == sent and
                       (a.stop or out.get("stored") == sent) and out["socket_drops"] == 0 and
                       out["history_rows"] == out["csv_distinct_sensor_seconds"])
    out["data"] = data if a.keep else None
    if not a.keep:
        shutil.rmtree(data, ignore_errors=True)
    json.dump(out, sys.stdout, indent=1)
    print()


if __name__ == "__main__":
    main()

# Debian's pymodbus as the PLC: reads every block of the map with both read codes, writes, and
# connects from a refused address. Prints one JSON object with what it saw.
import json
import sys

from pymodbus.client import ModbusTcpClient

port = int(sys.argv[1])
mode = sys.argv[2]
TOP = 5010


def expected(a):
    if a == 20:
        return 0x8000
    if a == 21:
        return 0xFFFF
    return ((a * 37) % 30000 - 12000) & 0xFFFF


out = {}
if mode == "reads":
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=120, retries=0)
    assert c.connect()
    bad = []
    for fc in (3, 4):
        for a in range(0, TOP, 125):
            n = min(125, TOP - a)
            r = (c.read_holding_registers(a, n, slave=1) if fc == 3
                 else c.read_input_registers(a, n, slave=1))
            if r.isError():
                bad.append([fc, a, str(r)])
                continue
            for i, v in enumerate(r.registers):
                if v != expected(a + i):
                    bad.append([fc, a + i, v])
    out["bad"] = bad[:5]
    w = c.write_register(10, 1, slave=1)
    out["write"] = [w.isError(), getattr(w, "function_code", None), getattr(w, "exception_code", None)]
    w = c.write_registers(10, [1, 2], slave=1)
    out["write_many"] = [w.isError(), getattr(w, "function_code", None), getattr(w, "exception_code", None)]
    r = c.read_holding_registers(4886, 125, slave=1)
    out["past"] = [r.isError(), getattr(r, "function_code", None), getattr(r, "exception_code", None)]
    c.close()
elif mode == "refused":
    c = ModbusTcpClient("127.0.0.1", port=port, timeout=1, retries=0,
                        source_address=("127.0.0.2", 0))
    ok = False
    try:
        if c.connect():
            r = c.read_holding_registers(0, 1, slave=1)
            ok = not r.isError()
    except Exception:
        ok = False
    out["answered"] = ok
    c.close()
print(json.dumps(out))

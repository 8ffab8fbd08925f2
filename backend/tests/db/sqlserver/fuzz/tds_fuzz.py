#!/usr/bin/python3
"""A fuzz of what the SQL Server driver believes of a TDS server; not run by CI.

Between tds_fuzz_client (the driver, best built with the sanitizers) and the
TDS peer of the tests, a relay of its own passes the client's bytes on and
changes one message of the server's first session in each case: a byte
flipped or set to 0x00/0xFF/0x80, a length made huge, bytes cut off (the
relay then closes), a message sent twice, a packet header's length or
last-packet bit changed. A case fails when the client dies (a sanitizer
report), outlives its bound, or shows in a success what the server never
sent in that place (a value of the relay's marker bytes).

  tds_fuzz.py --client build-asan/.../tds_fuzz_client --cases 600 [--seed 1]

The peer of scripts/lib/servers.sh must be running (QDB_MSSQL_* set).
"""

import argparse
import collections
import json
import os
import random
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

DIR = os.environ["QDB_MSSQL_DIR"]
PEER = (os.environ["QDB_MSSQL_HOST"], int(os.environ["QDB_MSSQL_PORT"]))
USER = "fuzz_user"
# The server's messages of a session, in order: the log-in goes through TLS
# (the driver announces ENCRYPT_OFF), and db-lib sets the text size itself.
STAGES = ["prelogin", "TLS handshake", "TLS handshake end", "login", "text size", "session settings", "ping",
          "databases", "query", "databases again"]

SCRIPT = {"rules": [
    {"match": "sys.databases", "respond": [{"result": {
        "columns": [{"name": "name", "type": "nvarchar(128)"}],
        "rows": [["db"], ["other"]]}}]},
    {"match": "^SELECT \\* FROM t$", "respond": [{"result": {
        "columns": [{"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar(20)"},
                    {"name": "price", "type": "decimal(10,2)"}, {"name": "at", "type": "datetime2(3)"},
                    {"name": "doc", "type": "nvarchar(max)"}, {"name": "bin", "type": "varbinary(max)"},
                    {"name": "v", "type": "varchar(10)"}, {"name": "f", "type": "float"}],
        "rows": [[1, "one", "12.50", "2024-01-02 03:04:05.678", "x" * 40, "0x0102", "abc", 0.5],
                 [2, None, None, None, None, None, None, None]]}}]}]}


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            raise EOFError()
        data += more
    return data


def server_messages(sock):
    """The server's messages, each a list of whole packets (header included)."""
    while True:
        packets = []
        while True:
            head = read_exact(sock, 8)
            length = struct.unpack(">H", head[2:4])[0]
            packets.append(head + read_exact(sock, max(length, 8) - 8))
            if head[1] & 1:
                break
        yield packets


def huge_length(payload, rnd):
    """Overwrites 2, 4 or 8 bytes at a random place with a large count."""
    width = rnd.choice([2, 4, 8])
    if len(payload) <= 8 + width:
        return payload
    at = rnd.randrange(8, len(payload) - width)
    value = rnd.choice([(1 << (8 * width - 1)) - 16, (1 << (8 * width)) - 2, 1 << (8 * width - 8), 0x7FFF])
    value &= (1 << (8 * width)) - 1
    return payload[:at] + value.to_bytes(width, "little") + payload[at + width:]


MUTATIONS = ["flip", "zero", "ff", "0x80", "huge length", "cut", "twice", "header length", "no last bit",
             "insert"]


def mutate(packets, kind, rnd):
    """The bytes to send in place of the message, and whether to close after them."""
    whole = b"".join(packets)
    if kind == "twice":
        return whole + whole, False
    if kind == "cut":
        return whole[:rnd.randrange(1, len(whole))], True
    if kind == "header length":
        n = rnd.randrange(len(packets))
        p = bytearray(packets[n])
        struct.pack_into(">H", p, 2, rnd.choice([0, 7, 9, len(p) + 1, 0xFFFF, len(p) - 1]))
        packets = packets[:n] + [bytes(p)] + packets[n + 1:]
        return b"".join(packets), False
    if kind == "no last bit":
        p = bytearray(packets[-1])
        p[1] &= ~1
        return b"".join(packets[:-1]) + bytes(p), False
    if kind == "insert":
        n = rnd.randrange(len(packets))
        p = bytearray(packets[n])
        at = rnd.randrange(8, len(p) + 1)
        p[at:at] = bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 9)))
        struct.pack_into(">H", p, 2, min(len(p), 0xFFFF))  # the packet's own length stays right
        return b"".join(packets[:n] + [bytes(p)] + packets[n + 1:]), False
    data = bytearray(whole)
    if len(data) <= 8:
        return bytes(data), False
    at = rnd.randrange(8, len(data))
    if kind == "flip":
        data[at] ^= 1 << rnd.randrange(8)
    elif kind == "zero":
        data[at] = 0
    elif kind == "ff":
        data[at] = 0xFF
    elif kind == "0x80":
        data[at] = 0x80
    elif kind == "huge length":
        data = bytearray(huge_length(bytes(data), rnd))
    return bytes(data), False


class Relay:
    """Listens once per case; mutates message `target` of the first session."""

    def __init__(self, target, kind, seed):
        self.target, self.kind, self.rnd = target, kind, random.Random(seed)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.sessions = 0
        self.mutated = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            first = self.sessions == 0
            self.sessions += 1
            server = socket.create_connection(PEER)
            threading.Thread(target=self.pump, args=(client, server), daemon=True).start()
            threading.Thread(target=self.down, args=(server, client, first), daemon=True).start()

    @staticmethod
    def pump(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def down(self, server, client, first):
        try:
            for n, packets in enumerate(server_messages(server)):
                if first and n == self.target:
                    data, close = mutate(packets, self.kind, self.rnd)
                    self.mutated = True
                    client.sendall(data)
                    if close:
                        client.shutdown(socket.SHUT_RDWR)
                        return
                    # A server that lies and then stops: the client must end
                    # its wait once the socket closes.
                    threading.Timer(2.0, lambda: self.close(client)).start()
                else:
                    client.sendall(b"".join(packets))
        except (EOFError, OSError):
            self.close(client)

    @staticmethod
    def close(s):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def stop(self):
        self.listener.close()


def run_case(args, n):
    rnd = random.Random(args.seed * 1_000_003 + n)
    target = rnd.randrange(len(STAGES))
    kind = rnd.choice(MUTATIONS)
    relay = Relay(target, kind, rnd.random())
    started = time.monotonic()
    try:
        out = subprocess.run([args.client, "127.0.0.1", str(relay.port), USER], capture_output=True,
                             text=True, timeout=args.timeout, errors="replace")
        took = time.monotonic() - started
        verdict = judge(out.returncode, out.stdout, out.stderr)
    except subprocess.TimeoutExpired as e:
        took = time.monotonic() - started
        out = None
        verdict = "hang"
        stdout = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
    relay.stop()
    text = out.stdout if out else stdout
    return {"case": n, "stage": STAGES[target], "mutation": kind, "mutated": relay.mutated,
            "verdict": verdict, "seconds": round(took, 2), "stdout": text,
            "stderr": (out.stderr[-3000:] if out else "")}


BASELINE = {}


def judge(rc, stdout, stderr):
    if "ERROR: AddressSanitizer" in stderr or "runtime error:" in stderr or "LeakSanitizer" in stderr:
        return "sanitizer"
    if rc != 0:
        return "died %d" % rc
    lines = dict(line.split(": ", 1) for line in stdout.splitlines() if ": " in line)
    # The peer always sends two database names and two rows: a success with
    # another count is another call's answer, or rows lost. A changed byte
    # inside a value is the server's to send ("changed success").
    changed = False
    for key in ("databases", "databases_again"):
        got = lines.get(key, "")
        if got.startswith("ok "):
            if got.count(",") != 1 or got == "ok ":
                return "wrong success (%s: %s)" % (key, got[:80])
            changed |= got != "ok db,other"
    got = lines.get("query", "")
    if got.startswith("ok "):
        if got.count("],[") != 1:
            return "wrong success (query: %s)" % got[:80]
        changed |= got != BASELINE.get("query")
    return "changed success" if changed else "ok"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    parser.add_argument("--cases", type=int, default=300)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--timeout", type=float, default=25)
    parser.add_argument("--out", default="tds_fuzz_results.jsonl")
    args = parser.parse_args()
    with open(os.path.join(DIR, "scripts", USER + ".json"), "w") as f:
        json.dump(SCRIPT, f)
    base = subprocess.run([args.client, PEER[0], str(PEER[1]), USER], capture_output=True, text=True,
                          timeout=60)
    for line in base.stdout.splitlines():
        key, _, value = line.partition(": ")
        BASELINE[key] = value
    print("baseline:", base.stdout.strip().replace("\n", " | ")[:400])
    counts = collections.Counter()
    by_stage = collections.Counter()
    bad = []
    with ThreadPoolExecutor(args.jobs) as pool, open(args.out, "w") as out:
        for r in pool.map(lambda n: run_case(args, n), range(args.cases)):
            out.write(json.dumps(r) + "\n")
            counts[r["verdict"].split(" (")[0]] += 1
            by_stage[(r["stage"], r["mutation"])] += 1
            if r["verdict"] not in ("ok", "changed success"):
                bad.append(r)
    print("cases:", args.cases)
    print("verdicts:", dict(counts))
    stages = collections.Counter()
    for (stage, _), c in by_stage.items():
        stages[stage] += c
    print("by stage:", dict(stages))
    for r in bad[:40]:
        print("%s  case %d  %s / %s  %.1fs\n  %s" % (r["verdict"], r["case"], r["stage"], r["mutation"],
                                                   r["seconds"], r["stdout"].strip().replace("\n", " | ")[:300]))
    return 0


if __name__ == "__main__":
    sys.exit(main())

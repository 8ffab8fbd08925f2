#!/usr/bin/python3
"""A scripted TDS peer: enough of a SQL Server for the driver's tests.

It answers PRELOGIN (with TLS through the certificate it is given), LOGIN7,
SQL batches and RPC calls with token streams that a script per log-in user
describes, and writes what it receives to a log per user. Tests run in
parallel processes, so each uses a user name of its own:

  <dir>/scripts/<user>.json   read anew at every request
  <dir>/logs/<user>.jsonl     one JSON object a line, appended

A script:
  {"password": "...",            refuse other passwords (optional)
   "refuse": "message",          refuse every log-in with this message
   "generation": 0,              raise it to close this user's idle sessions
   "stall_read_ms": n,           leave each request unread this long first
                                 (logged as "stalled" as its first bytes arrive)
   "reset_read_after": n,        read n bytes of a request longer than a packet,
                                 then reset the connection (logged as "read_reset")
   "databases": ["db", ...],     what USE accepts (default: any)
   "rules": [{"match": "regex", "kind": "batch|rpc", "times": n,
              "respond": [item, ...]}]}
An item: {"result": {"columns": [{"name": "a", "type": "int"}], "rows": [[1]],
                     "drop_after": n}},
         {"count": n}, {"error": {"number": 208, "message": "..."}},
         {"info": "text"}, {"delay_ms": n} (an attention meanwhile ends the request), {"drop": true}, {"silent": true},
         {"bench": {"rows": n}}.
Replies no correct server sends, for the tests of what the client must not
believe: a cell given as {"raw": "hex"} is sent as those bytes in place of
the value (a lying length, a PLP total past the data); {"tokens": "hex"}
adds those bytes to the token stream; {"twice": true} sends the whole reply
a second time behind the first (under TLS in a record of its own);
{"trailer": [item, ...]} puts a whole reply of those items behind the final
DONE, in the same packet ({"trailer": [...], "open": true}: without the
reply's end, so that the next reply completes it); a result's "final": true leaves the MORE bit out
of its DONE, so that the rest of the reply follows an end;
{"trickle": {"every_ms": n, "for_ms": n, "columns": [...]}} sends COLMETADATA
of those columns (if given), then one INFO token a packet every n ms, never
a full second without bytes, then goes on with the items. The script's "login" member changes the
log-in's answer: {"loginack_token": n} sends LOGINACK under another token
byte, {"close_after_ms": n} closes the socket that long after the answer,
{"twice": true} sends it twice, {"delay_ms": n} sends it that late.
Unmatched statements get the built-in answers (USE, SET, SELECT 1, the
transaction words, CREATE TABLE) or an error naming the statement.

A session keeps what a plain batch sets, as SQL Server does: SET NOCOUNT
(no counts in DONE tokens), SET ROWCOUNT n (results and counts cut to n),
SET IMPLICIT_TRANSACTIONS (a write opens a transaction), #temporary tables
(an unknown one is error 208) and an open transaction, until the session
ends or a request comes with the reset-connection status bit. What an RPC
sets ends with the call. A write (INSERT, UPDATE, DELETE, MERGE) is logged
as "committed" when it ends outside a transaction or at COMMIT, and as
"rolled_back" at ROLLBACK, a reset or the end of the session.

Listeners (each --listen NAME=MODE): MODE is how the server answers the
client's ENCRYPTION byte: "tls" (a server with a certificate), "forced"
(force encryption), "plain" (no certificate) or "silent" (accepts TCP and
never answers). The chosen ports are written to --ports as NAME=PORT lines.
"""

import argparse
import datetime
import decimal
import json
import os
import re
import select
import socket
import ssl
import struct
import threading
import time
import uuid

ENCRYPT_OFF, ENCRYPT_ON, ENCRYPT_NOT_SUP, ENCRYPT_REQ = 0, 1, 2, 3
PKT_BATCH, PKT_RPC, PKT_REPLY, PKT_ATTENTION, PKT_LOGIN7, PKT_PRELOGIN = 1, 3, 4, 6, 16, 18
COLLATION = bytes([0x09, 0x04, 0xD0, 0x00, 0x34])  # Latin1_General_CI_AS
PROC_NAMES = {10: "sp_executesql", 11: "sp_prepare", 12: "sp_execute", 13: "sp_prepexec"}

DIR = "."
LOCK = threading.Lock()
SESSION_IDS = iter(range(1, 1 << 30))
BENCH_CACHE = {}


# ---------------------------------------------------------------- logging

def log(user, entry):
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", user or "_anonymous")
    with LOCK, open(os.path.join(DIR, "logs", name + ".jsonl"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def load_script(user):
    name = re.sub(r"[^A-Za-z0-9_.-]", "_", user or "_anonymous")
    try:
        with open(os.path.join(DIR, "scripts", name + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


# ---------------------------------------------------------------- framing

class Closed(Exception):
    pass


class Wire:
    """TDS packets over a socket, through TLS when it is switched on."""

    def __init__(self, sock):
        self.sock = sock
        self.tls = None  # ssl.SSLObject once the handshake is done
        self.incoming = self.outgoing = None
        self.buffer = b""
        self.packet_size = 4096
        self.first_status = 0  # of the last message read

    def _recv_raw(self, n):
        data = self.sock.recv(n)
        if not data:
            raise Closed()
        return data

    def _fill(self, n):
        while len(self.buffer) < n:
            if self.tls:
                try:
                    self.buffer += self.tls.read(65536)
                    continue
                except ssl.SSLWantReadError:
                    pass
                self.incoming.write(self._recv_raw(65536))
            else:
                self.buffer += self._recv_raw(65536)

    def readable(self, timeout):
        if self.buffer or (self.tls and self.tls.pending()):
            return True
        r, _, _ = select.select([self.sock], [], [], timeout)
        return bool(r)

    def read_packet(self):
        self._fill(8)
        ptype, status, length = self.buffer[0], self.buffer[1], struct.unpack(">H", self.buffer[2:4])[0]
        self._fill(length)
        payload = self.buffer[8:length]
        self.buffer = self.buffer[length:]
        return ptype, status, payload

    def read_message(self):
        ptype, status, first = self.read_packet()
        self.first_status = status
        payload = bytearray(first)  # grows in place: large requests read in linear time
        while not status & 1:
            _, status, more = self.read_packet()
            payload += more
        return ptype, bytes(payload)

    def send_raw(self, data, twice=False):
        """`twice`: the copy follows at once, in a TLS record of its own."""
        out = b""
        for _ in range(2 if twice else 1):
            if self.tls:
                self.tls.write(data)
                out += self.outgoing.read()
            else:
                out += data
        self.sock.sendall(out)

    def packets(self, ptype, payload):
        out = bytearray()
        size = self.packet_size - 8
        chunks = [payload[i:i + size] for i in range(0, len(payload), size)] or [b""]
        for n, chunk in enumerate(chunks):
            last = n == len(chunks) - 1
            out += struct.pack(">BBHHBB", ptype, 1 if last else 0, len(chunk) + 8, 0, (n + 1) & 0xFF, 0)
            out += chunk
        return bytes(out)

    def send_message(self, ptype, payload):
        self.send_raw(self.packets(ptype, payload))

    def handshake(self, context):
        """TLS records travel inside PRELOGIN packets until the handshake ends."""
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                obj.do_handshake()
                break
            except ssl.SSLWantReadError:
                pending = self.outgoing.read()
                if pending:
                    self.sock.sendall(self.packets(PKT_PRELOGIN, pending))
                _, _, payload = self.read_packet()
                self.incoming.write(payload)
        pending = self.outgoing.read()
        if pending:
            self.sock.sendall(self.packets(PKT_PRELOGIN, pending))
        self.tls = obj

    def drop_tls(self):
        self.tls = None


# ---------------------------------------------------------------- encoding

def b_varchar(text):
    data = text.encode("utf-16-le")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def token_done(token, status=0, count=None, curcmd=0xC1):
    if count is not None:
        status |= 0x10
    return struct.pack("<BHHQ", token, status, curcmd, count or 0)


def token_message(token, number, message, cls=16, state=1, server="qdbpeer", proc="", line=1):
    body = struct.pack("<iBB", number, state, cls) + us_varchar(message) + b_varchar(server) + \
        b_varchar(proc) + struct.pack("<i", line)
    return bytes([token]) + struct.pack("<H", len(body)) + body


def token_envchange(kind, new, old=""):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return b"\xe3" + struct.pack("<H", len(body)) + body


def parse_type(spec):
    m = re.fullmatch(r"\s*([a-z0-9_]+)\s*(?:\(\s*([a-z0-9]+)\s*(?:,\s*(\d+))?\s*\))?\s*", spec.lower())
    name, a, b = m.group(1), m.group(2), m.group(3)
    return name, a, b


class Column:
    def __init__(self, spec):
        self.name = spec["name"]
        self.nullable = spec.get("nullable", True)
        t, a, b = parse_type(spec["type"])
        self.kind = t
        self.arg = a
        self.scale = int(b) if b is not None else None
        self.max = a == "max"

    # TYPE_INFO of COLMETADATA
    def type_info(self):
        t = self.kind
        fixed = {"int4": 0x38, "int8": 0x7F, "bit1": 0x32, "float8": 0x3E}
        if t in fixed:
            return bytes([fixed[t]])
        if t in ("tinyint", "smallint", "int", "bigint"):
            return bytes([0x26, {"tinyint": 1, "smallint": 2, "int": 4, "bigint": 8}[t]])
        if t == "bit":
            return bytes([0x68, 1])
        if t in ("float", "real"):
            return bytes([0x6D, 8 if t == "float" else 4])
        if t in ("money", "smallmoney"):
            return bytes([0x6E, 8 if t == "money" else 4])
        if t in ("datetime", "smalldatetime"):
            return bytes([0x6F, 8 if t == "datetime" else 4])
        if t in ("decimal", "numeric"):
            p = int(self.arg or 18)
            return bytes([0x6A if t == "decimal" else 0x6C, decimal_size(p), p, self.scale or 0])
        if t == "date":
            return bytes([0x28])
        if t in ("time", "datetime2", "datetimeoffset"):
            return bytes([{"time": 0x29, "datetime2": 0x2A, "datetimeoffset": 0x2B}[t], self.time_scale()])
        if t == "uniqueidentifier":
            return bytes([0x24, 16])
        if t in ("varchar", "char", "nvarchar", "nchar", "varbinary", "binary"):
            code = {"varchar": 0xA7, "char": 0xAF, "nvarchar": 0xE7, "nchar": 0xEF,
                    "varbinary": 0xA5, "binary": 0xAD}[t]
            if self.max:
                size = 0xFFFF
            else:
                size = int(self.arg or 1) * (2 if t in ("nvarchar", "nchar") else 1)
            out = bytes([code]) + struct.pack("<H", size)
            return out + (COLLATION if "char" in t else b"")
        if t == "xml":
            return bytes([0xF1, 0])
        if t in ("text", "ntext", "image"):
            code = {"text": 0x23, "ntext": 0x63, "image": 0x22}[t]
            out = bytes([code]) + struct.pack("<i", 0x7FFFFFFF)
            if t != "image":
                out += COLLATION
            return out + bytes([1]) + us_varchar("t")
        raise ValueError("peer: unknown column type " + t)

    def time_scale(self):
        return 7 if self.arg is None else int(self.arg)

    def metadata(self):
        flags = 0x01 if self.nullable else 0
        return struct.pack("<IH", 0, flags) + self.type_info() + b_varchar(self.name)

    def value(self, v):
        if isinstance(v, dict) and "raw" in v:
            return bytes.fromhex(v["raw"])
        t = self.kind
        if t in ("int4", "int8", "bit1", "float8"):
            return {"int4": struct.pack("<i", v), "int8": struct.pack("<q", v),
                    "bit1": bytes([1 if v else 0]), "float8": struct.pack("<d", v)}[t]
        if t in ("varchar", "char", "nvarchar", "nchar", "varbinary", "binary", "xml"):
            if v is None:
                return b"\xff" * 8 if (self.max or t == "xml") else b"\xff\xff"
            if t in ("varbinary", "binary"):
                data = bytes.fromhex(v[2:] if v.startswith("0x") else v)
            elif t in ("varchar", "char"):
                data = v.encode("cp1252")
            else:
                data = v.encode("utf-16-le")
            if self.max or t == "xml":
                out = struct.pack("<Q", len(data))
                for i in range(0, len(data), 8000):
                    chunk = data[i:i + 8000]
                    out += struct.pack("<I", len(chunk)) + chunk
                return out + b"\0\0\0\0"
            return struct.pack("<H", len(data)) + data
        if t in ("text", "ntext", "image"):
            if v is None:
                return b"\0"
            data = bytes.fromhex(v[2:]) if t == "image" else v.encode("utf-16-le" if t == "ntext" else "cp1252")
            return bytes([16]) + b"\x11" * 16 + b"\0" * 8 + struct.pack("<i", len(data)) + data
        if v is None:
            return b"\0"
        data = self.fixed_bytes(v)
        return bytes([len(data)]) + data

    def fixed_bytes(self, v):
        t = self.kind
        if t in ("tinyint", "smallint", "int", "bigint"):
            return struct.pack({"tinyint": "<B", "smallint": "<h", "int": "<i", "bigint": "<q"}[t], v)
        if t == "bit":
            return bytes([1 if v else 0])
        if t == "float":
            return struct.pack("<d", v)
        if t == "real":
            return struct.pack("<f", v)
        if t in ("money", "smallmoney"):
            units = int((decimal.Decimal(str(v)) * 10000).to_integral_value())
            if t == "smallmoney":
                return struct.pack("<i", units)
            return struct.pack("<iI", units >> 32, units & 0xFFFFFFFF)
        if t in ("decimal", "numeric"):
            d = decimal.Decimal(str(v))
            units = int((abs(d) * (10 ** (self.scale or 0))).to_integral_value())
            size = decimal_size(int(self.arg or 18)) - 1
            return bytes([0 if d < 0 else 1]) + units.to_bytes(size, "little")
        if t == "uniqueidentifier":
            return uuid.UUID(v).bytes_le
        if t == "datetime":
            if isinstance(v, dict):
                return struct.pack("<iI", v["days"], v["ticks"])
            days, ns, _ = parse_moment(v)
            return struct.pack("<iI", days - DAYS_TO_1900, ns * 300 // 1_000_000_000)
        if t == "smalldatetime":
            days, ns, _ = parse_moment(v)
            return struct.pack("<HH", days - DAYS_TO_1900, ns // 60_000_000_000)
        if t == "date":
            days, _, _ = parse_moment(v)
            return days.to_bytes(3, "little")
        scale = self.time_scale()
        tlen = 3 if scale <= 2 else 4 if scale <= 4 else 5
        if isinstance(v, dict):  # raw wire values: {"days", "units", "offset"}
            days, units, offset = v.get("days", 0), v["units"], v.get("offset", 0)
        else:
            days, ns, offset = parse_moment(v)
            if t == "datetimeoffset":  # the wire holds UTC
                total = days * 86400 * 10**9 + ns - (offset or 0) * 60 * 10**9
                days, ns = divmod(total, 86400 * 10**9)
            units = ns // 10 ** (9 - scale)
        out = units.to_bytes(tlen, "little")
        if t == "time":
            return out
        out += days.to_bytes(3, "little")
        if t == "datetimeoffset":
            out += struct.pack("<h", offset or 0)
        return out


DAYS_TO_1900 = 693595


def decimal_size(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


def parse_moment(text):
    """'YYYY-MM-DD[ HH:MM:SS[.fffffffff]][+HH:MM]' or 'HH:MM:SS...' -> days since 0001-01-01, ns, offset."""
    m = re.fullmatch(r"(?:(\d{4})-(\d\d)-(\d\d))?[ T]?(?:(\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?)?([+-]\d\d:\d\d)?", text)
    days = 0
    if m.group(1):
        days = datetime.date(int(m.group(1)), int(m.group(2)), int(m.group(3))).toordinal() - 1
    ns = 0
    if m.group(4):
        ns = ((int(m.group(4)) * 60 + int(m.group(5))) * 60 + int(m.group(6))) * 10**9
        if m.group(7):
            ns += int(m.group(7).ljust(9, "0"))
    offset = None
    if m.group(8):
        sign = -1 if m.group(8)[0] == "-" else 1
        offset = sign * (int(m.group(8)[1:3]) * 60 + int(m.group(8)[4:6]))
    return days, ns, offset


def result_tokens(result, limit=None):
    columns = [Column(c) for c in result["columns"]]
    out = bytearray(b"\x81" + struct.pack("<H", len(columns)))
    for c in columns:
        out += c.metadata()
    rows = result.get("rows", [])
    if limit is not None:
        rows = rows[:limit]
    for row in rows:
        out += b"\xd1"
        for c, v in zip(columns, row):
            out += c.value(v)
    return bytes(out), len(rows)


def bench_stream(rows):
    """COLMETADATA and `rows` rows of 8 columns, built once per count."""
    if rows in BENCH_CACHE:
        return BENCH_CACHE[rows]
    spec = {"columns": [
        {"name": "id", "type": "bigint"}, {"name": "n", "type": "int"},
        {"name": "name", "type": "nvarchar(100)"}, {"name": "price", "type": "decimal(12,2)"},
        {"name": "at", "type": "datetime"}, {"name": "doc", "type": "nvarchar(200)"},
        {"name": "flag", "type": "bit"}, {"name": "ratio", "type": "float"}],
        "rows": []}
    block = 1000
    for g in range(1, block + 1):
        spec["rows"].append([g, g % 1000, "name %d" % g, "%d.%02d" % (g % 100000 // 100, g % 100),
                             "2024-01-01 00:%02d:%02d.%03d" % (g // 60 % 60, g % 60, g % 1000 // 10 * 10),
                             '{"k":%d,"s":"v%d"}' % (g, g % 7), g % 2 == 0, g / 7.0])
    head_and_block, _ = result_tokens(spec)
    columns = [Column(c) for c in spec["columns"]]
    head = b"\x81" + struct.pack("<H", len(columns)) + b"".join(c.metadata() for c in columns)
    body = head_and_block[len(head):]
    whole = rows // block
    out = head + body * whole
    rest = rows - whole * block
    if rest:
        spec["rows"] = spec["rows"][:rest]
        out += result_tokens(spec)[0][len(head):]
    BENCH_CACHE[rows] = out
    return out


# ---------------------------------------------------------------- decoding

def read_b_varchar(data, at):
    n = data[at]
    return data[at + 1:at + 1 + 2 * n].decode("utf-16-le"), at + 1 + 2 * n


def read_plp(data, at):
    total = struct.unpack_from("<Q", data, at)[0]
    at += 8
    if total == 0xFFFFFFFFFFFFFFFF:
        return None, at
    out = b""
    while True:
        n = struct.unpack_from("<I", data, at)[0]
        at += 4
        if n == 0:
            return out, at
        out += data[at:at + n]
        at += n


TYPE_NAMES = {0x26: "intn", 0x68: "bitn", 0x6D: "fltn", 0x6E: "moneyn", 0x6F: "datetimn",
              0x7F: "int8", 0x38: "int4", 0x34: "int2", 0x30: "int1", 0x32: "bit", 0x3E: "flt8",
              0x3B: "flt4", 0xE7: "nvarchar", 0xEF: "nchar", 0xA7: "varchar", 0xAF: "char",
              0xA5: "varbinary", 0xAD: "binary", 0x63: "ntext", 0x23: "text", 0x22: "image",
              0x6A: "decimaln", 0x6C: "numericn", 0x24: "guid", 0x28: "daten", 0x29: "timen",
              0x2A: "datetime2n", 0x2B: "datetimeoffsetn", 0x1F: "null"}


def read_param(data, at):
    """One RPC parameter: name, status, TYPE_INFO and value."""
    name, at = read_b_varchar(data, at)
    status = data[at]
    at += 1
    code = data[at]
    at += 1
    entry = {"name": name, "status": status, "type": TYPE_NAMES.get(code, hex(code))}
    fixed = {0x7F: "<q", 0x38: "<i", 0x34: "<h", 0x30: "<B", 0x3E: "<d", 0x3B: "<f"}
    if code in fixed:
        size = struct.calcsize(fixed[code])
        entry["value"] = struct.unpack_from(fixed[code], data, at)[0]
        return entry, at + size
    if code == 0x32:
        entry["value"] = data[at] != 0
        return entry, at + 1
    if code == 0x1F:
        entry["value"] = None
        return entry, at
    if code in (0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24):
        entry["size"] = data[at]
        n = data[at + 1]
        raw = data[at + 2:at + 2 + n]
        at += 2 + n
        if n == 0:
            entry["value"] = None
        elif code == 0x26:
            entry["value"] = int.from_bytes(raw, "little", signed=n > 1)
        elif code == 0x68:
            entry["value"] = raw[0] != 0
        elif code == 0x6D:
            entry["value"] = struct.unpack("<d" if n == 8 else "<f", raw)[0]
        else:
            entry["value"] = raw.hex()
        return entry, at
    if code in (0x6A, 0x6C):
        entry["size"], entry["precision"], entry["scale"] = data[at], data[at + 1], data[at + 2]
        n = data[at + 3]
        raw = data[at + 4:at + 4 + n]
        at += 4 + n
        entry["value"] = None if n == 0 else (1 if raw[0] else -1) * int.from_bytes(raw[1:], "little")
        return entry, at
    if code in (0xE7, 0xEF, 0xA7, 0xAF, 0xA5, 0xAD):
        maxlen = struct.unpack_from("<H", data, at)[0]
        at += 2
        entry["max_length"] = "max" if maxlen == 0xFFFF else maxlen
        if code not in (0xA5, 0xAD):
            at += 5
        if maxlen == 0xFFFF:
            raw, at = read_plp(data, at)
        else:
            n = struct.unpack_from("<H", data, at)[0]
            at += 2
            raw = None if n == 0xFFFF else data[at:at + n]
            if raw is not None:
                at += n
        entry["value"] = decode_text(code, raw)
        return entry, at
    if code in (0x63, 0x23, 0x22):
        entry["max_length"] = struct.unpack_from("<i", data, at)[0]
        at += 4
        if code != 0x22:
            at += 5
        n = struct.unpack_from("<i", data, at)[0]
        at += 4
        raw = None if n == -1 else data[at:at + n]
        at += max(n, 0)
        entry["value"] = decode_text({0x63: 0xE7, 0x23: 0xA7, 0x22: 0xA5}[code], raw)
        return entry, at
    if code in (0x28, 0x29, 0x2A, 0x2B):
        if code != 0x28:
            entry["scale"] = data[at]
            at += 1
        n = data[at]
        entry["value"] = data[at + 1:at + 1 + n].hex() if n else None
        return entry, at + 1 + n
    raise ValueError("peer: cannot read parameter type 0x%02x" % code)


def decode_text(code, raw):
    if raw is None:
        return None
    if code in (0xE7, 0xEF):
        return raw.decode("utf-16-le")
    if code in (0xA7, 0xAF):
        return raw.decode("cp1252")
    return "0x" + raw.hex()


def skip_all_headers(data):
    total = struct.unpack_from("<I", data, 0)[0]
    return total if 4 <= total <= len(data) else 0


def parse_rpc(data):
    at = skip_all_headers(data)
    n = struct.unpack_from("<H", data, at)[0]
    if n == 0xFFFF:
        proc = PROC_NAMES.get(struct.unpack_from("<H", data, at + 2)[0], "proc id %d" % n)
        at += 4
    else:
        proc = data[at + 2:at + 2 + 2 * n].decode("utf-16-le")
        at += 2 + 2 * n
    at += 2  # option flags
    params = []
    while at < len(data):
        if data[at] in (0x80, 0xFF):  # batch separators
            break
        entry, at = read_param(data, at)
        params.append(entry)
    return proc, params


def parse_login7(data):
    fields = {}
    tds_version = struct.unpack_from("<I", data, 4)[0]
    packet_size = struct.unpack_from("<I", data, 8)[0]
    flags1, flags2, type_flags, flags3 = data[24], data[25], data[26], data[27]
    names = ["hostname", "username", "password", "appname", "servername", "extension",
             "library", "language", "database"]
    for i, name in enumerate(names):
        off, length = struct.unpack_from("<HH", data, 36 + 4 * i)
        raw = data[off:off + 2 * length]
        if name == "password":
            raw = bytes((((b ^ 0xA5) << 4) & 0xF0) | (((b ^ 0xA5) >> 4) & 0x0F) for b in raw)
        if name != "extension":
            fields[name] = raw.decode("utf-16-le", "replace")
    fields.update(tds_version="%08x" % tds_version, packet_size=packet_size, option_flags1=flags1,
                  option_flags2=flags2, type_flags=type_flags, option_flags3=flags3)
    return fields


# ---------------------------------------------------------------- a session

def fresh_state():
    return {"nocount": False, "implicit": False, "rowcount": 0, "temp": set()}


def apply_settings(state, sql):
    """The SET statements of a request, in their order."""
    for m in re.finditer(r"(?i)\bSET\s+(NOCOUNT|IMPLICIT_TRANSACTIONS|ROWCOUNT)\s+(ON|OFF|\d+)", sql):
        option, value = m.group(1).upper(), m.group(2).upper()
        if option == "ROWCOUNT":
            state["rowcount"] = int(value) if value.isdigit() else 0
        else:
            state["nocount" if option == "NOCOUNT" else "implicit"] = value == "ON"


def created_temp(sql):
    return {t.lower() for t in re.findall(r"(?i)\b(?:CREATE\s+TABLE|INTO)\s+\[?(#\w+)", sql)}


class Session:
    def __init__(self, sock, mode, context):
        self.wire = Wire(sock)
        self.mode = mode
        self.context = context
        self.id = next(SESSION_IDS)
        self.user = None
        self.database = "master"
        self.trancount = 0
        self.home = "master"
        self.state = fresh_state()
        self.pending_writes = []  # of the open transaction
        self.pending_log = []
        self.used = {}  # rule index -> times used
        self.generation = 0

    def note(self, entry):
        entry = dict(entry, session=self.id)
        if self.user is None:
            self.pending_log.append(entry)
        else:
            log(self.user, entry)

    def run(self):
        try:
            if self.mode == "silent":
                while self.wire._recv_raw(4096):
                    pass
            self.prelogin()
            self.login()
            self.serve()
        except (Closed, ConnectionError, ssl.SSLError, OSError) as e:
            self.end_transaction(False)
            self.note({"event": "closed", "why": type(e).__name__})
        finally:
            if self.user is None and self.pending_log:
                for entry in self.pending_log:
                    log(None, entry)
            try:
                self.wire.sock.close()
            except OSError:
                pass

    def prelogin(self):
        ptype, payload = self.wire.read_message()
        client = ENCRYPT_NOT_SUP
        at = 0
        while payload[at] != 0xFF:
            token, off, length = struct.unpack_from(">BHH", payload, at)
            if token == 1 and length:
                client = payload[off]
            at += 5
        if self.mode == "forced":
            answer = ENCRYPT_REQ
        elif self.mode == "plain":
            answer = ENCRYPT_NOT_SUP
        else:
            answer = {ENCRYPT_OFF: ENCRYPT_OFF, ENCRYPT_ON: ENCRYPT_ON,
                      ENCRYPT_NOT_SUP: ENCRYPT_NOT_SUP, ENCRYPT_REQ: ENCRYPT_ON}[client]
        self.client_encryption = client
        self.note({"event": "prelogin", "client_encryption": client, "server_encryption": answer})
        options = [(0, bytes([16, 0, 0x10, 0x39, 0, 0])), (1, bytes([answer])), (2, b"\0"), (4, b"\0")]
        head = bytearray()
        body = bytearray()
        base = 5 * len(options) + 1
        for token, value in options:
            head += struct.pack(">BHH", token, base + len(body), len(value))
            body += value
        self.wire.send_message(PKT_REPLY, bytes(head) + b"\xff" + bytes(body))
        if answer == ENCRYPT_NOT_SUP and client in (ENCRYPT_ON, ENCRYPT_REQ):
            raise Closed()  # the client gives up
        if answer == ENCRYPT_REQ and client == ENCRYPT_NOT_SUP:
            raise Closed()
        self.encryption = "none"
        if client != ENCRYPT_NOT_SUP and answer != ENCRYPT_NOT_SUP:
            self.wire.handshake(self.context)
            both_off = client == ENCRYPT_OFF and answer == ENCRYPT_OFF
            self.encryption = "login" if both_off else "full"

    def login(self):
        ptype, payload = self.wire.read_message()
        if ptype != PKT_LOGIN7:
            raise Closed()
        login_tls = self.wire.tls is not None
        if self.encryption == "login":
            self.wire.drop_tls()
        fields = parse_login7(payload)
        self.user = fields["username"]
        for entry in self.pending_log:
            log(self.user, entry)
        self.pending_log = []
        script = load_script(self.user)
        self.generation = script.get("generation", 0)
        self.note(dict(fields, event="login", login_tls=login_tls, encryption=self.encryption))
        refuse = script.get("refuse")
        if refuse is None and "password" in script and script["password"] != fields["password"]:
            refuse = "Login failed for user '%s'." % self.user
        if refuse is not None:
            self.wire.send_message(PKT_REPLY, token_message(0xAA, 18456, refuse, cls=14) +
                                   token_done(0xFD, 0x02))
            raise Closed()
        if fields["database"]:
            self.database = fields["database"]
        self.home = self.database
        ack = struct.pack("<B", 1) + bytes([0x74, 0, 0, 4]) + b_varchar("qdb TDS peer") + bytes([16, 0, 0, 1])
        out = token_envchange(1, self.database, "master")
        out += token_message(0xAB, 5701, "Changed database context to '%s'." % self.database, cls=0)
        out += b"\xe3" + struct.pack("<H", 8) + bytes([7, 5]) + COLLATION + b"\0"
        out += token_envchange(2, "us_english")
        altered = script.get("login", {})
        if "delay_ms" in altered:
            time.sleep(altered["delay_ms"] / 1000.0)
        out += bytes([altered.get("loginack_token", 0xAD)]) + struct.pack("<H", len(ack)) + ack
        out += token_envchange(4, "4096", "4096")
        out += token_done(0xFD)
        self.wire.send_raw(self.wire.packets(PKT_REPLY, out), altered.get("twice", False))
        if "close_after_ms" in altered:
            time.sleep(altered["close_after_ms"] / 1000.0)
            self.note({"event": "login_closed"})
            self.wire.sock.shutdown(socket.SHUT_RDWR)
            raise Closed()

    def serve(self):
        while True:
            if not self.wire.readable(0.1):
                script = load_script(self.user)
                if script.get("generation", 0) != self.generation:
                    self.note({"event": "killed"})
                    raise Closed()
                continue
            # A server busy elsewhere: the request waits unread a while.
            stall = load_script(self.user).get("stall_read_ms")
            if stall:
                self.note({"event": "stalled"})
                time.sleep(stall / 1000.0)
            reset_after = load_script(self.user).get("reset_read_after")
            if reset_after:
                self.reset_mid_read(reset_after)
            ptype, payload = self.wire.read_message()
            if ptype == PKT_ATTENTION:
                self.note({"event": "attention"})
                self.wire.send_message(PKT_REPLY, token_done(0xFD, 0x20))
                continue
            reset = b""
            if ptype in (PKT_BATCH, PKT_RPC) and self.wire.first_status & 0x08:
                reset = self.reset_connection()
            if ptype == PKT_BATCH:
                sql = payload[skip_all_headers(payload):].decode("utf-16-le")
                self.note({"event": "batch", "sql": sql, "database": self.database})
                self.answer("batch", sql, [], reset)
            elif ptype == PKT_RPC:
                proc, params = parse_rpc(payload)
                sql = params[0]["value"] if params and isinstance(params[0].get("value"), str) else ""
                self.note({"event": "rpc", "proc": proc, "params": params, "database": self.database})
                # What an sp_executesql call sets, and its temporary tables, end with it.
                kept = dict(self.state, temp=set(self.state["temp"]))
                try:
                    self.answer("rpc", sql, params, reset)
                finally:
                    self.state = kept
            else:
                self.note({"event": "packet", "type": ptype})

    def reset_mid_read(self, n):
        """A server that goes away as it reads: an RST, the rest unread."""
        self.wire._fill(8)
        if self.wire.buffer[1] & 1:
            return  # one packet: read whole
        self.wire._fill(n)
        self.note({"event": "read_reset", "bytes": len(self.wire.buffer)})
        self.wire.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        raise Closed()

    def reset_connection(self):
        """The reset-connection bit: the session as it was after the log-in."""
        self.end_transaction(False)
        self.state = fresh_state()
        self.note({"event": "reset"})
        out = b""
        if self.database != self.home:
            out += token_envchange(1, self.home, self.database)
            self.database = self.home
        return out + b"\xe3" + struct.pack("<H", 3) + bytes([18, 0, 0])

    def end_transaction(self, commit):
        for sql in self.pending_writes:
            self.note({"event": "committed" if commit else "rolled_back", "sql": sql})
        self.pending_writes = []
        self.trancount = 0

    def answer(self, kind, sql, params, head=b""):
        script = load_script(self.user)
        apply_settings(self.state, sql)
        missing = [t for t in re.findall(r"(?<![\w@$#])#\w+", sql)
                   if t.lower() not in self.state["temp"] and t.lower() not in created_temp(sql)]
        self.state["temp"] |= created_temp(sql)
        write = re.search(r"(?i)\b(INSERT|UPDATE|DELETE|MERGE)\b", sql) is not None
        if write and self.state["implicit"] and self.trancount == 0:
            self.trancount = 1
        if missing:
            items = [{"error": {"number": 208, "message": "Invalid object name '%s'." % missing[0]}}]
            return self.respond(kind, items, script, head)
        rules = script.get("rules", [])
        for n, rule in enumerate(rules):
            if rule.get("kind", kind) != kind or not re.search(rule.get("match", ""), sql, re.S):
                continue
            if "times" in rule and self.used.get(n, 0) >= rule["times"]:
                continue
            self.used[n] = self.used.get(n, 0) + 1
            return self.respond(kind, rule.get("respond", []), script, head, sql if write else None)
        return self.respond(kind, self.builtin(sql, script), script, head, sql if write else None)

    def builtin(self, sql, script):
        text = sql.strip()
        m = re.fullmatch(r"(?is)use\s+\[((?:[^\]]|\]\])+)\]\s*;?", text)
        if m:
            name = m.group(1).replace("]]", "]")
            known = script.get("databases")
            if known is not None and name not in known:
                return [{"error": {"number": 911, "message":
                                   "Database '%s' does not exist. Make sure that the name is entered correctly." % name}}]
            return [{"use": name}]
        upper = text.upper()
        if upper.startswith("SET ") or upper.startswith("CREATE TABLE"):
            return [{"done": True}]
        if upper == "SELECT 1":
            return [{"result": {"columns": [{"name": "", "type": "int"}], "rows": [[1]]}}]
        if upper.startswith("BEGIN TRAN"):
            return [{"begin": True}]
        if upper.startswith("COMMIT") or upper.startswith("ROLLBACK") or "ROLLBACK" in upper:
            return [{"end_tran": True, "sql": "ROLLBACK" if "ROLLBACK" in upper else "COMMIT"}]
        if upper == "SELECT @@TRANCOUNT":
            return [{"result": {"columns": [{"name": "", "type": "int"}], "rows": [[self.trancount]]}}]
        return [{"error": {"number": 2812, "message": "peer has no answer for: " + sql}}]

    def respond(self, kind, items, script, head=b"", write=None):
        inner = 0xFF if kind == "rpc" else 0xFD
        more = 0x01
        out = bytearray(head)
        failed = False
        twice = False
        trailer = None
        trailer_open = False
        rowcount = self.state["rowcount"]

        def counted(n):
            if self.state["nocount"]:
                return None
            return min(n, rowcount) if rowcount else n
        for item in items:
            if "delay_ms" in item:
                if out:
                    self.wire.send_raw(self.wire.packets(PKT_REPLY, bytes(out)))  # not the last packet
                    out = bytearray()
                if self.attention_within(item["delay_ms"] / 1000.0):
                    # SQL Server ends the request and acknowledges the attention.
                    self.note({"event": "attention"})
                    self.wire.send_message(PKT_REPLY, token_done(0xFD, 0x20))
                    return
            if "trickle" in item:
                t = item["trickle"]
                if "columns" in t:
                    out += result_tokens({"columns": t["columns"]})[0]
                if out:
                    self.wire.send_raw(self.wire.packets(PKT_REPLY, bytes(out)))
                    out = bytearray()
                deadline = time.monotonic() + t.get("for_ms", 60000) / 1000.0
                while time.monotonic() < deadline:
                    time.sleep(t.get("every_ms", 500) / 1000.0)
                    info = token_message(0xAB, 0, "still working", cls=0)
                    self.wire.send_raw(struct.pack(">BBHHBB", PKT_REPLY, 0, len(info) + 8, 0, 1, 0) + info)
                self.note({"event": "trickle_done"})
                # What was sent so far belongs to an earlier COLMETADATA's result.
            if item.get("silent"):
                while True:
                    time.sleep(1)
            if item.get("drop"):
                self.wire.sock.shutdown(socket.SHUT_RDWR)
                raise Closed()
            if "result" in item:
                res = item["result"]
                drop = res.get("drop_after")
                limit = drop if drop is not None else (rowcount or None)
                tokens, count = result_tokens(res, limit)
                out += tokens
                if drop is not None:
                    self.wire.send_raw(self.partial(bytes(out)))
                    self.wire.sock.shutdown(socket.SHUT_RDWR)
                    raise Closed()
                out += token_done(inner, 0 if res.get("final") else more, counted(count), curcmd=0xC1)
            if "bench" in item:
                rows = item["bench"]["rows"]
                out += bench_stream(rows) + token_done(inner, more, rows)
            if "count" in item:
                out += token_done(inner, more, counted(item["count"]), curcmd=0xC3)
            if "info" in item:
                out += token_message(0xAB, 0, item["info"], cls=0)
            if "error" in item:
                e = item["error"]
                out += token_message(0xAA, e.get("number", 50000), e["message"], cls=e.get("class", 16),
                                     state=e.get("state", 1), proc=e.get("proc", ""), line=e.get("line", 1))
                out += token_done(inner, more | 0x02)
                failed = True
            if "use" in item:
                old, self.database = self.database, item["use"]
                out += token_envchange(1, self.database, old)
                out += token_message(0xAB, 5701, "Changed database context to '%s'." % self.database, cls=0)
                out += token_done(inner, more)
            if item.get("begin"):
                self.trancount += 1
                out += token_done(inner, more)
            if item.get("end_tran"):
                self.end_transaction("COMMIT" in item.get("sql", "").upper())
                out += token_done(inner, more)
            if item.get("done"):
                out += token_done(inner, more)
            if "tokens" in item:
                out += bytes.fromhex(item["tokens"])
            if item.get("twice"):
                twice = True
            if "trailer" in item:
                trailer = item["trailer"]
                trailer_open = item.get("open", False)
        if write is not None and not failed:
            if self.trancount:
                self.pending_writes.append(write)
            else:
                self.note({"event": "committed", "sql": write})
        if kind == "rpc":
            out += b"\x79" + struct.pack("<i", 1 if failed else 0)
            out += token_done(0xFE, 0x02 if failed else 0)
        else:
            out += token_done(0xFD, 0x02 if failed else 0)
        if trailer is not None:
            out += self.trailer_tokens(kind, trailer, trailer_open)
        reply = self.wire.packets(PKT_REPLY, bytes(out))
        self.wire.send_raw(reply, twice)

    def trailer_tokens(self, kind, items, open_end=False):
        """A whole reply of result and count items, as bytes (`open_end`: without its end)."""
        inner = 0xFF if kind == "rpc" else 0xFD
        out = bytearray()
        for item in items:
            if "result" in item:
                tokens, count = result_tokens(item["result"])
                out += tokens + token_done(inner, 0x01, count)
            if "count" in item:
                out += token_done(inner, 0x01, item["count"], curcmd=0xC3)
        if open_end:
            return bytes(out)
        if kind == "rpc":
            out += b"\x79" + struct.pack("<i", 0) + token_done(0xFE, 0)
        else:
            out += token_done(0xFD, 0)
        return bytes(out)

    def attention_within(self, seconds):
        """Waits out a delay; true when the client sends an attention meanwhile."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self.wire.readable(left):
                return False
            ptype, _ = self.wire.read_message()
            if ptype == PKT_ATTENTION:
                return True
            self.note({"event": "packet", "type": ptype})

    def partial(self, tokens):
        """Packets of a reply whose end never comes: no packet is marked last."""
        out = bytearray()
        size = self.wire.packet_size - 8
        for n, at in enumerate(range(0, len(tokens), size)):
            chunk = tokens[at:at + size]
            out += struct.pack(">BBHHBB", PKT_REPLY, 0, len(chunk) + 8, 0, (n + 1) & 0xFF, 0) + chunk
        return bytes(out)


# ---------------------------------------------------------------- main

def serve_listener(sock, mode, context):
    while True:
        conn, _ = sock.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=Session(conn, mode, context).run, daemon=True).start()


def main():
    global DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--listen", action="append", default=[])
    parser.add_argument("--ports", required=True)
    args = parser.parse_args()
    DIR = args.dir
    os.makedirs(os.path.join(DIR, "scripts"), exist_ok=True)
    os.makedirs(os.path.join(DIR, "logs"), exist_ok=True)
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        # TDS 7.x servers speak TLS 1.2 inside PRELOGIN packets.
        context.minimum_version = context.maximum_version = ssl.TLSVersion.TLSv1_2
        context.load_cert_chain(args.cert, args.key)
    lines = []
    for spec in args.listen:
        name, mode = spec.split("=")
        sock = socket.socket()
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        lines.append("%s=%d" % (name, sock.getsockname()[1]))
        threading.Thread(target=serve_listener, args=(sock, mode, context), daemon=True).start()
    with open(args.ports + ".next", "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(args.ports + ".next", args.ports)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()

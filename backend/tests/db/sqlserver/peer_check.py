#!/usr/bin/python3
"""Checks the TDS peer itself against two clients that owe it nothing:
Debian's python3-tds (pytds) decodes every column type the driver's tests
script, and FreeTDS's tsql logs in over TLS. Run by ctest with the peer of
scripts/test (QDB_MSSQL_*)."""

import datetime
import decimal
import json
import os
import subprocess
import sys
import tempfile
import uuid

import pytds

if not os.environ.get("QDB_MSSQL_DIR"):
    print("QDB_MSSQL_DIR is not set (scripts/test sets it)")
    sys.exit(77)
DIR = os.environ["QDB_MSSQL_DIR"]
HOST = os.environ["QDB_MSSQL_HOST"]
failures = []


def script(user, rules, **extra):
    with open(os.path.join(DIR, "scripts", user + ".json"), "w") as f:
        json.dump(dict(extra, rules=rules), f)


def entries(user):
    with open(os.path.join(DIR, "logs", user + ".jsonl")) as f:
        return [json.loads(line) for line in f]


def check(what, got, want):
    if got != want:
        failures.append("%s: got %r, want %r" % (what, got, want))


COLUMNS = [
    ("i", "int", 7, 7),
    ("b", "bigint", -9000000000, -9000000000),
    ("t", "tinyint", 255, 255),
    ("bit", "bit", True, True),
    ("f", "float", 2.5, 2.5),
    ("r", "real", 0.5, 0.5),
    ("m", "money", "12.3456", decimal.Decimal("12.3456")),
    ("sm", "smallmoney", "-1.5", decimal.Decimal("-1.5")),
    ("d", "decimal(10,2)", "-123.45", decimal.Decimal("-123.45")),
    ("dt", "datetime", "2024-02-29 13:14:15.500", datetime.datetime(2024, 2, 29, 13, 14, 15, 500000)),
    ("sdt", "smalldatetime", "2024-02-29 13:14:00", datetime.datetime(2024, 2, 29, 13, 14)),
    ("da", "date", "0001-01-01", datetime.date(1, 1, 1)),
    ("ti", "time(7)", "23:59:59.1234567", datetime.time(23, 59, 59, 123456)),
    ("d2", "datetime2(3)", "2024-01-02 03:04:05.678", datetime.datetime(2024, 1, 2, 3, 4, 5, 678000)),
    ("dto", "datetimeoffset(7)", "2024-01-02 12:00:00+02:00", None),
    ("g", "uniqueidentifier", "6f9619ff-8b86-d011-b42d-00c04fc964ff",
     uuid.UUID("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
    ("nv", "nvarchar(20)", "h\u00e9llo \u4e16", "h\u00e9llo \u4e16"),
    ("nmax", "nvarchar(max)", "x" * 9000, "x" * 9000),
    ("v", "varchar(10)", "caf\u00e9", "caf\u00e9"),
    ("c", "char(3)", "abc", "abc"),
    ("vb", "varbinary(4)", "0x00ff10", b"\x00\xff\x10"),
    ("x", "xml", "<a>1</a>", "<a>1</a>"),
    ("nt", "ntext", "long \u00e9", "long \u00e9"),
    ("n", "int", None, None),
]


def types_through_pytds():
    user = "peercheck_types"
    cols = [{"name": n, "type": t} for n, t, _, _ in COLUMNS]
    row = [v for _, _, v, _ in COLUMNS]
    script(user, [{"match": "^SELECT everything$", "respond": [{"result": {"columns": cols, "rows": [row]}}]}])
    conn = pytds.connect(HOST, port=int(os.environ["QDB_MSSQL_PLAIN_PORT"]), user=user, password="pw",
                         database="shop", autocommit=True)
    cur = conn.cursor()
    cur.execute("SELECT everything")
    got = cur.fetchone()
    for (name, _, _, want), value in zip(COLUMNS, got):
        if name == "dto":
            check(name, value.isoformat(), "2024-01-02T12:00:00+02:00")
        else:
            check(name, value, want)
    cur.execute("SELECT 1")
    check("select 1", cur.fetchone()[0], 1)
    conn.close()
    login = [e for e in entries(user) if e["event"] == "login"][0]
    check("login database", login["database"], "shop")
    check("login password", login["password"], "pw")


def parameters_through_pytds():
    user = "peercheck_params"
    script(user, [{"match": "UPDATE", "respond": [{"count": 3}]}])
    conn = pytds.connect(HOST, port=int(os.environ["QDB_MSSQL_PLAIN_PORT"]), user=user, password="pw",
                         autocommit=True)
    cur = conn.cursor()
    cur.execute("UPDATE t SET a = %s WHERE b = %s", (5, "x"))
    check("rowcount", cur.rowcount, 3)
    conn.close()
    rpc = [e for e in entries(user) if e["event"] == "rpc"][0]
    check("proc", rpc["proc"], "sp_executesql")
    values = [p["value"] for p in rpc["params"]]
    check("statement", values[0], "UPDATE t SET a = @P1 WHERE b = @P2")
    check("values", values[2:], [5, "x"])


def refused_login():
    user = "peercheck_refused"
    script(user, [], refuse="Login failed for user 'peercheck_refused'.")
    try:
        pytds.connect(HOST, port=int(os.environ["QDB_MSSQL_PLAIN_PORT"]), user=user, password="pw")
        failures.append("refused login: connected")
    except pytds.tds_base.Error as e:
        check("refusal", "Login failed for user 'peercheck_refused'." in str(e), True)


def tsql_over_tls():
    user = "peercheck_tsql"
    script(user, [])
    with tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False) as conf:
        conf.write("[peer]\n\thost = %s\n\tport = %s\n\ttds version = 7.4\n\tencryption = require\n"
                   % (HOST, os.environ["QDB_MSSQL_PORT"]))
    env = dict(os.environ, FREETDSCONF=conf.name)
    out = subprocess.run(["tsql", "-S", "peer", "-U", user, "-P", "pw"], input="SELECT 1\ngo\nexit\n",
                         env=env, capture_output=True, text=True, timeout=30)
    os.unlink(conf.name)
    check("tsql answer", "(1 row affected)" in out.stdout, True)
    login = [e for e in entries(user) if e["event"] == "login"][0]
    check("tsql encryption", (login["login_tls"], login["encryption"]), (True, "full"))


for test in (types_through_pytds, parameters_through_pytds, refused_login, tsql_over_tls):
    try:
        test()
    except Exception as e:  # one broken check must not hide the others
        failures.append("%s: %r" % (test.__name__, e))

for f in failures:
    print("FAIL", f)
print("peer check: %d failure(s)" % len(failures))
sys.exit(1 if failures else 0)

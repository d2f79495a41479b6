#!/usr/bin/env python3
"""Sends random and hostile requests to every route of a running tamsel-server, for a while.

Usage:
  route_fuzz.py --server PATH [--database URL] [--seconds N] [--seed N] [--workers N]
  route_fuzz.py --url http://127.0.0.1:PORT [--server-log FILE] [--pid PID] [...]

With --server the program starts the service itself on a free loopback port, a fresh data
folder, `--trusted-proxy 127.0.0.1` (so that each request can come from its own address through
X-Forwarded-For and the rate limits do not turn every request into a 429) and its standard error
in a log file; at the end it stops it with SIGTERM. With --url it fuzzes a service already
running (its log and process, when given, are watched the same way; start it with
`--trusted-proxy 127.0.0.1` and its standard error appended to the log, `2>>FILE`, or most of the
requests end at the rate limits).

By hand, the sanitizer build for five minutes on each database:
  cmake --preset asan && cmake --build build/asan -j2 --target tamsel-server
  scripts/route_fuzz.py --server build/asan/server/tamsel-server --seconds 300 --seed 31
  sh tests/server/support/pg_cluster.sh start /tmp/fuzz-pg
  scripts/route_fuzz.py --server build/asan/server/tamsel-server --seconds 300 --seed 32 \
      --database "$(cat /tmp/fuzz-pg/url)"

Every route of the service's route table (read from server/server_routes.cpp) gets requests
that are broken in every way an internet client can break them: random bytes, JSON nested 10 to
300,000 levels, each known field with a value of the wrong type, huge texts, bad UTF-8, percent
escapes in paths and queries, odd methods and versions, missing, wrong and repeated
Content-Length, chunked bodies with odd chunk lines, Expect: 100-continue, pipelined requests.
A share of the work is well-formed flows (a kiosk's sync, a relay session from open to end, an
owner's sign-up, sign-in, pairing, vouchers, settings and pages, a kiosk's voucher redemption)
so that the deeper code sees hostile values too.

The run fails (exit status 1) when /health stops answering 200, an answer is a 5xx other than
503, the service's process dies, its log has a sanitizer report (AddressSanitizer,
UndefinedBehaviorSanitizer's "runtime error:", LeakSanitizer) or an access log line with a 5xx
other than 503, or it does not stop cleanly on SIGTERM. Each worker draws from its own random
generator seeded from --seed and its number, so a run with one worker repeats its requests.
"""

import argparse
import base64
import collections
import hashlib
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROUTE_TABLE = os.path.join(SOURCE_DIR, "server", "server_routes.cpp")
SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"runtime error:", b"LeakSanitizer")
BASE32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
ANSWER_LIMIT_S = 60.0  # a busy sanitizer build answers slowly; a hang is far longer
HEALTH_EVERY_S = 2.0

# ---------------------------------------------------------------------------------------------
# Raw HTTP over loopback


class Answer:
    """One HTTP answer as read off the wire."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # [(lower-case name, value)]
        self.body = body

    def header(self, name):
        for key, value in self.headers:
            if key == name:
                return value
        return ""

    def cookies(self):
        found = {}
        for key, value in self.headers:
            if key == "set-cookie":
                pair = value.split(";", 1)[0]
                if "=" in pair:
                    name, _, val = pair.partition("=")
                    found[name.strip()] = val.strip()
        return found

    def text(self):
        return self.body.decode("utf-8", "replace")


def decode_chunked(buf, pos):
    """Returns (body, position after it) of a chunked body starting at `pos`, or None."""
    body = bytearray()
    while True:
        eol = buf.find(b"\r\n", pos)
        if eol < 0:
            return None
        size_text = buf[pos:eol].split(b";", 1)[0].strip()
        try:
            size = int(size_text, 16)
        except ValueError:
            return None
        pos = eol + 2
        if size == 0:
            end = buf.find(b"\r\n\r\n", pos - 2)
            return bytes(body), (len(buf) if end < 0 else end + 4)
        body += buf[pos : pos + size]
        pos += size + 2


def parse_answers(buf, methods):
    """Returns the answers in `buf`, the n-th read as the answer to a request of methods[n]."""
    answers = []
    pos = 0
    while pos < len(buf):
        end = buf.find(b"\r\n\r\n", pos)
        if end < 0:
            break
        lines = buf[pos:end].split(b"\r\n")
        m = re.match(rb"HTTP/\d\.\d (\d{3})", lines[0])
        if not m:
            break
        status = int(m.group(1))
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            headers.append((name.strip().lower().decode("latin-1"), value.strip().decode("latin-1")))
        pos = end + 4
        if 100 <= status < 200:
            continue
        answer = Answer(status, headers, b"")
        method = methods[len(answers)] if len(answers) < len(methods) else "GET"
        if method == "HEAD" or status in (204, 304):
            pass
        elif "chunked" in answer.header("transfer-encoding").lower():
            decoded = decode_chunked(buf, pos)
            if decoded is None:
                answer.body = buf[pos:]
                pos = len(buf)
            else:
                answer.body, pos = decoded
        elif answer.header("content-length").isdigit():
            n = int(answer.header("content-length"))
            answer.body = buf[pos : pos + n]
            pos += n
        else:
            answer.body = buf[pos:]
            pos = len(buf)
        answers.append(answer)
    return answers


def read_until_closed(sock, deadline):
    """Reads until the peer closes or `deadline`; returns (bytes, timed out)."""
    buf = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return bytes(buf), True
        sock.settimeout(left)
        try:
            got = sock.recv(65536)
        except socket.timeout:
            return bytes(buf), True
        except OSError:
            return bytes(buf), False
        if not got:
            return bytes(buf), False
        buf += got


def exchange(port, data, methods, hold_body=None, limit_s=ANSWER_LIMIT_S):
    """Sends `data` on a new connection, closes the sending side and reads the answers.

    With `hold_body` (Expect: 100-continue) the body is sent only after the interim answer, or
    not at all when a final answer comes first. Returns (answers, timed out)."""
    deadline = time.monotonic() + limit_s
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=limit_s)
    except OSError:
        return [], False
    with sock:
        early = b""
        try:
            sock.sendall(data)
            if hold_body is not None:
                sock.settimeout(5)
                try:
                    early = sock.recv(65536)
                except socket.timeout:
                    early = b""
                if not early.startswith(b"HTTP/1.1 4") and not early.startswith(b"HTTP/1.1 5"):
                    sock.sendall(hold_body)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the service may close early (413, 400): its answer may still be there
        rest, timed_out = read_until_closed(sock, deadline)
    return parse_answers(early + rest, methods), timed_out


def build_request(method, target, headers, body=b"", version="HTTP/1.1", framing="length"):
    """Returns the bytes of one request; `framing` is "length", "none" or a ready framing."""
    head = [f"{method} {target} {version}".encode("latin-1", "replace")]
    for name, value in headers:
        head.append(name.encode("latin-1", "replace") + b": " + as_bytes(value))
    if framing == "length":
        head.append(b"Content-Length: " + str(len(body)).encode())
    return b"\r\n".join(head) + b"\r\n\r\n" + body


def as_bytes(value):
    return value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")


# ---------------------------------------------------------------------------------------------
# Hostile values


def log_uniform(rng, low, high):
    return int(round(math.exp(rng.uniform(math.log(low), math.log(high)))))


def deep_json(rng, depth, closed=True):
    """Returns JSON (bytes) nested `depth` levels: arrays, objects or both."""
    shape = rng.choice(["array", "object", "mixed"])
    if shape == "array":
        opening, closing = b"[" * depth, b"]" * depth
    elif shape == "object":
        opening, closing = b'{"a":' * depth, b"}" * depth
    else:
        opening = b'[{"a":' * (depth // 2) + b"[" * (depth % 2)
        closing = b"]" * (depth % 2) + b"}]" * (depth // 2)
    inner = rng.choice([b"1", b'"x"', b"null", b"[]", b"{}", b""])
    if shape == "object" and inner == b"":
        inner = b"1"
    return opening + inner + (closing if closed else closing[: rng.randrange(len(closing) + 1)])


BAD_UTF8 = [b"\xff", b"\xfe\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc3",
            b"\xe2\x82", b"\x80", b"\xf8\x88\x80\x80\x80"]
HOSTILE_TEXTS = [
    "<meta http-equiv=refresh content=0;url=//example.com>", "\"><script>alert(1)</script>",
    "' OR 1=1 --", "%s%n%x", "\u202e\u0000\u2028", "\U0001F600" * 50, "a\r\nSet-Cookie: x=1",
    "../../etc/passwd", "=cmd|' /C calc'!A0", "\\", "\t \n", "",
]


def json_string(text):
    return json.dumps(text).encode()


def wrong_value(rng):
    """Returns a JSON value (bytes) of a random type and size: what a field must survive."""
    pick = rng.randrange(34)
    fixed = [b'"x"', b'""', b'"1"', b'"-1"', b"0", b"-1", b"1.5", b"-0.0", b"1e308", b"-1e308",
             b"1e999", b"-1e999", b"123456789012345678901234567890", b"18446744073709551615",
             b"18446744073709551616", b"9223372036854775807", b"-9223372036854775808",
             b"-9223372036854775809", b"1000000000000000", b"4.9e-324", b"true", b"false",
             b"null", b"[]", b"{}", b"[1,\"a\",null]", b'{"a":{"b":[]}}', b'"\\u0000"',
             b'"\\ud800"']
    if pick < len(fixed):
        return fixed[pick]
    if pick == 29:
        return b'"' + rng.choice(BAD_UTF8) + b'"'
    if pick == 30:
        return json_string(rng.choice(HOSTILE_TEXTS))
    if pick == 31:
        return json_string("a" * log_uniform(rng, 100, 300000))
    if pick == 32:
        return deep_json(rng, log_uniform(rng, 10, 2000))
    return str(rng.randint(-(2**70), 2**70)).encode()


def random_bytes(rng, most=4096):
    return rng.randbytes(rng.randrange(most))


def json_object(fields):
    """Returns the JSON object (bytes) of [(key, value bytes)], keeping repeated keys."""
    return b"{" + b",".join(json_string(k) + b":" + v for k, v in fields) + b"}"


def mutate_fields(rng, fields, share):
    """Gives each field a wrong value with probability `share`; sometimes drops or repeats."""
    out = []
    for key, value in fields:
        roll = rng.random()
        if roll < share:
            out.append((key, wrong_value(rng)))
        elif roll < share + 0.03:
            continue
        elif roll < share + 0.05:
            out.extend([(key, value), (key, wrong_value(rng))])
        else:
            out.append((key, value))
    return out


def hostile_json(rng, valid_fields, nested_spots):
    """Returns a hostile JSON body (bytes) for a route whose valid object is `valid_fields`.

    `nested_spots` are keys whose value may carry deep nesting (config, jobs, ...)."""
    mode = rng.randrange(12)
    if mode <= 3:
        return json_object(mutate_fields(rng, valid_fields, rng.choice([0.1, 0.3, 1.0])))
    if mode == 4:
        return deep_json(rng, log_uniform(rng, 10, 300000), closed=rng.random() < 0.8)
    if mode == 5 and nested_spots:
        depth = log_uniform(rng, 10, 300000)
        key = rng.choice(nested_spots)
        fields = [(k, v) for k, v in valid_fields if k != key]
        nested = deep_json(rng, depth)
        if key == "jobs" and rng.random() < 0.5:
            nested = b'[{"id":"j1","amountCents":' + deep_json(rng, depth) + b"}]"
        return json_object(fields + [(key, nested)])
    if mode == 6:
        return random_bytes(rng)
    if mode == 7:
        whole = json_object(valid_fields)
        return whole[: rng.randrange(len(whole) + 1)]
    if mode == 8:
        return rng.choice([b"[]", b"1", b'"x"', b"null", b"", b" ", b"{}", b"{}{}", b"{} x",
                           b"\xef\xbb\xbf{}", b"{\"a\":1,}", b"{'a':1}", b"[" * 65 + b"]" * 65,
                           b"[" * 64 + b"]" * 64, b"/*x*/{}"])
    if mode == 9:
        key = rng.choice([k for k, _ in valid_fields] or ["x"])
        return json_object([(key, b'"' + b"a" * log_uniform(rng, 1000, 2_500_000) + b'"')])
    if mode == 10:
        raw = bytearray(json_object(valid_fields))
        for _ in range(rng.randrange(1, 8)):
            at = rng.randrange(len(raw))
            raw[at : at + 1] = rng.choice(BAD_UTF8 + [b"\x00", b'"', b"\\", b"{", b"]"])
        return bytes(raw)
    return json_object([(rng.choice(["\u0000", "", "a" * 1000, "__proto__"]), wrong_value(rng))]
                       + valid_fields)


PERCENT_EDGES = ["%", "%0", "%zz", "%00", "%2F", "%2f", "%2e%2e", "%252e", "%c0%af", "%ff%fe",
                 "%ed%a0%80", "%e2%80%ae", "+", "%20", "%0d%0a", "%u0041", "..", ".", "//", ";",
                 "%3B", "%23", "%3F", "&", "=", "%"]


def hostile_text(rng):
    """Returns a percent-encoded form or query value that is hostile in some way."""
    pick = rng.randrange(7)
    if pick == 0:
        return "".join(rng.choice(PERCENT_EDGES) for _ in range(rng.randrange(1, 6)))
    if pick == 1:
        return urllib.parse.quote(rng.choice(HOSTILE_TEXTS), safe="")
    if pick == 2:
        return "a" * log_uniform(rng, 10, 100000)
    if pick == 3:
        return "".join(f"%{b:02x}" for b in rng.randbytes(rng.randrange(1, 40)))
    if pick == 4:
        return str(rng.choice([-1, 0, 2**31, 2**63, 2**64, 10**30, -(10**20)]))
    if pick == 5:
        return rng.choice(["1,5", "1.5", "R$ 10,00", "R$", "1e9", "-0", "0x10", " 12 ", "١٢"])
    return ""


def hostile_form(rng, fields):
    """Returns a hostile urlencoded body for the form `fields` ({name: valid value})."""
    if rng.random() < 0.1:
        return random_bytes(rng, 70000)
    pairs = []
    for name, value in fields.items():
        roll = rng.random()
        if name == "csrf" and roll < 0.8:
            pairs.append(f"csrf={urllib.parse.quote(value, safe='')}")  # past the form check
        elif roll < 0.4:
            pairs.append(f"{name}={hostile_text(rng)}")
        elif roll < 0.45:
            continue
        elif roll < 0.5:
            pairs.append(name)
        else:
            pairs.append(f"{name}={urllib.parse.quote(value, safe='')}")
    if rng.random() < 0.2:
        pairs.append(rng.choice(["&&&", "=", "==", "%=%", "a" * 70000 + "=1", "csrf=1&csrf=2"]))
    rng.shuffle(pairs)
    return "&".join(pairs).encode("latin-1", "replace")


def hostile_query(rng, names):
    if rng.random() < 0.3:
        return ""
    pairs = [f"{rng.choice(names)}={hostile_text(rng)}" for _ in range(rng.randrange(1, 4))]
    if rng.random() < 0.2:
        pairs.append(rng.choice(PERCENT_EDGES))
    return "?" + "&".join(pairs)


def hostile_segment(rng):
    pick = rng.randrange(5)
    if pick == 0:
        return "".join(rng.choice(PERCENT_EDGES) for _ in range(rng.randrange(1, 5)))
    if pick == 1:
        return "a" * log_uniform(rng, 1, 70000)
    if pick == 2:
        return "".join(f"%{b:02x}" for b in rng.randbytes(rng.randrange(1, 20)))
    if pick == 3:
        return rng.choice(["", ".", "..", "...", "%2e", "AAAA-AAAA", "aaaa-aaaa", "0" * 32])
    return urllib.parse.quote(rng.choice(HOSTILE_TEXTS), safe="/")


# ---------------------------------------------------------------------------------------------
# The service's data: codes, kiosks' reports


def store_code(rng):
    code = "".join(rng.choice(BASE32) for _ in range(8))
    return code[:4] + "-" + code[4:]


def sync_secret(rng):
    return "".join(rng.choice("abcdefghijklmnopqrstuvwxyz0123456789-_") for _ in range(32))


def pairing_code(secret):
    """The kiosk's pairing code for its sync secret, as the kiosk shows it."""
    inner = hashlib.sha256(secret.encode()).hexdigest()
    outer = hashlib.sha256(b"TPAIR" + inner.encode()).digest()
    code = base64.b32encode(outer[:5]).decode()[:6]
    return code[:3] + "-" + code[3:]


def random_client(rng):
    """An address the request says it comes from (X-Forwarded-For through the trusted proxy)."""
    if rng.random() < 0.1:
        return "2001:db8::" + format(rng.randrange(65536), "x")
    return f"10.{rng.randrange(256)}.{rng.randrange(256)}.{rng.randrange(1, 255)}"


def valid_job(rng, job_id=None):
    text = rng.choice(HOSTILE_TEXTS) if rng.random() < 0.2 else "card"
    return [("id", json_string(job_id or f"job-{rng.getrandbits(48):x}")),
            ("printedAt", json_string("2026-12-16T10:00:00Z")),
            ("items", str(rng.randrange(1, 5)).encode()),
            ("pages", str(rng.randrange(1, 50)).encode()),
            ("copies", str(rng.randrange(1, 5)).encode()),
            ("totalPages", str(rng.randrange(1, 250)).encode()),
            ("amountCents", str(rng.choice([0, 50, 1000, 10**9])).encode()),
            ("paidWithPix", rng.choice([b"true", b"false"])),
            ("pixPaymentId", rng.choice([b"null", b'"123"'])),
            ("paymentMethod", json_string(rng.choice(["pix", "card", "voucher", "gratis", text]))),
            ("paymentId", json_string(f"pay-{rng.getrandbits(32):x}")),
            ("success", rng.choice([b"true", b"false"]))]


def valid_config(rng):
    return [("kioskName", json_string(rng.choice(["Loja", "Quiosque 1"] + HOSTILE_TEXTS))),
            ("pricePerPageCents", str(rng.randrange(0, 500)).encode()),
            ("maxCopies", b"10"), ("maxItems", b"20"), ("idleTimeoutSeconds", b"60"),
            ("paymentTimeoutSeconds", b"180"), ("payerEmail", json_string("a@b.example")),
            ("wifiName", json_string("rede")), ("wifiPassword", json_string("senha123"))]


def sync_fields(rng, kiosk, jobs):
    return [("storeCode", json_string(kiosk["store"])), ("secret", json_string(kiosk["secret"])),
            ("platform", json_string(rng.choice(["linux", "windows"] + HOSTILE_TEXTS))),
            ("appVersion", json_string("1.0.0")),
            ("configVersion", str(kiosk.get("version", 0)).encode()),
            ("config", json_object(valid_config(rng))),
            ("jobs", b"[" + b",".join(json_object(j) for j in jobs) + b"]")]


def hostile_sync_fields(rng, kiosk):
    """A sync whose jobs and settings carry wrong types, field by field."""
    jobs = [mutate_fields(rng, valid_job(rng), 0.3) for _ in range(rng.randrange(1, 4))]
    fields = sync_fields(rng, kiosk, jobs)
    config = json_object(mutate_fields(rng, valid_config(rng), 0.5))
    return [(k, config if k == "config" else v) for k, v in fields]


def voucher_fields(rng, kiosk, code, action="redeem", ref=None):
    return [("action", json_string(action)), ("storeCode", json_string(kiosk["store"])),
            ("secret", json_string(kiosk["secret"])), ("code", json_string(code)),
            ("amountCents", str(rng.choice([1, 50, 100, 999])).encode()),
            ("ref", json_string(ref or f"ref-{rng.getrandbits(48):x}"))]


SETTINGS_FORM = {"kioskName": "Quiosque", "pricePerPageCents": "0,50", "maxCopies": "10",
                 "maxItems": "20", "idleTimeoutSeconds": "60", "paymentTimeoutSeconds": "180",
                 "payerEmail": "dono@loja.example", "wifiName": "rede", "wifiPassword": "segredo1"}
OWNER_QUERY_NAMES = ["quiosque", "de", "ate", "forma", "resultado", "pagina", "aviso", "criados",
                     "codigos"]


# ---------------------------------------------------------------------------------------------
# The run: what it has learnt, what it counts, what it found


class Run:
    """What the workers share: the service's port, known things, counts and findings."""

    def __init__(self, port, routes, deadline):
        self.port = port
        self.routes = routes
        self.deadline = deadline
        self.lock = threading.Lock()
        self.kiosks = []  # {"store", "secret", "shop", "jobs", "version"}
        self.sessions = []  # {"code", "secret"}
        self.owners = []  # {"email", "password", "cookie", "csrf", "shop"}
        self.vouchers = []  # (shop id, code)
        self.counts = collections.defaultdict(collections.Counter)
        self.flows = collections.Counter()
        self.findings = []
        self.stopping = threading.Event()

    def over(self):
        return self.stopping.is_set() or time.monotonic() >= self.deadline

    def found(self, text, fatal=True):
        """Records a finding; a fatal one (the service dead or deaf) ends the run at once."""
        with self.lock:
            if len(self.findings) < 100 and text not in self.findings:
                self.findings.append(text)
        if fatal:
            self.stopping.set()

    def pick(self, rng, name):
        with self.lock:
            items = getattr(self, name)
            return rng.choice(items) if items else None

    def remember(self, name, item, most=500):
        with self.lock:
            items = getattr(self, name)
            items.append(item)
            if len(items) > most:
                del items[0]

    def tally(self, route, answers, timed_out, what):
        """Counts the answers for `route` and records any 5xx other than 503 as a finding."""
        with self.lock:
            counter = self.counts[route]
            counter["requests"] += 1
            if not answers:
                counter["timeout" if timed_out else "closed"] += 1
            for a in answers:
                counter["503" if a.status == 503 else f"{a.status // 100}xx"] += 1
        for a in answers:
            if a.status >= 500 and a.status != 503:
                self.found(f"{route}: {a.status} for {what}: {a.body[:300]!r}", fatal=False)


def send(run, rng, route, method, target, headers=(), body=b"", what="", client=None,
         framing="length", version="HTTP/1.1", hold=False):
    """Sends one request from a random client address; returns its answer or None."""
    all_headers = [("Host", "127.0.0.1"), ("X-Forwarded-For", client or random_client(rng))]
    all_headers += list(headers)
    if hold:
        all_headers.append(("Expect", "100-continue"))
        data = build_request(method, target, all_headers, b"", version, "none")
        data = data[:-4] + f"\r\nContent-Length: {len(body)}\r\n\r\n".encode()
        answers, timed_out = exchange(run.port, data, [method], hold_body=body)
    else:
        data = build_request(method, target, all_headers, body, version, framing)
        answers, timed_out = exchange(run.port, data, [method])
    run.tally(route, answers, timed_out, what or f"{method} {target[:120]}")
    return answers[0] if answers else None


def send_json(run, rng, route, target, fields, what, headers=()):
    return send(run, rng, route, "POST", target, [("Content-Type", "application/json")]
                + list(headers), json_object(fields), what)


def answer_json(answer):
    if answer is None or answer.status != 200:
        return None
    try:
        return json.loads(answer.body)
    except ValueError:
        return None


# ---------------------------------------------------------------------------------------------
# Well-formed flows


def flow_kiosk_sync(run, rng):
    kiosk = run.pick(rng, "kiosks") if rng.random() < 0.6 else None
    new = kiosk is None
    if new:
        kiosk = {"store": store_code(rng), "secret": sync_secret(rng), "shop": None, "jobs": [],
                 "version": 0}
    jobs = [valid_job(rng) for _ in range(rng.randrange(0, 6))]
    hostile = rng.random() < 0.3
    fields = hostile_sync_fields(rng, kiosk) if hostile else sync_fields(rng, kiosk, jobs)
    reply = answer_json(send_json(run, rng, "/api/kiosk/sync", "/api/kiosk/sync", fields,
                                  "kiosk sync"))
    if reply is None:
        run.flows["sync refused"] += 1
        return
    run.flows["sync"] += 1
    kiosk["version"] = reply.get("configVersion", kiosk["version"])
    if not hostile:
        kiosk["jobs"] = (kiosk["jobs"] + [json.loads(dict(j)["id"]) for j in jobs])[-50:]
    if new:
        run.remember("kiosks", kiosk)


def flow_relay(run, rng):
    opened = answer_json(send_json(run, rng, "/api/relay/session", "/api/relay/session",
                                   [("kioskName", json_string(rng.choice(HOSTILE_TEXTS)))],
                                   "relay open"))
    if opened is None:
        run.flows["relay open refused"] += 1
        return
    code, secret = opened["code"], opened["secret"]
    run.remember("sessions", {"code": code, "secret": secret})
    phone = random_client(rng)
    page = send(run, rng, "/r/", "GET", f"/r/{code}", client=phone, what="phone page")
    for _ in range(rng.randrange(1, 4)):
        name, kind = rng.choice([("foto.jpg", "image/jpeg"), ("doc.pdf", "application/pdf"),
                                 ("foto", "image/jpeg"), ("x.png", "text/plain"),
                                 (rng.choice(HOSTILE_TEXTS) + ".pdf", "application/pdf")])
        body = (b"%PDF-1.4\n" if kind == "application/pdf" else b"\xff\xd8\xff") + random_bytes(rng)
        send(run, rng, "/r/", "POST", f"/r/{code}/upload?name={urllib.parse.quote(name)}",
             [("Content-Type", kind)], body, "phone upload", client=phone)
    auth = [("Authorization", f"Bearer {secret}")]
    base = f"/api/relay/session/{code}"
    listed = answer_json(send(run, rng, "/api/relay/session/", "GET", base + "/files", auth,
                              what="relay list"))
    files = listed.get("files", []) if listed else []
    for f in files:
        p = urllib.parse.quote(f.get("pathname", ""), safe="")
        send(run, rng, "/api/relay/session/", "GET", f"{base}/file?p={p}", auth, what="download")
        if rng.random() < 0.7:
            send(run, rng, "/api/relay/session/", "DELETE", f"{base}/file?p={p}", auth,
                 what="delete file")
    if rng.random() < 0.7:
        send(run, rng, "/api/relay/session/", "DELETE", base, auth, what="end session")
    run.flows["relay" if page is not None and page.status == 200 else "relay page refused"] += 1


def owner_page_csrf(answer):
    if answer is None:
        return ""
    m = re.search(r'name="csrf" value="([^"]*)"', answer.text())
    return m.group(1) if m else ""


def form_token(run, rng, path):
    """Returns (cookie, token) of the sign-in or sign-up page's form, or None."""
    page = send(run, rng, path, "GET", path, what=f"{path} page")
    if page is None or page.status != 200:
        return None
    token = page.cookies().get("tamsel_form", "")
    return token if token else None


def flow_sign_up(run, rng):
    token = form_token(run, rng, "/cadastro")
    if token is None:
        run.flows["sign-up page refused"] += 1
        return
    email = f"dono{rng.getrandbits(40):x}@loja.example"
    password = f"senha-{rng.getrandbits(32):x}"
    form = urllib.parse.urlencode({"csrf": token, "email": email, "senha": password,
                                   "loja": rng.choice(["Loja"] + HOSTILE_TEXTS)})
    made = send(run, rng, "/cadastro", "POST", "/cadastro",
                [("Cookie", f"tamsel_form={token}"),
                 ("Content-Type", "application/x-www-form-urlencoded")], form.encode(), "sign-up")
    session = made.cookies().get("tamsel_sessao", "") if made is not None else ""
    if not session:
        run.flows["sign-up refused"] += 1
        return
    owner = {"email": email, "password": password, "cookie": session}
    if not refresh_owner(run, rng, owner):
        run.flows["owner home refused"] += 1
        return
    run.remember("owners", owner, 100)
    run.flows["sign-up"] += 1


def refresh_owner(run, rng, owner):
    """Finds the owner's shop and form token from the dashboard's pages."""
    cookie = [("Cookie", f"tamsel_sessao={owner['cookie']}")]
    home = send(run, rng, "/", "GET", "/", cookie, what="owner home")
    location = home.header("location") if home is not None else ""
    m = re.match(r"/lojas/([^/?]+)$", location)
    if not m:
        return False
    owner["shop"] = m.group(1)
    owner["csrf"] = owner_page_csrf(send(run, rng, "/lojas/", "GET", location, cookie,
                                         what="shop page"))
    return bool(owner["csrf"])


def owner_post(run, rng, owner, route, path, fields, what):
    form = urllib.parse.urlencode(dict(fields, csrf=owner["csrf"])).encode()
    return send(run, rng, route, "POST", path,
                [("Cookie", f"tamsel_sessao={owner['cookie']}"),
                 ("Content-Type", "application/x-www-form-urlencoded")], form, what)


def owner_get(run, rng, owner, route, path, what):
    return send(run, rng, route, "GET", path, [("Cookie", f"tamsel_sessao={owner['cookie']}")],
                what=what)


def owned_kiosk(run, rng, owner):
    """A kiosk paired with the owner's shop when there is one, else any kiosk (or None)."""
    with run.lock:
        paired = [k for k in run.kiosks if k["shop"] == owner["shop"]]
    return rng.choice(paired) if paired and rng.random() < 0.9 else run.pick(rng, "kiosks")


def flow_owner(run, rng):
    owner = run.pick(rng, "owners")
    if owner is None or rng.random() < 0.1:
        flow_sign_up(run, rng)
        return
    shop = f"/lojas/{owner['shop']}"
    action = rng.randrange(11)
    if action == 0:
        kiosk = run.pick(rng, "kiosks")
        if kiosk is not None and kiosk["shop"] is None:
            done = owner_post(run, rng, owner, "/lojas/", shop + "/parear",
                              {"loja": kiosk["store"], "pareamento": pairing_code(kiosk["secret"])},
                              "pairing")
            if done is not None and done.status == 303:
                kiosk["shop"] = owner["shop"]
    elif action == 1:
        made = owner_post(run, rng, owner, "/lojas/", shop + "/vouchers",
                          {"valor": rng.choice(["10,00", "0,01", "R$ 5"]),
                           "quantidade": str(rng.randrange(1, 4))}, "create vouchers")
        location = made.header("location") if made is not None else ""
        codes = urllib.parse.parse_qs(urllib.parse.urlparse(location).query).get("criados", [""])
        for code in codes[0].split(","):
            if code:
                run.remember("vouchers", (owner["shop"], code))
                owner_get(run, rng, owner, "/lojas/", f"{shop}/vouchers/{code}", "voucher page")
        owner_get(run, rng, owner, "/lojas/", f"{shop}/vouchers/cartoes?codigos={codes[0]}",
                  "voucher cards")
    elif action == 2:
        q = urllib.parse.urlencode({"forma": rng.choice(["pix", "card", "voucher", "gratis", ""]),
                                    "resultado": rng.choice(["impresso", "falhou", "devolver"]),
                                    "de": "2026-01-01", "ate": "2027-01-01",
                                    "pagina": str(rng.randrange(1, 3))})
        owner_get(run, rng, owner, "/lojas/", f"{shop}/trabalhos?{q}", "jobs page")
        owner_get(run, rng, owner, "/lojas/", f"{shop}/trabalhos.csv?{q}", "jobs csv")
    elif action == 3:
        kiosk = owned_kiosk(run, rng, owner)
        if kiosk is not None and kiosk["jobs"]:
            owner_post(run, rng, owner, "/lojas/", shop + "/trabalhos/devolvido",
                       {"quiosque": kiosk["store"], "trabalho": rng.choice(kiosk["jobs"])},
                       "mark returned")
    elif action == 4:
        kiosk = owned_kiosk(run, rng, owner)
        if kiosk is not None:
            path = f"{shop}/quiosques/{kiosk['store']}"
            owner_get(run, rng, owner, "/lojas/", path, "settings page")
            fields = dict(SETTINGS_FORM, kioskName=rng.choice(HOSTILE_TEXTS))
            owner_post(run, rng, owner, "/lojas/", path, fields, "save settings")
    elif action == 5:
        voucher = run.pick(rng, "vouchers")
        if voucher is not None and voucher[0] == owner["shop"]:
            owner_post(run, rng, owner, "/lojas/", f"{shop}/vouchers/{voucher[1]}/desativar", {},
                       "disable voucher")
    elif action == 6:
        owner_get(run, rng, owner, "/conta", "/conta", "account page")
        fresh = f"senha-{rng.getrandbits(32):x}"
        changed = owner_post(run, rng, owner, "/conta", "/conta",
                             {"atual": owner["password"], "nova": fresh}, "change password")
        if changed is not None and changed.status == 303:
            owner["password"] = fresh
    elif action == 7:
        flow_sign_in(run, rng, owner)
    elif action == 8:
        owner_post(run, rng, owner, "/lojas", "/lojas", {"loja": rng.choice(HOSTILE_TEXTS)},
                   "add shop")
        owner_get(run, rng, owner, "/lojas", "/lojas", "shops page")
    else:
        owner_get(run, rng, owner, "/lojas/", shop, "kiosks page")
        owner_get(run, rng, owner, "/lojas/", shop + "/vouchers", "vouchers page")
    run.flows["owner"] += 1


def flow_sign_in(run, rng, owner):
    if rng.random() < 0.3:
        owner_post(run, rng, owner, "/sair", "/sair", {}, "sign-out")
    token = form_token(run, rng, "/entrar")
    if token is None:
        return
    form = urllib.parse.urlencode({"csrf": token, "email": owner["email"],
                                   "senha": owner["password"]}).encode()
    signed = send(run, rng, "/entrar", "POST", "/entrar",
                  [("Cookie", f"tamsel_form={token}"),
                   ("Content-Type", "application/x-www-form-urlencoded")], form, "sign-in")
    session = signed.cookies().get("tamsel_sessao", "") if signed is not None else ""
    if session:
        owner["cookie"] = session
        refresh_owner(run, rng, owner)
        run.flows["sign-in"] += 1


def flow_voucher(run, rng):
    voucher = run.pick(rng, "vouchers")
    kiosk = run.pick(rng, "kiosks")
    if voucher is None or kiosk is None:
        return
    with run.lock:
        paired = [k for k in run.kiosks if k["shop"] == voucher[0]]
    if paired:
        kiosk = rng.choice(paired)
    ref = f"ref-{rng.getrandbits(48):x}"
    actions = ["redeem", "refund"] if rng.random() < 0.5 else ["refund", "redeem"]
    for action in actions[: rng.randrange(1, 3)]:
        reply = send_json(run, rng, "/api/kiosk/voucher", "/api/kiosk/voucher",
                          voucher_fields(rng, kiosk, voucher[1], action, ref), f"voucher {action}")
        run.flows["voucher " + ("ok" if answer_json(reply) else "refused")] += 1


FLOWS = [flow_kiosk_sync, flow_kiosk_sync, flow_relay, flow_owner, flow_owner, flow_voucher]


# ---------------------------------------------------------------------------------------------
# Hostile requests, route by route


def owner_headers(run, rng):
    """A real owner's session cookie most of the time, so that hostile forms reach the pages."""
    owner = run.pick(rng, "owners")
    if owner is None or rng.random() < 0.2:
        return [("Cookie", rng.choice(["tamsel_sessao=x", "tamsel_sessao=", ";;;=", "a" * 9000]))], {}
    return [("Cookie", f"tamsel_sessao={owner['cookie']}; tamsel_form=t")], owner


def hostile_target_and_body(run, rng, route):
    """Returns (method, target, headers, body) aimed at `route` with hostile parts."""
    method = rng.choice(["GET", "POST", "POST", "HEAD", "DELETE", "PUT"])
    kiosk = run.pick(rng, "kiosks") or {"store": store_code(rng), "secret": sync_secret(rng),
                                          "jobs": []}
    if route == "/api/kiosk/sync":
        fields = sync_fields(rng, kiosk, [valid_job(rng) for _ in range(rng.randrange(3))])
        if rng.random() < 0.05:
            many = b"[" + b",".join([b'{"id":"j","amountCents":1}'] * 501) + b"]"
            fields = [(k, many if k == "jobs" else v) for k, v in fields]
        return "POST", route, [("Content-Type", "application/json")], hostile_json(
            rng, fields, ["config", "jobs"])
    if route == "/api/kiosk/voucher":
        voucher = run.pick(rng, "vouchers") or ("", "ABCD-EFGH")
        fields = voucher_fields(rng, kiosk, voucher[1], rng.choice(["redeem", "refund", "x"]))
        return "POST", route, [("Content-Type", "application/json")], hostile_json(
            rng, fields, ["code", "amountCents"])
    if route == "/api/relay/session":
        return "POST", route, [], hostile_json(rng, [("kioskName", b'"Loja"')], ["kioskName"])
    if route == "/api/relay/session/":
        session = run.pick(rng, "sessions") or {"code": "a" * 10, "secret": "b" * 20}
        code = session["code"] if rng.random() < 0.7 else hostile_segment(rng)
        suffix = rng.choice(["", "/files", "/file", "/file", "/" + hostile_segment(rng)])
        auth = rng.choice([f"Bearer {session['secret']}", "Bearer ", "bearer x", "Basic x",
                           "Bearer " + "a" * 5000, f"Bearer {session['secret']}\x00"])
        return (method, route + code + suffix + hostile_query(rng, ["p", "name"]),
                [("Authorization", auth)], b"")
    if route == "/r/":
        session = run.pick(rng, "sessions") or {"code": "a" * 10}
        code = session["code"] if rng.random() < 0.7 else hostile_segment(rng)
        suffix = rng.choice(["", "/", "/upload", "/upload", "/" + hostile_segment(rng)])
        kind = rng.choice(["image/jpeg", "application/pdf", "", "text/html", "image/svg+xml",
                           "a" * 3000, "image/jpeg; charset=\xff"])
        name = rng.choice(["foto.jpg", "doc.pdf", hostile_text(rng), hostile_text(rng) + ".jpg"])
        return (method, f"{route}{code}{suffix}?name={name}", [("Content-Type", kind)],
                random_bytes(rng, 200000))
    if route == "/painel/":
        tail = kiosk["store"] if rng.random() < 0.3 else hostile_segment(rng)
        return method, route + tail + hostile_query(rng, ["a"]), [], b""
    if route in ("/entrar", "/cadastro"):
        fields = {"csrf": "t", "email": "a@b.example", "senha": "12345678", "loja": "Loja"}
        return (method, route + hostile_query(rng, ["aviso"]),
                [("Cookie", "tamsel_form=t"), ("Content-Type", "application/x-www-form-urlencoded")],
                hostile_form(rng, fields))
    if route in ("/sair", "/conta", "/lojas", "/lojas/", "/"):
        headers, owner = owner_headers(run, rng)
        csrf = owner.get("csrf", "x")
        kiosk = (owned_kiosk(run, rng, owner) if owner else None) or kiosk
        path = route
        fields = {"csrf": csrf, "atual": "x", "nova": "y" * 8, "loja": "Loja"}
        if route == "/lojas/":
            shop = owner.get("shop", "x") if rng.random() < 0.8 else hostile_segment(rng)
            sub = rng.choice(["", "parear", "trabalhos", "trabalhos.csv", "trabalhos/devolvido",
                              "vouchers", "vouchers/cartoes", "quiosques/" + kiosk["store"],
                              "quiosques/" + hostile_segment(rng)])
            voucher = run.pick(rng, "vouchers")
            if voucher is not None and rng.random() < 0.2:
                sub = f"vouchers/{voucher[1]}" + rng.choice(["", "/desativar"])
            path = f"/lojas/{shop}/{sub}".rstrip("/") if rng.random() < 0.8 else (
                f"/lojas/{shop}/{hostile_segment(rng)}")
            fields.update(SETTINGS_FORM)
            fields.update({"pareamento": pairing_code(kiosk["secret"]), "quiosque": kiosk["store"],
                           "trabalho": rng.choice(kiosk.get("jobs") or ["x"]), "valor": "1,00",
                           "quantidade": "2"})
        method = rng.choice(["GET", "POST", "POST", "HEAD", "DELETE"])
        return (method, path + hostile_query(rng, OWNER_QUERY_NAMES),
                headers + [("Content-Type", "application/x-www-form-urlencoded")],
                hostile_form(rng, fields) if method == "POST" else b"")
    return method, route + hostile_query(rng, ["a", "v"]), [], random_bytes(rng, 100)


ODD_METHODS = ["OPTIONS", "PATCH", "TRACE", "CONNECT", "PROPFIND", "get", "post", "G ET", "",
               "X" * 300, "GET\x00", "POST\t"]
ODD_LENGTHS = ["-1", "abc", "1e3", " 5", "99999999999999999999999", "+5", "0x10", "", "5, 5",
               "18446744073709551615", "18446744073709551616"]
ODD_CHUNK_LINES = [b"zz", b"-1", b"ffffffffffffffffffff", b" 5", b"5 ;x=y", b"5;" + b"x" * 5000,
                   b"0x5", b"", b"\t5", b"5\n", b"FFFFFFFF"]


def chunked(rng, body):
    """Returns `body` as chunks, sometimes with odd chunk lines, extensions or trailers."""
    out = b""
    pos = 0
    while pos < len(body):
        n = rng.randrange(1, 8193)
        part = body[pos : pos + n]
        line = format(len(part), rng.choice(["x", "X", "08x"])).encode()
        if rng.random() < 0.05:
            line += b";ext=" + rng.choice([b"1", b'"q"', b"\xff"])
        if rng.random() < 0.03:
            line = rng.choice(ODD_CHUNK_LINES)
        out += line + rng.choice([b"\r\n"] * 20 + [b"\n"]) + part + b"\r\n"
        pos += n
    ending = rng.choice([b"0\r\n\r\n"] * 6 + [b"0\r\nX-Trailer: 1\r\n\r\n", b"", b"0\r\n",
                                              b"00000\r\n\r\n", b"1\r\n"])
    return out + ending


def frame(rng, method, target, headers, body):
    """Returns (request bytes, hold) framing the request in a normal or hostile way."""
    version = "HTTP/1.1"
    if rng.random() < 0.05:
        version = rng.choice(["HTTP/1.0", "HTTP/2.0", "HTTP/0.9", "HTTP/1.1 x", "http/1.1", ""])
    if rng.random() < 0.05:
        method = rng.choice(ODD_METHODS)
    if rng.random() < 0.03:
        target = rng.choice(["*", "", "http://127.0.0.1/health", "health", "//health",
                             "/" + "a" * 70000, "/\x00", "/ /", "/%", "/\xff"])
    extra = []
    if rng.random() < 0.05:
        extra.append(rng.choice([("X-Forwarded-For", "1.2.3.4, " * 2000), ("X-Forwarded-For", ""),
                                 ("X-Forwarded-For", "::ffff:1.2.3.4, [::1]:80, unknown, 999.1.1.1"),
                                 ("X", "a" * 70000), ("Host", ""), ("Cookie", ";" * 9000),
                                 ("X-Bin", b"\x00\xff\r"), ("Bad Header", "1"),
                                 ("Folded", "a\r\n b")]))
    if rng.random() < 0.02:
        extra += [(f"X-{i}", "1") for i in range(rng.choice([100, 1000, 5000]))]
    headers = list(headers) + extra
    roll = rng.random()
    if roll < 0.72:
        return build_request(method, target, headers, body, version), None
    if roll < 0.82:
        headers.append(("Transfer-Encoding", rng.choice(["chunked"] * 6 + [
            "gzip, chunked", "chunked, identity", "xchunked", "Chunked"])))
        if rng.random() < 0.1:
            headers.append(("Content-Length", str(len(body))))
        return build_request(method, target, headers, chunked(rng, body), version, "none"), None
    if roll < 0.87:
        return build_request(method, target, headers, b"", version, "none") + body, None
    if roll < 0.93:
        length = rng.choice(ODD_LENGTHS + [str(len(body) + rng.randrange(1, 100)),
                                           str(max(0, len(body) - rng.randrange(1, 100)))])
        headers.append(("Content-Length", length))
        if rng.random() < 0.2:
            headers.append(("Content-Length", str(len(body))))
        return build_request(method, target, headers, body, version, "none"), None
    if roll < 0.97:
        headers.append(("Expect", "100-continue"))
        headers.append(("Content-Length", str(len(body))))
        return build_request(method, target, headers, b"", version, "none"), body
    headers.append(("Expect", rng.choice(["100-Continue", "200-ok", "", "100-continue, x"])))
    raw = build_request(method, target, headers, body, version)
    return (raw.replace(b"\r\n", b"\n") if rng.random() < 0.5 else raw), None


def send_hostile(run, rng, route):
    method, target, headers, body = hostile_target_and_body(run, rng, route)
    headers = [("Host", "127.0.0.1"), ("X-Forwarded-For", random_client(rng))] + headers
    data, hold = frame(rng, method, target, headers, body)
    answers, timed_out = exchange(run.port, data, [method], hold_body=hold)
    run.tally(route, answers, timed_out, f"hostile {method} {target[:100]!r}")


def send_pipelined(run, rng):
    """Two to five requests in one write, the last closing the connection."""
    parts, methods = [], []
    count = rng.randrange(2, 6)
    for i in range(count):
        route = rng.choice(run.routes)
        method, target, headers, body = hostile_target_and_body(run, rng, route)
        if rng.random() < 0.5:
            body = body[:2000]
        headers = [("Host", "127.0.0.1"), ("X-Forwarded-For", random_client(rng))] + headers
        if i == count - 1:
            headers.append(("Connection", "close"))
        parts.append(build_request(method, target, headers, body))
        methods.append(method)
    answers, timed_out = exchange(run.port, b"".join(parts), methods)
    run.tally("(pipelined)", answers, timed_out, "pipelined requests")


def work(run, seed, number):
    """One worker: flows and hostile requests until the run is over."""
    rng = random.Random(f"{seed}:{number}")
    while not run.over():
        roll = rng.random()
        if roll < 0.3:
            rng.choice(FLOWS)(run, rng)
        elif roll < 0.35:
            send_pipelined(run, rng)
        else:
            send_hostile(run, rng, rng.choice(run.routes))


# ---------------------------------------------------------------------------------------------
# The service under test


def read_routes(path):
    """Returns the route patterns of the service's route table (one line per route)."""
    with open(path, encoding="utf-8") as f:
        routes = re.findall(r'^\s*\{"(/[^"]*)",', f.read(), re.M)
    if not routes:
        sys.exit(f"route_fuzz: no routes found in {path}")
    return routes


class Service:
    """The service process (when started here) and its log."""

    def __init__(self, log_path, process=None, pid=None):
        self.log_path = log_path
        self.process = process
        self.pid = pid
        self.scanned = 0

    @staticmethod
    def start(exe, database, data_dir, log_path):
        args = [exe, "--listen", "127.0.0.1:0", "--data", data_dir, "--trusted-proxy",
                "127.0.0.1", "--insecure-cookies", "--sweep-seconds", "2",
                "--relay-idle-seconds", "60"]
        if database:
            args += ["--database", database]
        with open(log_path, "wb") as log:
            process = subprocess.Popen(args, stdout=log, stderr=log)
        service = Service(log_path, process)
        port = service.wait_port()
        return service, port

    def wait_port(self, limit_s=120):
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            with open(self.log_path, "rb") as f:
                for line in f:
                    if b'"event":"listening"' in line:
                        return int(json.loads(line)["address"].rsplit(":", 1)[1])
            if self.process.poll() is not None:
                break
            time.sleep(0.1)
        sys.exit("route_fuzz: the service did not start:\n" + self.log_tail())

    def alive(self):
        if self.process is not None:
            return self.process.poll() is None
        if self.pid is not None:
            try:
                os.kill(self.pid, 0)
            except OSError:
                return False
        return True

    def scan_log(self):
        """Returns the findings in the log since the last scan: sanitizer reports, 5xx lines."""
        if not self.log_path or not os.path.exists(self.log_path):
            return []
        with open(self.log_path, "rb") as f:
            f.seek(self.scanned)
            text = f.read()
        cut = text.rfind(b"\n") + 1
        if self.process is None or self.process.poll() is None:
            text = text[:cut]
        self.scanned += len(text)
        found = []
        for line in text.split(b"\n"):
            if any(mark in line for mark in SANITIZER_MARKS):
                found.append("service log: " + line.decode("utf-8", "replace")[:300])
            m = re.search(rb'"status":(5\d\d)\b', line)
            if m and m.group(1) != b"503":
                path = re.search(rb'"path":"(/[^/"]*)', line)
                found.append(f"service log: {m.group(1).decode()} on "
                             + (path.group(1).decode("utf-8", "replace") if path else "?"))
            if b'"error":' in line and b'"event":"request"' not in line:
                found.append("service log: " + line.decode("utf-8", "replace")[:300])
        return found

    def stop(self):
        """Stops the service with SIGTERM; returns a finding or ""."""
        if self.process is None:
            return ""
        if self.process.poll() is not None:
            return f"the service died with status {self.process.returncode}"
        self.process.send_signal(signal.SIGTERM)
        try:
            status = self.process.wait(timeout=120)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            return "the service did not stop within 120 s of SIGTERM"
        return "" if status == 0 else f"the service stopped with status {status}"

    def log_tail(self):
        if not self.log_path:
            return ""
        with open(self.log_path, "rb") as f:
            return f.read()[-4000:].decode("utf-8", "replace")


def watch(run, service):
    """Checks /health, the process and its log every few seconds until the run is over."""
    while not run.over():
        started = time.monotonic()
        answers, timed_out = exchange(run.port, build_request(
            "GET", "/health", [("Host", "127.0.0.1"), ("Connection", "close")]), ["GET"])
        with run.lock:
            run.counts["/health (watch)"]["requests"] += 1
        if run.over():
            break
        if not service.alive():
            run.found("the service's process died")
        elif not answers or answers[0].status != 200:
            why = "no answer" + (" (timed out)" if timed_out else "") if not answers else (
                f"status {answers[0].status}")
            run.found(f"/health: {why}")
        for finding in service.scan_log():
            run.found(finding, fatal="runtime error:" in finding or "Sanitizer" in finding)
        run.stopping.wait(max(0.0, HEALTH_EVERY_S - (time.monotonic() - started)))


def print_report(run, seconds, seed, workers, log_path):
    print(f"route_fuzz: {seconds} s, seed {seed}, {workers} workers, service log {log_path}")
    columns = ["requests", "2xx", "3xx", "4xx", "503", "5xx", "closed", "timeout"]
    print(f"{'route':28}" + "".join(f"{c:>10}" for c in columns))
    total = collections.Counter()
    for route in sorted(run.counts):
        counter = run.counts[route]
        total.update(counter)
        print(f"{route:28}" + "".join(f"{counter[c]:>10}" for c in columns))
    print(f"{'total':28}" + "".join(f"{total[c]:>10}" for c in columns))
    print("flows: " + ", ".join(f"{k} {v}" for k, v in sorted(run.flows.items())))
    print(f"known: {len(run.kiosks)} kiosks, {len(run.owners)} owners, "
          f"{len(run.vouchers)} vouchers, {len(run.sessions)} relay sessions")
    for finding in run.findings:
        print("FINDING: " + finding)


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    p.add_argument("--server", help="tamsel-server to start on a free loopback port")
    p.add_argument("--database", default="", help="database URL for the started service")
    p.add_argument("--url", help="a running service instead, e.g. http://127.0.0.1:8080")
    p.add_argument("--server-log", default="", help="with --url: the service's log to scan")
    p.add_argument("--pid", type=int, help="with --url: the service's process id to watch")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--routes", default=ROUTE_TABLE, help="the route table to read the routes from")
    p.add_argument("--keep", action="store_true", help="keep the data folder and log")
    args = p.parse_args()
    if bool(args.server) == bool(args.url):
        p.error("give either --server or --url")
    return args


def main():
    args = parse_args()
    routes = read_routes(args.routes)
    scratch = tempfile.mkdtemp(prefix="route-fuzz-")
    if args.server:
        log_path = os.path.join(scratch, "service.log")
        service, port = Service.start(args.server, args.database, os.path.join(scratch, "data"),
                                      log_path)
    else:
        port = urllib.parse.urlparse(args.url).port or 80
        log_path = args.server_log
        service = Service(log_path, pid=args.pid)
    run = Run(port, routes, time.monotonic() + args.seconds)
    threads = [threading.Thread(target=work, args=(run, args.seed, n), daemon=True)
               for n in range(args.workers)]
    for t in threads:
        t.start()
    watch(run, service)
    for t in threads:
        t.join(ANSWER_LIMIT_S * 2)
    if not all(run.counts[r]["requests"] for r in routes):
        run.found("some routes got no request: " +
                  ", ".join(r for r in routes if not run.counts[r]["requests"]))
    if stopped := service.stop():
        run.found(stopped)
    for finding in service.scan_log():
        run.found(finding)
    print_report(run, args.seconds, args.seed, args.workers, log_path or "(not watched)")
    if run.findings:
        print(f"route_fuzz: FAILED; the service's log: {log_path}")
        if args.server:
            print(service.log_tail())
        return 1
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    print("route_fuzz: nothing found")
    return 0


if __name__ == "__main__":
    sys.exit(main())

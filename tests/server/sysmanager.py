#!/usr/bin/env python3
"""Test System Manager and main-server probe peer, on loopback.

One listening port serves both sides the client talks to outside its own
server session:

* the System Manager: the client connects, sends one request line and reads
  one answer line.  A line starting with "DP:" asks for a dynamic password,
  one starting with "IG:" registers an account.
* a main server as the main-server checker sees it: the client sends its
  login line (starting with "CT:") and reads two lines, the last client
  version (a decimal number) and an answer line of tag items holding AL and SV.

Every request line is recorded exactly as received (without its line end)
and the answer is chosen from a per-kind list of answers: connection n of a
kind gets answer n of its list, the last answer is reused when the list runs
out.  Answers:

    close            close the connection without answering
    silent           read the request, then say nothing and keep the
                     connection open until the client goes away
    text:BYTES       send BYTES followed by CR LF; BYTES may hold the escapes
                     \\r \\n \\t \\\\ and \\xHH, so control bytes and bytes
                     above 127 can be sent
    raw:BYTES        send BYTES as they are (no line end), then close
    repeat:N:BYTES   send BYTES N times, then CR LF (long answers)
    good             (probe) a server's two reply lines
    badversion       (probe) a first line that is not a number
    nosv, noal       (probe) a number, then a tag line without SV or AL
    notags           (probe) a number, then a line that is not tag items

Defaults: --dp text:Ab12cd, --ig text:OK, --probe good.

The chosen port is printed on the first line of standard output (as a
decimal number) once the port listens.  Each request is also written to the
record file (--record FILE) as one line: the request's bytes with every byte
outside printable ASCII, and the backslash, written as \\xHH.  A person can
run it by hand:

    python3 tests/server/sysmanager.py --port 10025 --dp A --ig NU
    python3 tests/server/sysmanager.py --port 0 --probe good --probe close

The program ends on SIGTERM or SIGINT, or when standard input reaches its
end if --stdin-watch is given (so a test that dies leaves nothing running).
"""

import argparse
import os
import re
import signal
import socket
import socketserver
import sys
import threading
import time

MAX_REQUEST = 65536


def unescape(text):
    """Turns the escapes of an answer into bytes; other characters must be
    ASCII or Latin-1 and stand for their own byte."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\" or i + 1 >= len(text):
            out += c.encode("latin-1")
            i += 1
            continue
        n = text[i + 1]
        if n == "x" and re.fullmatch(r"[0-9a-fA-F]{2}", text[i + 2:i + 4] or ""):
            out.append(int(text[i + 2:i + 4], 16))
            i += 4
            continue
        simple = {"r": b"\r", "n": b"\n", "t": b"\t", "\\": b"\\"}
        if n in simple:
            out += simple[n]
            i += 2
            continue
        out += b"\\"
        i += 1
    return bytes(out)


def escape(data):
    """Record form of a request: printable ASCII stays, the rest is \\xHH."""
    return "".join(chr(b) if 32 <= b < 127 and b != 0x5C else "\\x%02x" % b for b in data)


PROBE_PRESETS = {
    "good": b"2014004\r\n<AL>WRONG</AL><SV>2014000</SV><MT>anonymous</MT>\r\n",
    "badversion": b"version?\r\n<AL>OK</AL><SV>2014000</SV>\r\n",
    "nosv": b"2014004\r\n<AL>OK</AL><NT>ROOM</NT>\r\n",
    "noal": b"2014004\r\n<SV>2014000</SV>\r\n",
    "notags": b"2014004\r\nHello there\r\n",
}


class Answer:
    """One parsed answer: what to send and whether to close afterwards."""

    def __init__(self, spec, kind):
        self.spec = spec
        self.action = "send"
        self.data = b""
        if spec == "close":
            self.action = "close"
        elif spec == "silent":
            self.action = "silent"
        elif spec.startswith("text:"):
            self.data = unescape(spec[5:]) + b"\r\n"
        elif spec.startswith("raw:"):
            self.data = unescape(spec[4:])
        elif spec.startswith("repeat:"):
            m = re.fullmatch(r"repeat:(\d+):(.*)", spec, re.S)
            if not m:
                raise ValueError("repeat needs a count: repeat:N:BYTES")
            self.data = unescape(m.group(2)) * int(m.group(1)) + b"\r\n"
        elif kind == "probe" and spec in PROBE_PRESETS:
            self.data = PROBE_PRESETS[spec]
        else:
            # A bare word is the answer text itself: "A", "-", "NOK" ...
            self.data = unescape(spec) + b"\r\n"


class State:
    def __init__(self, answers, record_path, delay_ms):
        self.answers = answers
        self.counts = {k: 0 for k in answers}
        self.lock = threading.Lock()
        self.record = open(record_path, "a", encoding="ascii") if record_path else None
        self.delay = max(0, delay_ms) / 1000.0

    def next_answer(self, kind):
        with self.lock:
            lst = self.answers[kind]
            n = self.counts[kind]
            self.counts[kind] = n + 1
            return lst[min(n, len(lst) - 1)]

    def note(self, line):
        text = escape(line)
        with self.lock:
            if self.record:
                self.record.write(text + "\n")
                self.record.flush()
        print("request: " + text, file=sys.stderr, flush=True)


def kind_of(line):
    if line.startswith(b"DP:"):
        return "dp"
    if line.startswith(b"IG:"):
        return "ig"
    if line.startswith(b"CT:"):
        return "probe"
    return None


class Handler(socketserver.BaseRequestHandler):
    def read_line(self):
        buf = bytearray()
        while len(buf) < MAX_REQUEST:
            try:
                chunk = self.request.recv(4096)
            except OSError:
                return None
            if not chunk:
                return None
            buf += chunk
            p = buf.find(b"\n")
            if p >= 0:
                line = bytes(buf[:p])
                return line[:-1] if line.endswith(b"\r") else line
        return None

    def wait_peer_gone(self, limit_s=30.0):
        end = time.monotonic() + limit_s
        self.request.settimeout(0.2)
        while time.monotonic() < end and not self.server.stopping.is_set():
            try:
                if not self.request.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def handle(self):
        state = self.server.state
        self.request.settimeout(30.0)
        line = self.read_line()
        if line is None:
            print("connection closed before a request line", file=sys.stderr, flush=True)
            return
        state.note(line)
        kind = kind_of(line)
        if kind is None:
            print("unknown request, closing", file=sys.stderr, flush=True)
            return
        answer = state.next_answer(kind)
        if state.delay:
            time.sleep(state.delay)
        if answer.action == "close":
            return
        if answer.action == "silent":
            self.wait_peer_gone()
            return
        try:
            self.request.sendall(answer.data)
            # Let the client read and close first, as a server would.
            self.wait_peer_gone(5.0)
        except OSError:
            pass


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True

    def __init__(self, addr, state, family):
        self.address_family = family
        self.state = state
        self.stopping = threading.Event()
        super().__init__(addr, Handler)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--host", default="127.0.0.1", help="loopback address to listen on (127.0.0.1 or ::1)")
    ap.add_argument("--port", type=int, default=0, help="port, 0 picks a free one (printed)")
    ap.add_argument("--dp", action="append", help="answer to password requests, repeatable")
    ap.add_argument("--ig", action="append", help="answer to registration requests, repeatable")
    ap.add_argument("--probe", action="append", help="answer to main-server probes, repeatable")
    ap.add_argument("--record", help="file that receives every request line")
    ap.add_argument("--delay-ms", type=int, default=0, help="pause before each answer")
    ap.add_argument("--stdin-watch", action="store_true", help="end when standard input closes")
    args = ap.parse_args(argv)

    if args.host not in ("127.0.0.1", "::1", "localhost"):
        ap.error("only loopback addresses are served")
    try:
        answers = {
            "dp": [Answer(s, "dp") for s in (args.dp or ["text:Ab12cd"])],
            "ig": [Answer(s, "ig") for s in (args.ig or ["text:OK"])],
            "probe": [Answer(s, "probe") for s in (args.probe or ["good"])],
        }
    except ValueError as e:
        ap.error(str(e))

    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    state = State(answers, args.record, args.delay_ms)
    server = Server((args.host, args.port), state, family)
    print(server.server_address[1], flush=True)

    def stop(*_):
        server.stopping.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.stdin_watch:
        def watch():
            try:
                while os.read(sys.stdin.fileno(), 256):
                    pass
            except OSError:
                pass
            stop()
        threading.Thread(target=watch, daemon=True).start()
    server.serve_forever(poll_interval=0.1)
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

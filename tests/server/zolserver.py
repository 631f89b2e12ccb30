#!/usr/bin/env python3
"""A scriptable test ZOL server for loopback use.

It speaks the server's side of the ZOL protocol: it reads a client's login
line, answers with the client-last-version line and a configurable answer line
(SV, AL, SEF, NT, ID, MT/MTU, BN/BP, ...), sends the networks list, the client
list, keep-alives, the own index (which approves a transmit request), voice
packets of five 65-byte GSM blocks (or one block), every list and message
marker, and records every line and voice packet that the client sends with
its arrival time.

Run by hand:

    python3 tests/server/zolserver.py --port 7777 --voice tests/server/data/tone1k.wav

It prints one line "ZOLSERVER port=<p> control=<c>" and serves until stopped.
Commands go to the control port (for example with `nc 127.0.0.1 <c>`) or, with
--stdin, on standard input; `help` lists them. Arguments of commands are
percent-escaped (%20 is a blank, %0D%0A a line end), so one command is one line.

With --drop-seed every connection is dropped at a point chosen by a seeded
generator (mid-login, after the login, mid-reception, mid-transmission), for
soak runs of a client; the `drops` command reports the points hit.

Only the Python 3 standard library is used. `--self-check` runs a small client
against the server and exits 0 when everything works.
"""

import argparse
import binascii
import os
import random
import re
import socket
import struct
import sys
import threading
import time
import urllib.parse

# One 65-byte GSM block of silence in the WAV49 layout.
SILENCE_BLOCK = bytes.fromhex(
    "20 48 17 D6 84 02 80 24 49 92 24 89 02 80 24 49 92 24 89 02 80 24 49 92 24 89 02 80 24 49 92 24 09"
    "82 74 61 4D 28 00 48 92 24 49 92 28 00 48 92 24 49 92 28 00 48 92 24 49 92 28 00 48 92 24 49 92")
BLOCK = 65

ANSWER_ORDER = ["SV", "AL", "SEF", "ID", "NT", "MT", "MTU", "BN", "BP", "KP", "TT", "AVR", "EM", "UT"]


def unescape(text):
    """Percent-escaped command argument to bytes."""
    return urllib.parse.unquote_to_bytes(text)


def parse_items(line):
    """Tag items of a line as a list of (name, value) byte pairs."""
    return [(m.group(1), m.group(2)) for m in re.finditer(rb"<([^>\s/][^>\s]*)>(.*?)</\1>", line, re.S)]


def tag_item(name, value):
    if isinstance(name, str):
        name = name.encode()
    if isinstance(value, str):
        value = value.encode()
    return b"<" + name + b">" + value + b"</" + name + b">"


def read_gsm_wav(path):
    """The 65-byte GSM blocks of a WAV49 (GSM 06.10) file's data chunk."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("%s: not a RIFF WAVE file" % path)
    pos, fmt_tag, payload = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt_tag = struct.unpack("<H", body[:2])[0]
        elif cid == b"data":
            payload = body
        pos += 8 + size + (size & 1)
    if fmt_tag != 0x31 or payload is None:
        raise ValueError("%s: not a GSM 06.10 (WAV49) file" % path)
    blocks = [payload[i:i + BLOCK] for i in range(0, len(payload) - BLOCK + 1, BLOCK)]
    if not blocks:
        raise ValueError("%s: no GSM blocks" % path)
    return blocks


class Log:
    """Everything the clients send (and the server's own sends), time-stamped."""

    def __init__(self):
        self.start = time.monotonic()
        self.entries = []  # (index, ms, session, kind, bytes)
        self.cond = threading.Condition()

    def add(self, session, kind, data=b""):
        with self.cond:
            ms = (time.monotonic() - self.start) * 1000.0
            self.entries.append((len(self.entries), ms, session, kind, bytes(data)))
            self.cond.notify_all()

    def clear(self):
        with self.cond:
            self.entries = []

    def matching(self, kind, prefix):
        return [e for e in self.entries if e[3] == kind and e[4].startswith(prefix)]

    def wait_for(self, kind, prefix, count, timeout_ms):
        end = time.monotonic() + timeout_ms / 1000.0
        with self.cond:
            while True:
                found = self.matching(kind, prefix)
                if len(found) >= count:
                    return found[count - 1] if count > 0 else None
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)


class Chaos:
    """Picks where each connection is dropped, from a seeded generator.

    login         the login line is read; nothing, the version line or half of
                  the answer follows, then the link drops
    after         the login completes; the link drops 0..50 ms later
    reception     1..6 voice packets are sent, sometimes half of one more,
                  then the link drops; in a quarter of them the burst ends
                  instead, with a client list in the same write (counted as
                  listed), and the link drops 0..300 ms later
    transmission  the link drops once the client has sent 1..3 voice packets
                  (or after 5 s without them, counted as missed)
    """

    POINTS = ("login", "after", "reception", "transmission")

    def __init__(self, seed, points):
        unknown = [p for p in points if p not in self.POINTS]
        if unknown or not points:
            raise SystemExit("--drop-points wants some of " + ",".join(self.POINTS))
        self.rng = random.Random(seed)
        self.points = points
        self.lock = threading.Lock()
        self.hits = dict.fromkeys(self.POINTS, 0)
        self.missed = 0
        self.listed = 0

    def pick(self):
        """(point, count 0..5, fraction 0..1) for the next connection."""
        with self.lock:
            return self.rng.choice(self.points), self.rng.randint(0, 5), self.rng.random()

    def hit(self, point):
        with self.lock:
            if point == "missed":
                self.missed += 1
            elif point == "listed":
                self.listed += 1
            else:
                self.hits[point] += 1

    def report(self, session):
        with self.lock:
            hits = " ".join("%s=%d" % (p, self.hits[p]) for p in self.POINTS)
            return "OK point=%s %s missed=%d listed=%d" % (session.drop[0] if session else "none", hits,
                                                             self.missed, self.listed)


class Session:
    """One client connection: the login, then the marker stream both ways."""

    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.number = number
        self.send_lock = threading.Lock()
        self.closed = threading.Event()
        self.logged_in = threading.Event()
        self.login = {}
        self.options = 0
        self.client_talking = False
        self.busy_until = 0.0  # the server's own voice burst runs until then
        self.last_send = time.monotonic()
        self.voice_thread = None
        self.voice_stop = threading.Event()
        self.buf = b""
        self.drop = server.chaos.pick() if server.chaos else None
        self.client_voice = 0
        self.dropping = False

    # -- sending ------------------------------------------------------------

    def send(self, data, note=None):
        with self.send_lock:
            if self.closed.is_set():
                return False
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()
                return False
            self.last_send = time.monotonic()
        self.server.log.add(self.number, "OUT", data if note is None else note)
        return True

    def send_marker(self, marker, payload=b""):
        return self.send(bytes([marker]) + payload)

    def close(self):
        if not self.closed.is_set():
            self.closed.set()
            self.voice_stop.set()
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.server.log.add(self.number, "CLOSE")

    # -- reading ------------------------------------------------------------

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            raise EOFError
        self.buf += chunk

    def read_line(self, limit=16384):
        while b"\r\n" not in self.buf:
            if len(self.buf) > limit:
                line, self.buf = self.buf, b""
                return line
            self._fill()
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def read_exact(self, n):
        while len(self.buf) < n:
            self._fill()
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    # -- the login ----------------------------------------------------------

    def answer_line(self):
        cfg = self.server.cfg
        if cfg["replyline"] is not None:
            return cfg["replyline"]
        tags = dict(cfg["reply"])
        email = self.login.get(b"EA", b"").decode("latin-1")
        password = self.login.get(b"PW", b"").decode("latin-1")
        rule = cfg["accounts"].get(email.lower())
        if rule is not None and "AL" not in cfg["reply_set"]:
            want_pw, answer = rule
            tags["AL"] = answer if (want_pw is None or want_pw == password) else "WRONG"
        elif cfg["accounts"] and "AL" not in cfg["reply_set"]:
            tags["AL"] = cfg["unknown_answer"]
        if "SEF" not in tags and b"CEF" in self.login and cfg["grant"] is not None:
            try:
                tags["SEF"] = str(int(self.login[b"CEF"]) & cfg["grant"])
            except ValueError:
                pass
        if "ID" not in tags:
            tags["ID"] = cfg["client_id"] or self.default_id()
        parts = []
        for name in ANSWER_ORDER + sorted(k for k in tags if k not in ANSWER_ORDER):
            value = tags.get(name)
            if value is not None:
                parts.append(tag_item(name, value))
        return b"".join(parts)

    def default_id(self):
        operator = self.login.get(b"ON", b"").split(b",")[0].strip()
        return operator.decode("latin-1") or "TEST"

    def run(self):
        log = self.server.log
        log.add(self.number, "CONNECT")
        try:
            line = self.read_line()
            log.add(self.number, "LOGIN", line)
            body = line[3:] if line.startswith(b"CT:") else line
            self.login = {k: v for k, v in reversed(parse_items(body))}
            cfg = self.server.cfg
            if self.drop and self.drop[0] == "login":
                self.drop_in_login()
                return
            if cfg["silent"]:
                self.reader_loop()
                return
            time.sleep(cfg["answer_delay"] / 1000.0)
            answer = self.answer_line()
            self.send(cfg["last_version"] + b"\r\n" + answer + b"\r\n")
            items = dict(parse_items(answer))
            try:
                self.options = int(items.get(b"SEF", b"0"))
            except ValueError:
                self.options = 0
            if items.get(b"AL", b"").strip().upper() in (b"WRONG", b"BLOCK", b"DUPL", b"ERROR"):
                self.reader_loop()
                return
            self.reader_loop()
        except EOFError:
            pass
        finally:
            self.close()

    def after_login(self):
        """The client sent its first receive line: it waits for the networks list."""
        cfg = self.server.cfg
        self.logged_in.set()
        if cfg["auto_networks"]:
            self.send_networks(cfg["networks"])
        if cfg["auto_list"]:
            self.send_client_list()
        if cfg["auto_modes"] is not None:
            self.send_list(10, [str(v).encode() for v in cfg["auto_modes"]])
        if self.drop:
            self.arm_drop()

    def reader_loop(self):
        log = self.server.log
        while True:
            line = self.read_line()
            if line in (b"TX1", b"TX8"):
                blocks = self.read_exact(5 * BLOCK if line == b"TX1" else BLOCK)
                log.add(self.number, "VOICE", line[2:3] + blocks)
                self.client_voice += 1
                if self.drop and self.drop[0] == "transmission" and self.client_voice > self.drop[1] % 3:
                    self.drop_now("transmission")
                continue
            log.add(self.number, "LINE", line)
            if line.endswith(b"RX0") and not self.logged_in.is_set():
                self.after_login()
            elif line == b"TX0":
                self.client_talking = True
                self.on_transmit_request()
            elif line.endswith(b"RX0"):
                self.client_talking = False

    def on_transmit_request(self):
        cfg = self.server.cfg
        if cfg["approve"] != "auto":
            return
        delay = cfg["approve_delay"] / 1000.0

        def approve():
            time.sleep(delay)
            self.send_own_index()
        threading.Thread(target=approve, daemon=True).start()

    # -- what the server sends ----------------------------------------------

    def own_index(self):
        return self.server.cfg["own_index"]

    def send_own_index(self, index=None):
        return self.send_marker(1, struct.pack(">H", self.own_index() if index is None else index))

    def send_networks(self, names):
        payload = str(len(names)).encode() + b"\r\n" + b"".join(n + b"\r\n" for n in names)
        return self.send_marker(5, payload)

    @staticmethod
    def list_bytes(marker, lines, prefix=False):
        payload = (b"\x00\x00" if prefix else b"") + str(len(lines)).encode() + b"\r\n"
        return bytes([marker]) + payload + b"".join(l + b"\r\n" for l in lines)

    def send_list(self, marker, lines, prefix=False):
        return self.send(self.list_bytes(marker, lines, prefix))

    def client_lines(self):
        """Tag-form client lines: this client at its own index among the extra clients."""
        cfg = self.server.cfg
        me = tag_item("S", "0") + tag_item("M", "0")
        for tag in (b"ON", b"NN", b"CT", b"BC", b"DS"):
            me += tag_item(tag, self.login.get(tag, b""))
        me += tag_item("ID", (cfg["client_id"] or self.default_id()).encode("utf-8"))
        me += tag_item("CL", self.login.get(b"CL", b"2"))
        others = [tag_item("S", "0") + tag_item("ON", op) + tag_item("BC", "PC Only") + tag_item("ID", cid)
                  + tag_item("CL", "2") for cid, op in cfg["clients"]]
        at = max(0, min(len(others), self.own_index() - 1))
        return others[:at] + [me] + others[at:]

    def send_client_list(self):
        return self.send_list(3, self.client_lines(), prefix=True)

    def send_message(self, sender, flag, lines, utf8=False):
        payload = str(len(lines) + 2).encode() + b"\r\n" + sender + b"\r\n"
        payload += b"".join(l + b"\r\n" for l in lines) + flag + b"\r\n"
        return self.send_marker(133 if utf8 else 4, payload)

    def voice(self, talker, packets, interval_ms, short=False, end=True):
        """Sends voice packets paced by interval_ms on a thread, then KA(0)."""
        self.stop_voice()
        blocks = self.server.blocks
        self.voice_stop = threading.Event()
        stop = self.voice_stop
        per = 1 if short else 5
        self.busy_until = time.monotonic() + packets * interval_ms / 1000.0 + 1.0

        def run():
            at = 0
            next_time = time.monotonic()
            for _ in range(packets):
                if stop.is_set() or self.closed.is_set():
                    break
                chunk = b"".join(blocks[(at + i) % len(blocks)] for i in range(per))
                at += per
                marker = 129 if short else 2
                self.send(bytes([marker]) + struct.pack(">H", talker) + chunk,
                          note=bytes([marker]) + struct.pack(">H", talker))
                next_time += interval_ms / 1000.0
                stop.wait(max(0.0, next_time - time.monotonic()))
            if end and not stop.is_set():
                self.send_marker(0)
            self.busy_until = 0.0
        self.voice_thread = threading.Thread(target=run, daemon=True)
        self.voice_thread.start()

    # -- a hostile server: trickling and flooding ---------------------------

    def trickle(self, chunks, interval_ms, close=False):
        """Sends each chunk interval_ms after the last on a thread (the first at
        once); then closes the link when asked. Each chunk is logged as
        TRICKLE with its number, so a test can tell how far the server got."""
        def run():
            for n, chunk in enumerate(chunks):
                if n and self.closed.wait(interval_ms / 1000.0):
                    return
                if not self.send(chunk):
                    return
                self.server.log.add(self.number, "TRICKLE", str(n + 1).encode())
            if close:
                self.close()
        threading.Thread(target=run, daemon=True).start()

    def flood(self, data, count, seconds):
        """Sends data count times (0: without end) as fast as the client takes
        it, for at most seconds, on a thread; logs FLOOD with the count sent."""
        def run():
            end = time.monotonic() + seconds
            sent = 0
            while (count == 0 or sent < count) and time.monotonic() < end:
                with self.send_lock:
                    if self.closed.is_set():
                        break
                    try:
                        self.sock.sendall(data)
                    except OSError:
                        break
                    self.last_send = time.monotonic()
                sent += 1
            self.server.log.add(self.number, "FLOOD", str(sent).encode())
        threading.Thread(target=run, daemon=True).start()

    # -- dropping the link (--drop-seed) ------------------------------------

    def drop_now(self, point):
        """Counts the point and drops the link, once."""
        with self.send_lock:
            if self.closed.is_set() or self.dropping:
                return
            self.dropping = True
        self.server.chaos.hit(point)
        self.close()

    def drop_in_login(self):
        variant = self.drop[1] % 3
        cfg = self.server.cfg
        if variant >= 1:
            self.send(cfg["last_version"] + b"\r\n")
        if variant == 2:
            answer = self.answer_line()
            self.send(answer[:len(answer) // 2])
        self.drop_now("login")

    def arm_drop(self):
        point, count, fraction = self.drop

        def later(seconds, fn):
            timer = threading.Timer(seconds, fn)
            timer.daemon = True
            timer.start()

        if point == "after":
            later(fraction * 0.05, lambda: self.drop_now("after"))
        elif point == "reception":
            listed = fraction >= 0.75
            threading.Thread(target=self.voice_then_drop, args=(count + 1, fraction < 0.5, listed,
                                                                (fraction - 0.75) * 1.2), daemon=True).start()
        elif point == "transmission":
            later(5.0, lambda: self.drop_now("missed"))

    def voice_then_drop(self, packets, half, listed=False, linger=0.0):
        talker = struct.pack(">H", self.server.cfg["voice_talker"])
        blocks = self.server.blocks
        for n in range(packets + (1 if half else 0)):
            packet = b"\x02" + talker + b"".join(blocks[(5 * n + i) % len(blocks)] for i in range(5))
            if n == packets:
                packet = packet[:len(packet) // 2]
            if not self.send(packet, note=packet[:3]) or self.closed.wait(0.02):
                return
        if listed:
            # A list update in the same read as the end of the voice.
            if not self.send(b"\x00" + self.list_bytes(3, self.client_lines(), prefix=True), note=b"\x00\x03"):
                return
            self.server.chaos.hit("listed")
            if self.closed.wait(linger):
                return
        self.drop_now("reception")

    def stop_voice(self):
        self.voice_stop.set()
        if self.voice_thread is not None and self.voice_thread is not threading.current_thread():
            self.voice_thread.join(5)
        self.voice_thread = None


class Server:
    def __init__(self, args):
        self.log = Log()
        self.lock = threading.Lock()
        self.sessions = []
        self.current = None
        self.accepted = 0  # ZOL connections so far (sessions are numbered from 1)
        self.stopping = threading.Event()
        self.blocks = read_gsm_wav(args.voice) if args.voice else [SILENCE_BLOCK]
        self.chaos = Chaos(args.drop_seed, args.drop_points.split(",")) if args.drop_seed is not None else None
        reply = {"SV": args.server_version, "AL": "OK"}
        for item in args.reply or []:
            name, _, value = item.partition("=")
            reply[name] = value
        accounts = {}
        for rule in args.account or []:
            parts = rule.split(":")
            if len(parts) == 2:
                accounts[parts[0].lower()] = (None, parts[1].upper())
            elif len(parts) == 3:
                accounts[parts[0].lower()] = (parts[1], parts[2].upper())
            else:
                raise SystemExit("--account wants EMAIL:ANSWER or EMAIL:PASSWORD:ANSWER")
        self.cfg = {
            "reply": reply,
            "reply_set": set(n.partition("=")[0] for n in (args.reply or [])),
            "replyline": None,
            "accounts": accounts,
            "unknown_answer": args.unknown_answer.upper(),
            "grant": args.grant,
            "client_id": args.client_id,
            "last_version": args.last_version.encode(),
            "networks": [n.encode("utf-8") for n in args.networks.split(",") if n] if args.networks != "-" else [],
            "clients": [tuple(c.split(":", 1)) if ":" in c else (c, c) for c in (args.client or [])],
            "own_index": args.own_index,
            "auto_networks": not args.no_networks,
            "auto_list": not args.no_list,
            "auto_modes": None,
            "keepalive": args.keepalive,
            "approve": args.approve,
            "approve_delay": args.approve_delay,
            "answer_delay": 0,
            "silent": args.silent,
            "voice_every": args.voice_every,
            "voice_talker": args.voice_talker,
        }
        for key in ("clients",):
            self.cfg[key] = [(a.encode("utf-8"), b.encode("utf-8")) for a, b in self.cfg[key]]
        # SO_REUSEPORT lets `down` bind a socket that holds the ZOL port
        # before it shuts the listening one.
        self.zol = self._bind(args.host, args.port, shared=True)
        self.zol.listen(16)
        self.zol_down = False
        self.control = self._bind(args.host, args.control_port)
        self.control.listen(16)

    @staticmethod
    def _bind(host, port, shared=False, reuse=True):
        s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if shared:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        s.bind((host, port))
        return s

    def start(self):
        threading.Thread(target=self._accept_zol, args=(self.zol,), daemon=True).start()
        for target in (self._accept_control, self._ticker):
            threading.Thread(target=target, daemon=True).start()

    def down(self):
        """Connects to the ZOL port are refused from now on, as to a server that
        is not running, while the port stays this server's: a second socket
        holds it without listening before the listening one is shut. It has no
        SO_REUSEADDR, which would let another socket bind the port beside it."""
        with self.lock:
            if self.zol_down:
                return
            address = self.zol.getsockname()
            holder = self._bind(address[0], address[1], shared=True, reuse=False)
            listener, self.zol, self.zol_down = self.zol, holder, True
        listener.shutdown(socket.SHUT_RDWR)  # ends the accept loop
        listener.close()

    def up(self):
        """Listens on the ZOL port again (after `down`)."""
        with self.lock:
            if not self.zol_down:
                return
            self.zol.listen(16)
            self.zol_down = False
        threading.Thread(target=self._accept_zol, args=(self.zol,), daemon=True).start()

    def session(self):
        with self.lock:
            return self.current

    def _accept_zol(self, listener):
        while not self.stopping.is_set():
            try:
                sock, _ = listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.accepted += 1
                session = Session(self, sock, self.accepted)
                self.sessions = [s for s in self.sessions if not s.closed.is_set()] + [session]
                self.current = session
            threading.Thread(target=session.run, daemon=True).start()

    def _accept_control(self):
        while not self.stopping.is_set():
            try:
                sock, _ = self.control.accept()
            except OSError:
                return
            threading.Thread(target=self._serve_control, args=(sock,), daemon=True).start()

    def _serve_control(self, sock):
        f = sock.makefile("rwb", buffering=0)
        try:
            for raw in f:
                reply = self.command(raw.decode("utf-8", "replace").strip())
                f.write(reply.encode("utf-8") + b"\n")
                if self.stopping.is_set():
                    break
        except OSError:
            pass
        finally:
            sock.close()

    def _ticker(self):
        """Keep-alives (KA(0) while nobody talks, marker 137 while the client talks
        with sound acknowledgement granted), and the periodic voice of --voice-every."""
        last_voice = time.monotonic()
        while not self.stopping.wait(0.05):
            s = self.session()
            if s is None or s.closed.is_set() or not s.logged_in.is_set():
                continue
            now = time.monotonic()
            every = self.cfg["voice_every"]
            if every and now - last_voice >= every and not s.client_talking and now >= s.busy_until:
                last_voice = now
                s.voice(self.cfg["voice_talker"], 15, 200)
                continue
            ka = self.cfg["keepalive"]
            if not ka or now < s.busy_until or (now - s.last_send) * 1000 < ka:
                continue
            if not s.client_talking:
                s.send_marker(0)
            elif s.options & 4:
                # While the client talks KA(0) would end its transmission; with
                # sound acknowledgement granted (option bit 2) marker 137 keeps
                # the link alive instead, as the client's sent packets do not.
                s.send_marker(137)

    # -- the control commands -----------------------------------------------

    HELP = """commands (arguments are percent-escaped):
  state                          connection, login and option word of the current client
  set KEY VALUE                  keepalive MS | approve auto|never | approve_delay MS | silent 0|1
                                 answer_delay MS | own_index N | networks A,B|- | auto_networks 0|1
                                 auto_list 0|1 | auto_modes 1,1|- | client_id ID | grant MASK|- | voice_every S
  reply TAG VALUE|-              set or drop a tag of the answer line (for the next logins)
  replyline RAW|-                answer with this line instead of the built one
  account EMAIL PASSWORD|* ANSWER  login rule; other e-mail addresses get unknown_answer
  send RAW                       raw bytes to the client
  marker N [PAYLOAD]             one marker byte and a raw payload
  ka | ka137                     keep-alive marker 0 / 137
  own [N]                        own index (marker 1), which also approves a transmit request
  voice TALKER PACKETS [MS] [noend]   SOUND packets of 5 blocks every MS (200), then KA(0)
  short TALKER PACKETS [MS] [noend]   SOUND_SHORT packets of 1 block every MS (40), then KA(0)
  stopvoice                      ends a running voice burst without KA(0)
  networks A,B|-                 networks list (marker 5); - sends count 0
  clients                        the client list in tag form (marker 3)
  list MARKER [LINE ...]         count line and lines after MARKER (2-byte prefix for 3 and 132)
  lines MARKER [LINE ...]        lines after MARKER, no count (speaker, cache, answer markers)
  message SENDER A|P [LINE ...]  a message (marker 4); messageu for marker 133
  trickle MS CHUNK [CHUNK ...]   each chunk MS after the last (a slow server); logs TRICKLE n
  tricklex MS CHUNK [CHUNK ...]  as trickle, then close the connection (a truncated payload)
  flood COUNT SECONDS RAW        RAW COUNT times (0: until SECONDS end) as fast as taken; logs FLOOD n
  close                          close the client connection
  down | up                      refuse connects to the ZOL port, holding the port / listen there again
  log [FROM]                     "OK n", then n lines: index ms session kind hex
  clear                          forget the log
  drops                          with --drop-seed: "OK point=P login=N after=N reception=N
                                 transmission=N missed=N" (P: the current connection's point)
  wait KIND PREFIX COUNT MS      until COUNT entries of KIND (LINE VOICE LOGIN CONNECT CLOSE OUT
                                 TRICKLE FLOOD)
                                 begin with PREFIX ("-" for any); "OK index" or "ERR timeout"
  quit                           stop the server"""

    def command(self, line):
        words = line.split()
        if not words:
            return "ERR empty command"
        verb, args = words[0].lower(), words[1:]
        try:
            return self._command(verb, args)
        except (ValueError, IndexError, KeyError) as e:
            return "ERR %s: %s" % (verb, e)

    def _need_session(self):
        s = self.session()
        if s is None or s.closed.is_set():
            raise ValueError("no client connected")
        return s

    def _command(self, verb, args):
        cfg = self.cfg
        if verb == "help":
            return "OK " + self.HELP.replace("\n", "\\n")
        if verb == "quit":
            self.stopping.set()
            return "OK"
        if verb == "state":
            s = self.session()
            if s is None:
                return "OK none"
            return "OK session=%d connected=%d loggedin=%d options=%d talking=%d" % (
                s.number, not s.closed.is_set(), s.logged_in.is_set(), s.options, s.client_talking)
        if verb == "set":
            key, value = args[0], unescape(args[1]).decode("utf-8")
            ints = ("keepalive", "approve_delay", "answer_delay", "own_index")
            bools = ("silent", "auto_networks", "auto_list")
            if key in ints:
                cfg[key] = int(value)
            elif key in bools:
                cfg[key] = value not in ("0", "off", "no")
            elif key == "approve":
                cfg[key] = value
            elif key == "networks":
                cfg[key] = [] if value == "-" else [n.encode("utf-8") for n in value.split(",") if n]
            elif key == "auto_modes":
                cfg[key] = None if value == "-" else [int(v) for v in value.split(",")]
            elif key == "client_id":
                cfg[key] = value
            elif key == "grant":
                cfg[key] = None if value == "-" else int(value, 0)
            elif key == "voice_every":
                cfg[key] = float(value)
            else:
                raise ValueError("unknown key " + key)
            return "OK"
        if verb == "reply":
            name = args[0]
            value = unescape(args[1]) if len(args) > 1 else b""
            cfg["reply_set"].add(name)
            cfg["reply"][name] = None if value == b"-" else value
            return "OK"
        if verb == "replyline":
            value = unescape(args[0]) if args else b""
            cfg["replyline"] = None if value == b"-" else value
            return "OK"
        if verb == "account":
            cfg["accounts"][args[0].lower()] = (None if args[1] == "*" else unescape(args[1]).decode(),
                                                args[2].upper())
            return "OK"
        if verb == "log":
            start = int(args[0]) if args else 0
            with self.log.cond:
                entries = self.log.entries[start:]
            out = ["OK %d" % len(entries)]
            for idx, ms, session, kind, data in entries:
                out.append("%d %.1f %d %s %s" % (idx, ms, session, kind, binascii.hexlify(data).decode() or "-"))
            return "\n".join(out)
        if verb == "clear":
            self.log.clear()
            return "OK"
        if verb == "wait":
            kind, prefix = args[0].upper(), (b"" if args[1] == "-" else unescape(args[1]))
            found = self.log.wait_for(kind, prefix, int(args[2]), int(args[3]))
            return "ERR timeout" if found is False else "OK %d" % (found[0] if found else -1)
        if verb == "down":
            self.down()
            return "OK"
        if verb == "up":
            self.up()
            return "OK"
        if verb == "drops":
            return self.chaos.report(self.session()) if self.chaos else "ERR drops are off (no --drop-seed)"
        s = self._need_session()
        if verb == "send":
            return "OK" if s.send(unescape(args[0])) else "ERR send failed"
        if verb == "marker":
            return "OK" if s.send_marker(int(args[0]), unescape(args[1]) if len(args) > 1 else b"") else "ERR"
        if verb == "ka":
            return "OK" if s.send_marker(0) else "ERR"
        if verb == "ka137":
            return "OK" if s.send_marker(137) else "ERR"
        if verb == "own":
            return "OK" if s.send_own_index(int(args[0]) if args else None) else "ERR"
        if verb in ("voice", "short"):
            interval = int(args[2]) if len(args) > 2 else (40 if verb == "short" else 200)
            s.voice(int(args[0]), int(args[1]), interval, short=verb == "short", end="noend" not in args)
            return "OK"
        if verb == "stopvoice":
            s.stop_voice()
            s.busy_until = 0.0
            return "OK"
        if verb == "networks":
            names = [] if args[0] == "-" else [unescape(n) for n in args[0].split(",") if n]
            return "OK" if s.send_networks(names) else "ERR"
        if verb == "clients":
            return "OK" if s.send_client_list() else "ERR"
        if verb == "list":
            marker = int(args[0])
            return "OK" if s.send_list(marker, [unescape(a) for a in args[1:]], prefix=marker in (3, 132)) else "ERR"
        if verb == "lines":
            return "OK" if s.send_marker(int(args[0]), b"".join(unescape(a) + b"\r\n" for a in args[1:])) else "ERR"
        if verb in ("message", "messageu"):
            ok = s.send_message(unescape(args[0]), unescape(args[1]), [unescape(a) for a in args[2:]],
                                utf8=verb == "messageu")
            return "OK" if ok else "ERR"
        if verb in ("trickle", "tricklex"):
            s.trickle([unescape(a) for a in args[1:]], int(args[0]), close=verb == "tricklex")
            return "OK"
        if verb == "flood":
            s.flood(unescape(args[2]), int(args[0]), float(args[1]))
            return "OK"
        if verb == "close":
            s.close()
            return "OK"
        raise ValueError("unknown command (try help)")


def self_check(server):
    """A small client against the server: login, lists, voice both ways, log."""
    port = server.zol.getsockname()[1]
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    f = c.makefile("rwb", buffering=0)
    f.write(b"CT:<VX>2014004</VX><EA>a@b</EA><PW>x</PW><ON>N0CALL, Test</ON><CL>2</CL>"
            b"<BC>PC Only</BC><DS></DS><NN></NN><CT></CT><NT>TEST</NT><CEF>24</CEF>\r\n")
    assert f.readline() == b"2014004\r\n"
    answer = dict(parse_items(f.readline().rstrip(b"\r\n")))
    assert answer[b"AL"] == b"OK" and answer[b"SV"] == b"2014004" and answer[b"SEF"] == b"24", answer
    assert answer[b"ID"] == b"N0CALL", answer
    f.write(b"RX0\r\n")
    assert f.read(1) == b"\x05" and f.readline() == b"1\r\n" and f.readline() == b"TEST\r\n"
    assert f.read(1) == b"\x03" and f.read(2) == b"\x00\x00" and f.readline() == b"1\r\n"
    assert b"<ID>N0CALL</ID>" in f.readline()
    assert server.command("voice 1 2 20") == "OK"
    for n in range(2):
        packet = f.read(1 + 2 + 5 * BLOCK)
        assert packet[:3] == b"\x02\x00\x01", packet[:3]
        assert packet[3:] == b"".join(server.blocks[(5 * n + i) % len(server.blocks)] for i in range(5))
    assert f.read(1) == b"\x00"
    f.write(b"TX0\r\n")
    assert f.read(3) == b"\x01\x00\x01"
    f.write(b"TX1\r\n" + SILENCE_BLOCK * 5 + b"TX8\r\n" + SILENCE_BLOCK + b"P\r\nRX0\r\n")
    assert server.command("wait LINE RX0 2 2000").startswith("OK")
    kinds = [(e[3], e[4][:3]) for e in server.log.entries if e[3] not in ("OUT",)]
    assert kinds == [("CONNECT", b""), ("LOGIN", b"CT:"), ("LINE", b"RX0"), ("LINE", b"TX0"),
                     ("VOICE", b"1" + SILENCE_BLOCK[:2]), ("VOICE", b"8" + SILENCE_BLOCK[:2]),
                     ("LINE", b"P"), ("LINE", b"RX0")], kinds
    voice = [e for e in server.log.entries if e[3] == "VOICE"]
    assert len(voice[0][4]) == 1 + 5 * BLOCK and len(voice[1][4]) == 1 + BLOCK
    assert server.command("log").startswith("OK ")
    f.close()
    c.close()
    assert server.command("wait CLOSE - 1 2000").startswith("OK")
    # A refused login: the answer carries the rule's word and nothing follows.
    server.command("account bad@x * BLOCK")
    c = socket.create_connection(("127.0.0.1", port), timeout=5)
    f = c.makefile("rwb", buffering=0)
    f.write(b"CT:<VX>2014004</VX><EA>BAD@x</EA><PW></PW>\r\n")
    f.readline()
    assert dict(parse_items(f.readline().rstrip()))[b"AL"] == b"BLOCK"
    f.close()
    c.close()
    print("self-check passed")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="Send `help` to the control port for the commands.")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to listen on")
    p.add_argument("--port", type=int, default=0, help="ZOL port (0: pick a free one)")
    p.add_argument("--control-port", type=int, default=0, help="control port (0: pick a free one)")
    p.add_argument("--voice", help="WAV49 (GSM 06.10) file whose blocks the voice packets carry")
    p.add_argument("--voice-every", type=float, default=0, metavar="S",
                   help="send a 3-second voice burst every S seconds (0: only on command)")
    p.add_argument("--voice-talker", type=int, default=2, help="talker index of --voice-every bursts")
    p.add_argument("--account", action="append", metavar="EMAIL[:PASSWORD]:ANSWER",
                   help="login rule (answer OK, ADMIN, NETOWNER, OWNER, WRONG, BLOCK, DUPL, ERROR)")
    p.add_argument("--unknown-answer", default="WRONG", help="AL for e-mail addresses without a rule")
    p.add_argument("--reply", action="append", metavar="TAG=VALUE", help="tag of the answer line")
    p.add_argument("--server-version", default="2014004", help="SV of the answer line")
    p.add_argument("--last-version", default="2014004", help="the first reply line")
    p.add_argument("--grant", type=lambda v: int(v, 0), default=0xFFFF,
                   help="SEF := CEF & GRANT when the client sends CEF (default all)")
    p.add_argument("--client-id", help="ID given to the client (default: its callsign)")
    p.add_argument("--client", action="append", metavar="ID[:OPERATOR]", help="another client in the list")
    p.add_argument("--own-index", type=int, default=1, help="the client's 1-based place in the list")
    p.add_argument("--networks", default="TEST", help="comma-separated networks list, - for none")
    p.add_argument("--no-networks", action="store_true", help="do not send the networks list at login")
    p.add_argument("--no-list", action="store_true", help="do not send the client list at login")
    p.add_argument("--keepalive", type=int, default=1000, metavar="MS", help="KA(0) period, 0 for none")
    p.add_argument("--approve", default="auto", choices=("auto", "never"), help="answer TX0 with the own index")
    p.add_argument("--approve-delay", type=int, default=0, metavar="MS")
    p.add_argument("--silent", action="store_true", help="never answer the login line")
    p.add_argument("--drop-seed", type=int, metavar="SEED",
                   help="drop every connection at a random point chosen with this seed (see `drops`)")
    p.add_argument("--drop-points", default=",".join(Chaos.POINTS), metavar="P,P",
                   help="the points --drop-seed chooses from: " + ",".join(Chaos.POINTS))
    p.add_argument("--stdin", action="store_true", help="also read commands from standard input")
    p.add_argument("--self-check", action="store_true", help="run the self-check and exit")
    args = p.parse_args()
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        raise SystemExit("the test server listens on loopback only")
    if args.self_check:
        args.keepalive = 0
        args.voice = args.voice or os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "tone1k.wav")
    server = Server(args)
    server.start()
    if args.self_check:
        self_check(server)
        return 0
    print("ZOLSERVER port=%d control=%d" % (server.zol.getsockname()[1], server.control.getsockname()[1]),
          flush=True)
    if args.stdin:
        def console():
            for line in sys.stdin:
                if line.strip():
                    print(server.command(line.strip()).replace("\\n", "\n"), flush=True)
        threading.Thread(target=console, daemon=True).start()
    try:
        server.stopping.wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

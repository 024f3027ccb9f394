#!/usr/bin/env python3
"""The chaos soak: larkpost run many times, several at once, all appending to one shared
Larkpost.log, against a loopback server that chooses per connection at random how to misbehave:
deliver normally, 421 at the greeting, 4xx or 5xx at MAIL, RCPT or the end of data, a reset or a
close at any point (before the greeting, mid-dialogue, mid-DATA, right after the end-of-data
line), a stall past the time-out, junk (garbage lines, a 100 KB line, a code like 2x0 or 999,
binary bytes, a multi-line reply that never ends, one line per almost-time-out), slow reading of
the message, and STARTTLS on part of the connections.

Every run is then checked: it ended within the bound the README states, its exit code is 0 or 1,
exit 0 only for a message the server accepted, exit 1 for an accepted message only when it says
the message may have been delivered, no message delivered twice, no sanitizer report; and the
shared log: every run's block present, whole and not interleaved, one success line per exit-0
run, one exception line per failed attempt, every line valid UTF-8 and never re-encoded.

    soak.py --binary build/src/larkpost --runs 1000 --parallel 8
Exit status 0 when every check held; the last line says how many runs passed and failed."""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

MARK = "Gr\u00fc\u00dfe"  # non-ASCII text in every run's block: it must never be re-encoded
BODY = "All volumes copied.\n"
TIME_STAMP = re.compile(r"^\S+ \S+ ")
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:")
# Runs sharing one Larkpost.log: the file keeps 5000 lines, a run writes up to about 30.
RUNS_PER_LOG = 120


class Ledger:
    """What the server saw, per run (the run's number is its EHLO name)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.accepted = {}  # run -> how often a whole message got 250
        self.whole = {}  # run -> how often a whole message came and got no 4xx/5xx answer
        self.connections = 0
        self.behaviours = {}

    def note(self, table, run):
        with self.lock:
            table[run] = table.get(run, 0) + 1

    def chose(self, behaviour):
        with self.lock:
            self.connections += 1
            self.behaviours[behaviour] = self.behaviours.get(behaviour, 0) + 1


# Behaviour: (name, weight). Faults name the step they hit.
BEHAVIOURS = [
    ("deliver", 30), ("deliver-slow-reader", 3), ("greeting-421", 3), ("reset-before-greeting", 2),
    ("close-before-greeting", 2), ("mail-451", 3), ("mail-550", 2), ("rcpt-450", 3),
    ("rcpt-550", 2), ("data-end-451", 3), ("data-end-554", 2), ("reset-mid-dialogue", 3),
    ("close-mid-dialogue", 3), ("reset-mid-data", 3), ("close-mid-data", 2),
    ("reset-after-end-of-data", 2), ("close-after-end-of-data", 2), ("stall", 2),
    ("garbage-line", 2), ("long-line", 1), ("code-2x0", 1), ("code-999-after-data", 2),
    ("binary-greeting", 2), ("endless-reply", 1), ("reply-just-inside-time-out", 1),
    ("trickling-reader", 1), ("reset-in-handshake", 2), ("close-in-handshake", 2),
    ("stall-in-handshake", 1),
]


class ChaosServer:
    def __init__(self, folder, timeout, seed, tls_share):
        self.timeout = timeout
        self.random = random.Random(seed)
        self.random_lock = threading.Lock()
        self.tls_share = tls_share
        self.ledger = Ledger()
        key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=mx.test"],
                       check=True, capture_output=True)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def choose(self):
        with self.random_lock:
            names = [n for n, _ in BEHAVIOURS]
            weights = [w for _, w in BEHAVIOURS]
            return self.random.choices(names, weights)[0], self.random.random() < self.tls_share

    def accept_loop(self):
        self.sock.settimeout(0.5)
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def stop(self):
        self.stopped = True
        self.sock.close()

    def serve(self, conn):
        behaviour, tls = self.choose()
        self.ledger.chose(behaviour + (" +TLS" if tls else ""))
        conn.settimeout(self.timeout * 10 + 30)
        try:
            Session(self, conn, behaviour, tls).run()
        except (Fault, OSError, ssl.SSLError, ConnectionError, ValueError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass


class Fault(Exception):
    pass


class Session:
    def __init__(self, server, conn, behaviour, tls):
        self.server, self.conn, self.behaviour, self.tls = server, conn, behaviour, tls
        self.pending = b""
        self.run_name = None
        self.t = server.timeout

    def send(self, data):
        self.conn.sendall(data)

    def line(self):
        while b"\n" not in self.pending:
            data = self.conn.recv(65536)
            if not data:
                raise ConnectionError("client closed")
            self.pending += data
        head, _, self.pending = self.pending.partition(b"\n")
        return head.rstrip(b"\r")

    def reset(self):
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        self.conn.close()
        raise Fault()

    def close(self):
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.conn.close()
        raise Fault()

    def stall(self):
        time.sleep(self.t + 1.5)
        self.close()

    def is_(self, *names):
        return self.behaviour in names

    def answer(self, step, ok):
        """The reply to the command of `step` ("MAIL", "RCPT", "DATA-END"), or a fault there."""
        b = self.behaviour
        if step == "MAIL" and b == "mail-451":
            return self.send(b"451 4.3.0 try again later\r\n")
        if step == "MAIL" and b == "mail-550":
            return self.send(b"550 5.7.1 sender refused\r\n")
        if step == "RCPT" and b == "rcpt-450":
            return self.send(b"450 4.2.1 mailbox busy\r\n")
        if step == "RCPT" and b == "rcpt-550":
            return self.send(b"550 5.1.1 no such user\r\n")
        if step == "RCPT" and b in ("reset-mid-dialogue", "close-mid-dialogue"):
            return self.reset() if b.startswith("reset") else self.close()
        if step == "MAIL" and b == "stall":
            return self.stall()
        if step == "MAIL" and b == "garbage-line":
            return self.send(b"this is no reply at all\r\n")
        if step == "MAIL" and b == "long-line":
            return self.send(b"250-" + b"x" * 100000 + b"\r\n250 ok\r\n")
        if step == "MAIL" and b == "code-2x0":
            return self.send(b"2x0 what\r\n")
        if step == "MAIL" and b == "endless-reply":
            while True:
                self.send(b"250-and more and more\r\n" * 50)
        if step == "MAIL" and b == "reply-just-inside-time-out":
            while True:
                self.send(b"250-still here\r\n")
                time.sleep(self.t * 0.75)
        return self.send(ok)

    def read_message(self):
        """Reads the message up to its end-of-data line, slowly for the slow behaviours."""
        data = self.pending
        self.pending = b""
        slow = self.is_("deliver-slow-reader")
        trickle = self.is_("trickling-reader")
        broken = self.is_("reset-mid-data", "close-mid-data")
        taken = 0
        while not (data.endswith(b"\r\n.\r\n") or b"\r\n.\r\n" in data[-8:]) and \
                not data == b".\r\n":
            if broken and taken > 200:
                return self.reset() if self.is_("reset-mid-data") else self.close()
            if trickle:
                time.sleep(self.t * 0.75)
                chunk = self.conn.recv(16)
            elif slow:
                time.sleep(0.05)
                chunk = self.conn.recv(16384)
            else:
                chunk = self.conn.recv(65536)
            if not chunk:
                raise ConnectionError("client closed in the data")
            data += chunk
            taken += len(chunk)
        end = data.find(b"\r\n.\r\n")
        self.pending = data[end + 5:] if end >= 0 else b""
        return data

    def ehlo(self, starttls_offered):
        words = self.line().split()
        self.run_name = words[1].decode("ascii", "replace") if len(words) > 1 else "?"
        extensions = [b"250-mx.test", b"250-8BITMIME"]
        if starttls_offered:
            extensions.append(b"250-STARTTLS")
        extensions.append(b"250 SIZE 10000000")
        self.send(b"\r\n".join(extensions) + b"\r\n")

    def run(self):
        b = self.behaviour
        if b == "reset-before-greeting":
            time.sleep(0.05)
            self.reset()
        if b == "close-before-greeting":
            self.close()
        if b == "greeting-421":
            self.send(b"421 4.3.2 mx.test busy\r\n")
            self.close()
        if b == "binary-greeting":
            self.send(b"ab\xff\x2d \x00\x1b[2J\xc3\r\n")
            time.sleep(0.2)
            self.close()
        self.send(b"220 mx.test ESMTP chaos\r\n")
        self.ehlo(self.tls)
        if self.tls:
            command = self.line()
            if command.upper() != b"STARTTLS":
                raise ConnectionError("no STARTTLS")
            self.send(b"220 2.0.0 Ready to start TLS\r\n")
            if b == "reset-in-handshake":
                self.reset()
            if b == "close-in-handshake":
                self.conn.recv(4096)  # the ClientHello
                self.close()
            if b == "stall-in-handshake":
                self.conn.recv(4096)
                self.stall()
            self.conn = self.server.tls.wrap_socket(self.conn, server_side=True)
            self.pending = b""
            self.ehlo(False)
        while True:
            command = self.line()
            verb = command[:4].upper()
            if verb == b"MAIL":
                self.answer("MAIL", b"250 2.1.0 Ok\r\n")
            elif verb == b"RCPT":
                self.answer("RCPT", b"250 2.1.5 Ok\r\n")
            elif verb == b"DATA":
                self.send(b"354 go ahead\r\n")
                self.read_message()
                self.end_of_data()
            elif verb == b"RSET":
                self.send(b"250 2.0.0 Ok\r\n")
            elif verb == b"QUIT":
                self.send(b"221 2.0.0 Bye\r\n")
                return
            else:
                self.send(b"502 5.5.2 what?\r\n")

    def end_of_data(self):
        b = self.behaviour
        ledger = self.server.ledger
        if b == "data-end-451":
            return self.send(b"451 4.3.0 try again later\r\n")
        if b == "data-end-554":
            return self.send(b"554 5.7.1 refused\r\n")
        # From here the server has the whole message and keeps it: it may have been delivered.
        ledger.note(ledger.whole, self.run_name)
        if b == "reset-after-end-of-data":
            self.reset()
        if b == "close-after-end-of-data":
            self.close()
        if b == "code-999-after-data":
            return self.send(b"999 What\r\n250 2.0.0 queued anyway\r\n")
        ledger.note(ledger.accepted, self.run_name)
        self.send(b"250 2.0.0 queued as CHAOS\r\n")


def bound(timeout, retries, retry_wait, size):
    """The README's bound of a run: (retries + 1) attempts, each waiting at most one time-out for
    the connect, the greeting, EHLO, STARTTLS, the handshake, EHLO again, MAIL, RCPT, DATA, each
    64 KiB of the message, the end of data and QUIT (12 + size / 64 KiB waits), plus the retry
    waits (retry_wait, doubled each time); 2 seconds more for starting and ending the program."""
    waits = 12 + size // 65536 + 1
    retry_waits = sum(min(retry_wait * 2 ** i, 3600) for i in range(retries))
    return (retries + 1) * waits * timeout + retry_waits + 2


def run_one(args, folder, n, size_files):
    ini = os.path.join(folder, f"soak-{MARK}-{n}.ini")
    with open(ini, "w", encoding="utf-8") as f:
        f.write("[Larkpost]\r\n"
                f"Timeout={args.timeout}\r\nSaveLog=1\r\nContentType=0\r\n"
                f"BodyFile={os.path.join(folder, 'body.txt')}\r\n")
    attachment = size_files[n % len(size_files)]
    cmd = [args.binary, "/S", ini, "/HOST", "127.0.0.1", "/PORT", str(args.port),
           "/HELONAME", f"run{n}", "/FROM", "soak@example.test", "/TO", "ops@example.test",
           "/SUBJECT", f"soak {n} {MARK}", "/RETRY", str(args.retries),
           "/RETRYWAIT", str(args.retry_wait)]
    if attachment:
        cmd += ["/FILES", attachment[0]]
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
    env.update({"LC_ALL": "C.UTF-8", "TZ": "UTC"})
    limit = bound(args.timeout, args.retries, args.retry_wait, attachment[1] if attachment else 0)
    started = time.monotonic()
    try:
        p = subprocess.run(cmd, cwd=folder, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=limit * 3 + 30)
        code, err = p.returncode, p.stderr
    except subprocess.TimeoutExpired as e:
        code, err = "hung", e.stderr or b""
    elapsed = time.monotonic() - started
    return {"n": n, "code": code, "err": err, "elapsed": elapsed, "limit": limit,
            "folder": folder}


def check_log(folder, results, problems):
    with open(os.path.join(folder, "Larkpost.log"), "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        problems.append(f"{folder}: Larkpost.log is not valid UTF-8 ({e})")
        text = raw.decode("utf-8", "replace")
    lines = text.split("\r\n")
    if lines and lines[-1] == "":
        lines.pop()
    if "\u00c3" in text or "\ufffd" in text:
        problems.append(f"{folder}: Larkpost.log holds re-encoded or replaced text")
    starts = {}
    for i, line in enumerate(lines):
        if line and not TIME_STAMP.match(line):
            problems.append(f"{folder}: torn line {i + 1}: {line[:80]!r}")
        m = re.search(r" Settings read from .*soak-" + MARK + r"-(\d+)\.ini$", line)
        if m:
            starts.setdefault(int(m.group(1)), []).append(i)
    order = sorted((found[0], n) for n, found in starts.items())
    blocks = {}
    for k, (start, n) in enumerate(order):
        end = order[k + 1][0] if k + 1 < len(order) else len(lines)
        blocks[n] = lines[start:end]
        if len(starts[n]) != 1:
            problems.append(f"run {n}: its block is in the shared log {len(starts[n])} times")
    for r in results:
        n = r["n"]
        block = blocks.get(n)
        if not block:
            problems.append(f"run {n}: its block is missing from the shared log")
            continue
        if sum(1 for line in block if line == "") != 1:
            problems.append(f"run {n}: its block is not whole or is interleaved")
        successes = sum(1 for line in block if line.endswith(" Message sent successfully."))
        if successes != (1 if r["code"] == 0 else 0):
            problems.append(f"run {n}: {successes} success lines for exit {r['code']}")
        attempts = sum(1 for line in block if re.search(r" Attempt \d+ of \d+\.$", line))
        exceptions = sum(1 for line in block if " Exception: " in line)
        failed = attempts - (1 if r["code"] == 0 else 0)
        if r["code"] in (0, 1) and exceptions != failed:
            problems.append(f"run {n}: {exceptions} exception lines for {failed} failed attempts")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.environ.get("LARKPOST_BINARY"))
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--parallel", type=int, default=8)
    parser.add_argument("--timeout", type=int, default=2)
    parser.add_argument("--retries", type=int, default=3)
    parser.add_argument("--retry-wait", type=int, default=1)
    parser.add_argument("--tls-share", type=float, default=0.3)
    parser.add_argument("--seed", type=int, default=int(os.environ.get("LARKPOST_SOAK_SEED", "25")))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folder")
    args = parser.parse_args()
    if not args.binary:
        parser.error("--binary or LARKPOST_BINARY is needed")
    scratch = tempfile.mkdtemp(prefix="larkpost-soak-")
    server = ChaosServer(scratch, args.timeout, args.seed, args.tls_share)
    args.port = server.port
    # Files of a few sizes: most runs send a small message, some a larger one.
    size_files = [None, None, None]
    for size in (200 << 10, 1 << 20):
        path = os.path.join(scratch, f"attachment-{size}.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        size_files.append((path, size * 4 // 3 + 4096))
    folders = []
    for start in range(0, args.runs, RUNS_PER_LOG):
        folder = os.path.join(scratch, f"logs-{start // RUNS_PER_LOG}")
        os.makedirs(folder)
        shutil.copy(args.binary, folder)  # the log goes beside the program
        with open(os.path.join(folder, "body.txt"), "w") as f:
            f.write(BODY)
        folders.append(folder)
    binaries = {f: os.path.join(f, os.path.basename(args.binary)) for f in folders}
    started = time.monotonic()
    results = []
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        futures = []
        for n in range(args.runs):
            folder = folders[n // RUNS_PER_LOG]
            local = argparse.Namespace(**vars(args))
            local.binary = binaries[folder]
            futures.append(pool.submit(run_one, local, folder, n, size_files))
        for fut in futures:
            results.append(fut.result())
    wall = time.monotonic() - started
    server.stop()

    problems = []
    ledger = server.ledger
    for r in results:
        n, code, err = r["n"], r["code"], r["err"].decode("utf-8", "replace")
        name = f"run{n}"
        maybe = "may have been delivered" in err
        try:
            r["err"].decode("utf-8")
        except UnicodeDecodeError:
            problems.append(f"run {n}: standard error is not valid UTF-8")
        if code not in (0, 1):
            problems.append(f"run {n}: exit {code}: {err[-300:]}")
        if r["elapsed"] > r["limit"]:
            problems.append(f"run {n}: {r['elapsed']:.1f} s, past its bound of {r['limit']} s")
        if code == 0 and ledger.accepted.get(name, 0) == 0:
            problems.append(f"run {n}: exit 0, but the server accepted no message")
        if ledger.whole.get(name, 0) > 1:
            problems.append(f"run {n}: delivered {ledger.whole[name]} times")
        if code == 1 and ledger.accepted.get(name, 0) > 0 and not maybe:
            problems.append(f"run {n}: exit 1 for an accepted message: {err.strip()[-300:]}")
        if SANITIZER.search(err):
            problems.append(f"run {n}: sanitizer report: {err[:500]}")
    for folder in folders:
        check_log(folder, [r for r in results if r["folder"] == folder], problems)

    failed_runs = {int(m.group(1)) for m in (re.match(r"run (\d+):", p) for p in problems) if m}
    codes = {}
    for r in results:
        codes[r["code"]] = codes.get(r["code"], 0) + 1
    slowest = max(results, key=lambda r: r["elapsed"])
    print(f"soak: {args.runs} runs, {args.parallel} at a time, Timeout={args.timeout} "
          f"/RETRY {args.retries} /RETRYWAIT {args.retry_wait}, seed {args.seed}: "
          f"{wall:.0f} s wall, {ledger.connections} connections")
    print("exit codes: " + ", ".join(f"{c}: {k}" for c, k in sorted(codes.items(), key=str)))
    print(f"longest run: {slowest['elapsed']:.1f} s (its bound {slowest['limit']} s); "
          f"messages accepted: {sum(ledger.accepted.values())}, "
          f"'may have been delivered': {sum('may have been delivered' in r['err'].decode('utf-8', 'replace') for r in results)}")
    print("behaviours: " + ", ".join(f"{b} {k}" for b, k in sorted(ledger.behaviours.items())))
    for p in problems[:50]:
        print("PROBLEM " + p)
    if args.keep or problems:
        print(f"scratch folder kept: {scratch}")
    else:
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{args.runs - len(failed_runs)} passed, {len(failed_runs)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

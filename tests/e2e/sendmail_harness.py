"""Helpers for the tests of the sendmail entry and the queue: a sandbox with a link named
"sendmail" and a capturing wrapper, the comparison of a delivered message with what a caller
handed over, and a one-connection SMTP server that can misbehave after the end of data."""

import os
import socket
import subprocess
import threading

from harness import RUN_ENV_FIXED, LarkpostTestCase

# Header fields Postfix writes when it delivers: they are the server's, not the message's.
DELIVERY_FIELDS = {"return-path", "delivered-to", "received", "x-original-to"}

CAPTURE = """#!/bin/sh
# Records what the caller hands over, then hands it on unchanged.
printf '%s\\n' "$@" > "{dir}/args.txt"
tee "{dir}/input.eml" | "{dir}/sendmail" "$@"
"""


def fields_and_body(raw):
    """The header fields (name, raw bytes with continuation lines) and the body of a message with
    LF or CR LF line ends, all as LF."""
    raw = raw.replace(b"\r\n", b"\n")
    head, _, body = raw.partition(b"\n\n")
    fields = []
    for line in head.split(b"\n"):
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1][1] += b"\n" + line
        else:
            fields.append([line.split(b":", 1)[0].decode().lower(), line])
    return fields, body


def without(raw, names):
    """The message without the header fields named (lower case), line ends as LF."""
    fields, body = fields_and_body(raw)
    kept = [f[1] for f in fields if f[0] not in names]
    return b"\n".join(kept) + b"\n\n" + body


class SendmailCase(LarkpostTestCase):
    def setUp(self):
        super().setUp()
        os.symlink("larkpost", self.box.path("sendmail"))
        wrapper = self.box.write("capture-sendmail", CAPTURE.format(dir=self.box.dir))
        os.chmod(wrapper, 0o755)

    def settings(self, port, extra=""):
        self.box.write("Larkpost.ini", f"[Larkpost]\r\nHost=127.0.0.1\r\nPort={port}\r\n"
                                       f"FromAddr=relay-user@example.test\r\n{extra}")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(RUN_ENV_FIXED)
        env.update(extra)
        return env

    def sendmail(self, *args, data=b"", timeout=60, program="sendmail"):
        p = subprocess.run([self.box.path(program), *args], cwd=self.box.dir, env=self.env(),
                           input=data, capture_output=True, timeout=timeout)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def handed_over(self):
        return self.box.read("input.eml")

    def added_fields(self, delivered):
        """Names of the fields the entry added: in the delivered copy and not in what the caller
        handed over."""
        given = {f[0] for f in fields_and_body(self.handed_over())[0]}
        return {f[0] for f in fields_and_body(delivered)[0]} - given - DELIVERY_FIELDS

    def assertDeliveredAsHandedOver(self, delivered, may_add=("date", "message-id", "from"),
                                    removed=()):
        added = self.added_fields(delivered)
        self.assertLessEqual(added, set(may_add), "fields added beyond those a message must have")
        expected = without(self.handed_over(), set(removed))
        self.assertEqual(without(delivered, DELIVERY_FIELDS | added), expected)


class ScriptedServer:
    """One connection on loopback: greets, answers EHLO with `extensions`, MAIL with
    `mail_reply`, every other command with 250, and the end of data with `after_data` (None:
    hangs up without a word). With stall_at "DATA" it never answers DATA; with "END" it never
    answers the end of data; `stalled` is set when it begins to wait."""

    def __init__(self, extensions=(b"PIPELINING",), after_data=b"250 2.0.0 Ok\r\n",
                 mail_reply=b"250 Ok\r\n", stall_at=None):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.extensions = extensions
        self.after_data = after_data
        self.mail_reply = mail_reply
        self.stall_at = stall_at
        self.stalled = threading.Event()
        self.closing = threading.Event()
        self.received = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _stall(self):
        self.stalled.set()
        self.closing.wait(60)

    def _serve(self):
        self.sock.settimeout(30)
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(10)
        f = conn.makefile("rb")
        try:
            conn.sendall(b"220 mx.test ESMTP\r\n")
            while True:
                line = f.readline()
                if not line:
                    return
                self.received.append(line)
                verb = line[:4].upper()
                if verb == b"EHLO":
                    ext = b"".join(b"250-" + e + b"\r\n" for e in self.extensions)
                    conn.sendall(b"250-mx.test\r\n" + ext + b"250 HELP\r\n")
                elif verb == b"DATA":
                    if self.stall_at == "DATA":
                        return self._stall()
                    conn.sendall(b"354 go ahead\r\n")
                    while True:
                        data = f.readline()
                        self.received.append(data)
                        if data in (b".\r\n", b""):
                            break
                    if self.stall_at == "END":
                        return self._stall()
                    if self.after_data is None:
                        return
                    conn.sendall(self.after_data)
                elif verb == b"MAIL":
                    conn.sendall(self.mail_reply)
                elif verb == b"QUIT":
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 Ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.closing.set()
        self.sock.close()
        self.thread.join(15)

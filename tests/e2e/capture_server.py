"""A small SMTP server on loopback that keeps what it is sent: every command line, and for each
message the envelope and the exact bytes after DATA (dot-stuffing removed). It lists the EHLO
extensions it is given, and speaks plain text, STARTTLS or TLS from the first byte.
"""

import socket
import ssl
import threading
import time


class Message:
    def __init__(self, mail_from, rcpts, data):
        self.mail_from = mail_from  # the whole MAIL command line
        self.rcpts = rcpts          # the whole RCPT command lines
        self.data = data            # bytes after DATA up to the end-of-data line, unstuffed


class CaptureServer:
    def __init__(self, extensions=("8BITMIME",), tls=None, cert=None, key=None,
                 greeting="220 capture.test ESMTP ready", refused=(), deferred=()):
        """tls: None (plain), "starttls" (offers STARTTLS) or "implicit". refused: addresses
        RCPT refuses with 550 5.1.1; deferred: addresses it refuses for now, with 450 4.2.0 (a
        set the test may empty to let them through)."""
        self.extensions = list(extensions)
        self.refused = {address.lower() for address in refused}
        self.deferred = {address.lower() for address in deferred}
        self.tls = tls
        self.greeting = greeting
        self.context = None
        if tls:
            self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.context.load_cert_chain(cert, key)
        self.commands = []
        self.messages = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopped = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.stopped = True
        self.thread.join(5)
        self.sock.close()

    def _accept(self):
        deadline = time.monotonic() + 300
        while not self.stopped and time.monotonic() < deadline:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        conn.settimeout(30)
        try:
            if self.tls == "implicit":
                conn = self.context.wrap_socket(conn, server_side=True)
            self._dialogue(conn)
        except (OSError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _dialogue(self, conn):
        reader = conn.makefile("rb")
        send = lambda text: conn.sendall(text.encode() + b"\r\n")
        send(self.greeting)
        secure = self.tls == "implicit"
        mail_from, rcpts = None, []
        while True:
            line = reader.readline()
            if not line:
                return
            command = line.rstrip(b"\r\n").decode("utf-8", "replace")
            self.commands.append(command)
            verb = command.split(" ", 1)[0].upper()
            if verb in ("EHLO", "HELO"):
                offered = list(self.extensions)
                if self.tls == "starttls" and not secure:
                    offered.append("STARTTLS")
                lines = ["capture.test greets you"] + offered
                for i, text in enumerate(lines):
                    send(("250 " if i == len(lines) - 1 else "250-") + text)
            elif verb == "STARTTLS" and self.tls == "starttls" and not secure:
                send("220 2.0.0 Ready to start TLS")
                conn = self.context.wrap_socket(conn, server_side=True)
                reader = conn.makefile("rb")
                send = lambda text, c=conn: c.sendall(text.encode() + b"\r\n")
                secure = True
            elif verb == "MAIL":
                mail_from, rcpts = command, []
                send("250 2.1.0 Ok")
            elif verb == "RCPT":
                address = command.partition("<")[2].partition(">")[0]
                if address.lower() in self.refused:
                    send(f"550 5.1.1 <{address}>: Recipient address rejected: no such user")
                    continue
                if address.lower() in self.deferred:
                    send(f"450 4.2.0 <{address}>: Recipient address rejected: try again later")
                    continue
                rcpts.append(command)
                send("250 2.1.5 Ok")
            elif verb == "DATA":
                if not rcpts:
                    # As Postfix answers, and as RFC 2920 asks of a server that pipelines.
                    send("554 5.5.1 Error: no valid recipients")
                    continue
                send("354 End data with <CR><LF>.<CR><LF>")
                data = bytearray()
                while True:
                    chunk = reader.readline()
                    if not chunk or chunk == b".\r\n":
                        break
                    data += chunk[1:] if chunk.startswith(b".") else chunk
                self.messages.append(Message(mail_from, rcpts, bytes(data)))
                send("250 2.0.0 Ok: queued")
            elif verb == "RSET":
                mail_from, rcpts = None, []
                send("250 2.0.0 Ok")
            elif verb == "QUIT":
                send("221 2.0.0 Bye")
                return
            else:
                send("502 5.5.2 Error: command not recognized")

    def wait_for_messages(self, count=1, timeout=10):
        deadline = time.monotonic() + timeout
        while len(self.messages) < count and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.messages


def make_test_ca(folder):
    """A CA of the test's own and a server certificate for localhost and 127.0.0.1 it issued;
    returns the paths (ca, cert, key)."""
    import os
    import subprocess
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    p = lambda name: os.path.join(folder, name)
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-subj", "/CN=Larkpost Info Test CA", "-days", "2",
        "-keyout", p("ca.key"), "-out", p("ca.pem"))
    run("req", *ec, "-subj", "/CN=localhost", "-keyout", p("server.key"), "-out", p("server.csr"))
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-days", "2", "-extfile", p("server.ext"), "-out", p("server.pem"))
    # The chain the server presents: its own certificate, then the CA's.
    with open(p("chain.pem"), "w") as f:
        f.write(open(p("server.pem")).read() + open(p("ca.pem")).read())
    return p("ca.pem"), p("chain.pem"), p("server.key")

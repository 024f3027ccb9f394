"""A man in the middle on loopback against each connection-security road: a proxy that strips
STARTTLS from the EHLO reply on its way from a real Postfix, and an impostor that offers STARTTLS
(or implicit TLS) with a certificate of its own and reads whatever arrives. Where a check was
asked for or a new road taken, nothing secret or private may reach either of them; the specified
road (nothing chosen) still sends, with its warning when the login goes out unencrypted."""

import base64
import hashlib
import os
import socket
import ssl
import threading
import unittest

from harness import LarkpostTestCase, Postfix

postfix = None


def setUpModule():
    global postfix
    postfix = Postfix()


def tearDownModule():
    if postfix:
        postfix.close()


def fingerprint(pem_path):
    with open(pem_path) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return hashlib.sha256(der).hexdigest()


class Listener:
    """One connection on a loopback port, served on a thread; `seen` is every byte the client
    sent that the attacker could read (before TLS, or inside the attacker's own TLS)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.sock.settimeout(30)
        self.port = self.sock.getsockname()[1]
        self.seen = bytearray()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        conn.settimeout(30)
        try:
            self.serve(conn)
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()
        self.thread.join(30)


class StripProxy(Listener):
    """Passes the conversation to Postfix's STARTTLS port, without the STARTTLS line."""

    def serve(self, client):
        upstream = socket.create_connection(("127.0.0.1", int(postfix.tls_port)), timeout=30)
        done = threading.Event()

        def server_to_client():
            lines = []
            with upstream.makefile("rb") as f:
                for line in f:
                    lines.append(line)
                    if len(line) >= 4 and line[3:4] == b"-":
                        continue
                    kept = [l for l in lines if l[4:].strip().upper() != b"STARTTLS"]
                    # The last line of a reply carries a blank after its code.
                    kept = [l[:3] + b"-" + l[4:] for l in kept[:-1]] + [kept[-1][:3] + b" " + kept[-1][4:]]
                    client.sendall(b"".join(kept))
                    lines = []
            done.set()

        threading.Thread(target=server_to_client, daemon=True).start()
        with client.makefile("rb") as f:
            for line in f:
                self.seen += line
                upstream.sendall(line)
        upstream.shutdown(socket.SHUT_WR)
        done.wait(30)
        upstream.close()


class Impostor(Listener):
    """An SMTP server of its own with a certificate of its own, taking whatever it is given."""

    def __init__(self, implicit):
        conf = os.path.dirname(postfix.env["SELF_SIGNED_CERT"])
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(os.path.join(conf, "self-signed.pem"),
                                     os.path.join(conf, "self-signed.key"))
        self.implicit = implicit
        super().__init__()

    def serve(self, conn):
        try:
            self.converse(conn)
        finally:
            if self.tls_socket is not None:
                self.tls_socket.close()

    tls_socket = None

    def wrap(self, conn):
        self.tls_socket = self.context.wrap_socket(conn, server_side=True)
        return self.tls_socket

    def converse(self, conn):
        tls = self.implicit
        if tls:
            conn = self.wrap(conn)
        f = conn.makefile("rb")
        conn.sendall(b"220 impostor ESMTP\r\n")
        answers = []  # what AUTH LOGIN still asks for
        while True:
            line = f.readline()
            if not line:
                return
            self.seen += line
            verb = line[:4].upper()
            if answers:
                conn.sendall(answers.pop(0))
            elif verb == b"EHLO":
                conn.sendall(b"250-impostor\r\n250-AUTH LOGIN PLAIN\r\n" +
                             (b"" if tls else b"250-STARTTLS\r\n") + b"250 8BITMIME\r\n")
            elif line.upper().startswith(b"STARTTLS"):
                conn.sendall(b"220 go ahead\r\n")
                conn = self.wrap(conn)
                f = conn.makefile("rb")
                tls = True
            elif line.upper().startswith(b"AUTH LOGIN"):
                conn.sendall(b"334 VXNlcm5hbWU6\r\n")
                answers = [b"334 UGFzc3dvcmQ6\r\n", b"235 welcome\r\n"]
            elif verb == b"AUTH":
                conn.sendall(b"235 welcome\r\n")
            elif verb == b"DATA":
                conn.sendall(b"354 go on\r\n")
                while (l := f.readline()) not in (b".\r\n", b""):
                    self.seen += l
                conn.sendall(b"250 queued\r\n")
            elif verb == b"QUIT":
                conn.sendall(b"221 bye\r\n")
                return
            else:
                conn.sendall(b"250 ok\r\n")


class ManInTheMiddle(LarkpostTestCase):
    BODY = "the-private-body-text"

    def send(self, port, *switches, env=None, rcpt="mitm@example.test"):
        self.box.write("quick.ini", "[Larkpost]\nTimeout=10\nSaveLog=1\n")
        return self.box.run("/S", "quick.ini", "/HOST", "127.0.0.1", "/PORT", str(port),
                            "/AUTH", "1", "/USERID", postfix.user, "/PASS", postfix.password,
                            "/FROM", "sender@example.test", "/TO", rcpt,
                            "/SUBJECT", "private subject", "/BODY", self.BODY, *switches, env=env)

    def secrets(self):
        password = postfix.password.encode()
        return [password, base64.b64encode(password), b"AUTH", b"MAIL FROM", b"RCPT TO",
                self.BODY.encode(), b"private subject"]

    def test_each_road_against_each_attacker(self):
        ca = postfix.env["CA_FILE"]
        real = fingerprint(postfix.env["SERVER_CERT"])
        warning = ("larkpost: warning: 127.0.0.1 does not offer STARTTLS: the login goes out "
                   "unencrypted (/TLS REQUIRED refuses to send without encryption)\n")
        checks_need_tls = ("larkpost: The server 127.0.0.1 does not offer STARTTLS, and the "
                           "certificate check asked for (/VERIFY, /CAFILE or /FINGERPRINT) needs an "
                           "encrypted connection: nothing was sent.\n")
        refused = "larkpost: Certificate verification failed for 127.0.0.1: "
        # attacker, switches, outcome: "sent" (standard error as given) or the start of the error
        cases = [
            ("strip", [], ("sent", warning)),
            ("strip", ["/TLS", "AUTO"], ("sent", warning)),
            ("strip", ["/TLS", "REQUIRED"], "larkpost: TLS with 127.0.0.1 port "),
            ("strip", ["/VERIFY"], checks_need_tls),
            ("strip", ["/CAFILE", ca], checks_need_tls),
            ("strip", ["/FINGERPRINT", real], checks_need_tls),
            ("strip", ["/TLS", "NONE"], ("sent", "")),
            ("starttls impostor", [], ("sent", "")),
            ("starttls impostor", ["/TLS", "REQUIRED"], refused + "self-signed certificate"),
            ("starttls impostor", ["/TLS", "REQUIRED", "/NOVERIFY"], ("sent", "")),
            ("starttls impostor", ["/VERIFY"], refused + "self-signed certificate"),
            ("starttls impostor", ["/CAFILE", ca], refused + "self-signed certificate"),
            ("starttls impostor", ["/FINGERPRINT", real],
             refused + "certificate fingerprint mismatch"),
            ("implicit impostor", ["/TLS", "IMPLICIT"], refused + "self-signed certificate"),
            ("implicit impostor", ["/TLS", "IMPLICIT", "/CAFILE", ca],
             refused + "self-signed certificate"),
        ]
        for attacker, switches, outcome in cases:
            with self.subTest(attacker=attacker, switches=" ".join(switches)):
                peer = (StripProxy() if attacker == "strip"
                        else Impostor(implicit=attacker.startswith("implicit")))
                try:
                    r = self.send(peer.port, *switches)
                finally:
                    peer.close()
                seen = bytes(peer.seen)
                if isinstance(outcome, tuple):
                    self.assertEqual((r.code, r.err), (0, outcome[1]), r)
                    # The specified road: the attacker reads what was sent.
                    self.assertIn(self.BODY.encode(), seen)
                    continue
                self.assertEqual(r.code, 1, r)
                self.assertTrue(r.err.startswith(outcome), r)
                for secret in self.secrets():
                    self.assertNotIn(secret, seen, r)

    def test_none_with_a_check_is_a_setting_error_before_any_connection(self):
        peer = Impostor(implicit=False)
        try:
            r = self.send(peer.port, "/TLS", "NONE", "/VERIFY")
        finally:
            peer.close()
        self.assertEqual((r.code, r.err), (1, (
            "larkpost: Connection security NONE for 127.0.0.1 cannot carry the certificate check "
            "asked for (/VERIFY, /CAFILE or /FINGERPRINT): choose /TLS REQUIRED or IMPLICIT, or "
            "drop the check.\n")), r)
        self.assertEqual(bytes(peer.seen), b"")

    def test_required_verifies_against_the_system_store_by_default(self):
        # The test CA stands in for the system's authorities (SSL_CERT_FILE): Postfix's own
        # certificate passes without any check switch.
        r = self.send(postfix.tls_port, "/TLS", "REQUIRED", "/LOG",
                      env={"SSL_CERT_FILE": postfix.env["CA_FILE"]}, rcpt="verified@example.test")
        self.assertSent(r)
        self.assertIn("Certificate verification: ok", self.box.log_texts())
        self.assertEqual(len(postfix.wait_for("verified@example.test")), 1)


if __name__ == "__main__":
    unittest.main()

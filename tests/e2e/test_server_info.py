"""/INFO of the real binary against the capture server: plain, STARTTLS and TLS from the first
byte, with a CA of the test's own; the fingerprint it prints is openssl's."""

import shutil
import subprocess
import tempfile
import unittest

from capture_server import CaptureServer, make_test_ca
from harness import LarkpostTestCase

ca = chain = key = folder = None


def setUpModule():
    global ca, chain, key, folder
    folder = tempfile.mkdtemp(prefix="larkpost-e2e-info-")
    ca, chain, key = make_test_ca(folder)


def tearDownModule():
    shutil.rmtree(folder, ignore_errors=True)


def openssl_fingerprint(pem):
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", pem],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]


class ServerInfo(LarkpostTestCase):
    EXTENSIONS = ["PIPELINING", "SIZE 10240000", "AUTH PLAIN LOGIN", "8BITMIME"]

    def info(self, tls, *switches):
        server = CaptureServer(extensions=self.EXTENSIONS, tls=tls, cert=chain, key=key)
        self.addCleanup(server.close)
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(server.port), "/INFO",
                         "/TO", "never@example.test", *switches)
        return r, server

    def test_plain_starttls_and_implicit_tls(self):
        server_fp = openssl_fingerprint(folder + "/server.pem")
        ca_fp = openssl_fingerprint(ca)
        extensions = "".join("  " + e + "\n" for e in self.EXTENSIONS)
        cases = [
            ("plain", None, [], "STARTTLS: not offered: a send would go on in plain text\n", None),
            ("STARTTLS, system authorities", "starttls", [], "STARTTLS: taken\n",
             "Verification: failed: self-signed certificate in certificate chain (against the "
             "system's authorities, for 127.0.0.1)\n"),
            ("STARTTLS, test CA", "starttls", ["/CAFILE", ca], "STARTTLS: taken\n",
             "Verification: passed (against the authorities in " + ca + ", for 127.0.0.1)\n"),
            ("implicit TLS, test CA", "implicit", ["/TLS", "IMPLICIT", "/CAFILE", ca], None,
             "Verification: passed (against the authorities in " + ca + ", for 127.0.0.1)\n"),
            ("implicit TLS, pinned", "implicit", ["/TLS", "IMPLICIT", "/FINGERPRINT", server_fp],
             None, "Verification: passed (against the pinned fingerprint)\n"),
        ]
        for name, tls, switches, starttls, verification in cases:
            with self.subTest(name):
                r, server = self.info(tls, *switches)
                self.assertEqual((r.code, r.err), (0, ""), r)
                out = r.out
                self.assertIn("Greeting:\n  220 capture.test ESMTP ready\n", out)
                self.assertIn("Extensions (EHLO):\n" + extensions, out)
                self.assertTrue(out.endswith("Size limit: 10240000 octets\n"
                                             "AUTH mechanisms: PLAIN LOGIN\n"), out)
                if starttls:
                    self.assertIn(starttls, out)
                if verification is None:
                    self.assertNotIn("\nTLS:", out)
                    self.assertEqual(server.commands, ["EHLO Larkpostv1.0.0.0", "QUIT"])
                    continue
                self.assertRegex(out, r"\nTLS: TLSv1\.[23], [A-Z0-9_-]+, \d+ bits")
                self.assertIn("Certificate 1 of 2 (the server's):\n  Subject:     /CN=localhost\n"
                              "  Issuer:      /CN=Larkpost Info Test CA\n", out)
                self.assertIn("  Names:       DNS:localhost, IP:127.0.0.1\n"
                              "  SHA-256:     " + server_fp + "\n", out)
                self.assertIn("  SHA-256:     " + ca_fp + "\n", out)
                self.assertIn(verification, out)
                # No login and no mail, whatever the server offers.
                expected = ["EHLO Larkpostv1.0.0.0", "QUIT"]
                if tls == "starttls":
                    expected = ["EHLO Larkpostv1.0.0.0", "STARTTLS", "EHLO Larkpostv1.0.0.0",
                                "QUIT"]
                    self.assertIn("Extensions after STARTTLS (EHLO again):\n" + extensions, out)
                self.assertEqual(server.commands, expected)

    def test_printed_fingerprint_pins_the_server(self):
        r, _ = self.info("starttls")
        fingerprint = r.out.split("SHA-256:     ", 1)[1].split("\n", 1)[0]
        server = CaptureServer(extensions=["8BITMIME"], tls="starttls", cert=chain, key=key)
        self.addCleanup(server.close)
        sent = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(server.port),
                            "/FINGERPRINT", fingerprint, "/FROM", "a@example.test",
                            "/TO", "b@example.test", "/SUBJECT", "pinned", "/BODY", "x")
        self.assertSent(sent)
        self.assertEqual(len(server.wait_for_messages(1)), 1)

    def test_starttls_offered_but_refused(self):
        server = CaptureServer(extensions=["STARTTLS", "8BITMIME"])
        self.addCleanup(server.close)
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(server.port), "/INFO")
        self.assertEqual(r.code, 1, r)
        self.assertIn("STARTTLS: offered, the switch to TLS failed\n", r.out)
        self.assertNotIn("STARTTLS: taken", r.out)
        self.assertIn("Start SSL negotiation command failed. The server said: 502 5.5.2", r.err)

    def test_no_server_exits_1_with_the_reason(self):
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", "1", "/INFO")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.out, "Server 127.0.0.1 port 1, STARTTLS when offered\n")
        self.assertEqual(r.err, "larkpost: cannot connect to 127.0.0.1 port 1: Socket Error # "
                                "10061. Connection refused.\n")


if __name__ == "__main__":
    unittest.main()

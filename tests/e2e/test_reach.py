"""Messages that reach people, and an exit code of 0 that means it: what the real binary sends,
delivered by a private Postfix and read back by python's email, mutt, munpack, reformime and
ripmime; judged by SpamAssassin; international addresses through Postfix (which offers SMTPUTF8)
and a server that does not. The failures that used to pass for success are test_outcomes."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import readers
from capture_server import CaptureServer
from harness import LarkpostTestCase, Postfix

postfix = None


def setUpModule():
    global postfix
    postfix = Postfix()


def tearDownModule():
    if postfix:
        postfix.close()


HTML = ("<html><head><title>Weekly</title><style>p { color: gray }</style></head><body>"
        "<h1>Weekly report</h1><p>Hello <b>team</b>, the figures are on "
        "<a href=\"https://reports.example.test/week\">our page</a> &amp; attached.</p>"
        "<ul><li>Sales up</li><li>Costs down</li></ul><p>Gr&uuml;&szlig;e</p></body></html>")
TEXT = ["Weekly report", "", "Hello team, the figures are on our page "
        "(https://reports.example.test/week) & attached.", "", "- Sales up", "- Costs down", "",
        "Grüße"]
CSV = "Name;Stadt\nMüller;Köln\nLópez;Málaga\n".encode()
FILES = {
    "Müller Köln.csv": CSV,
    "資料①.txt": "データ\n".encode(),
    "Überweisungsbestätigung für März – Jahresabschluss 2024 endgültig Übersicht.pdf":
        b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n",
    "report.pdf": b"%PDF-1.4\nplain name\n",
}


def which(*tools):
    missing = [t for t in tools if not readers.available(t)]
    return unittest.skipIf(missing, "not installed: " + " ".join(missing))


class Readers(LarkpostTestCase):
    """One message with an HTML body and four attachments, as every reader shows and saves it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="larkpost-e2e-readers-")
        cls.addClassCleanup(shutil.rmtree, cls.folder, True)
        from harness import Sandbox
        box = Sandbox("readers")
        cls.addClassCleanup(box.close)
        for name, data in FILES.items():
            box.write(name, data)
        box.write("body.html", HTML)
        to = "readers@example.test"
        r = box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", postfix.plain_port,
                    "/FROM", "Jörg Müller <joerg@example.test>", "/TO", to,
                    "/SUBJECT", "Wöchentlicher Bericht – 週報", "/TYPE", "HTML",
                    "/BODYFILE", "body.html", "/FILES", *FILES.keys())
        assert r.code == 0 and r.err == "", r
        found = postfix.wait_for(to)
        assert len(found) == 1, found
        cls.path = os.path.join(cls.folder, "message.eml")
        with open(cls.path, "wb") as f:
            f.write(found[0][1])

    def test_python_email(self):
        msg, files = readers.python_email(self.path)
        self.assertEqual(str(msg["Subject"]), "Wöchentlicher Bericht – 週報")
        self.assertEqual(msg["From"].addresses[0].display_name, "Jörg Müller")
        self.assertTrue(re.fullmatch(r"<\d{14}\.\d{6}\.\d+\.[0-9a-f]{16}@example\.test>",
                                     msg["Message-ID"]), msg["Message-ID"])
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        alternative = next(msg.iter_parts())
        self.assertEqual([p.get_content_type() for p in alternative.iter_parts()],
                         ["text/plain", "text/html"])
        self.assertEqual(msg.get_body(("plain",)).get_content().splitlines(), TEXT)
        self.assertIn("<b>team</b>", msg.get_body(("html",)).get_content())
        self.assertEqual(files, FILES)
        csv = next(p for p in msg.iter_attachments() if p.get_filename() == "Müller Köln.csv")
        self.assertEqual((csv.get_content_type(), csv.get_content_charset()), ("text/csv", "utf-8"))
        self.assertEqual(csv.get_content(), CSV.decode())

    @which("mutt")
    def test_mutt(self):
        shown, saved = readers.mutt(self.path, len(FILES))
        # The text part, not the HTML's tags; the .csv in its own charset, not "M??ller".
        for line in TEXT + ["Müller;Köln", "López;Málaga"]:
            self.assertIn(line, shown)
        self.assertNotIn("<b>", shown)
        for name in FILES:
            self.assertIn(f"Attachment #", shown)
            self.assertIn(name, shown)
        self.assertEqual(saved, FILES)

    @which("munpack")
    def test_munpack(self):
        saved = readers.munpack(self.path)
        # munpack decodes neither RFC 2231 nor RFC 2047 names, and turns every blank and byte
        # outside letters, digits and a few marks into "X" in whatever name it takes: an ASCII
        # name is the only one it can save as it is. Every file's bytes arrive whole.
        self.assertEqual(saved.get("report.pdf"), FILES["report.pdf"])
        self.assertEqual(sorted(saved.values()), sorted(FILES.values()))

    @which("reformime")
    def test_reformime(self):
        self.assertEqual(readers.reformime(self.path), FILES)

    @which("ripmime")
    def test_ripmime(self):
        self.assertEqual(readers.ripmime(self.path), FILES)


@unittest.skipUnless(readers.available("spamassassin") and readers.available("unshare"),
                     "SpamAssassin or unshare not installed")
class SpamJudge(LarkpostTestCase):
    """SpamAssassin with local rules only scores nothing about the form of a plain, an HTML and
    an attachment message as the program sends them (no Received lines: nothing relayed them)."""

    FORM_RULES = re.compile(r"MISSING_|MIME_|MPART_|HTML_MIME_|FROM_|__")

    def test_no_rule_about_the_form_fires(self):
        server = CaptureServer()
        self.addCleanup(server.close)
        self.box.write("body.html", HTML)
        self.box.write("Müller Köln.csv", CSV)
        runs = {
            "plain": ["/BODY", "The backup finished at 02:14 without errors."],
            "html": ["/TYPE", "HTML", "/BODYFILE", "body.html"],
            "attachment": ["/BODY", "The figures are attached.", "/FILES", "Müller Köln.csv"],
        }
        home = tempfile.mkdtemp(prefix="larkpost-sa-")
        self.addCleanup(shutil.rmtree, home, True)
        for name, switches in runs.items():
            with self.subTest(name):
                server.messages.clear()
                r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(server.port),
                                 "/FROM", "alice@example.test", "/TO", "bob@example.test",
                                 "/SUBJECT", f"Report: {name}", *switches)
                self.assertSent(r)
                path = self.box.write(f"{name}.eml", server.wait_for_messages(1)[0].data)
                score, rules = readers.spamassassin(path, home)
                print(f"\nSpamAssassin, {name}: score {score}, rules {','.join(rules)}")
                self.assertEqual([r for r in rules if self.FORM_RULES.match(r)], [])
                self.assertLessEqual(score, 0.0)


class InternationalAddresses(LarkpostTestCase):
    def test_through_postfix_with_smtputf8(self):
        # Postfix offers SMTPUTF8 (smtputf8_enable, the default since compatibility level 1).
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", postfix.plain_port,
                         "/FROM", "info@bücher.example", "/TO", "jürgen@bücher.example, müller@example.test",
                         "/SUBJECT", "idn", "/BODY", "x", "/LOG")
        self.assertSent(r)
        for address in ("jürgen@xn--bcher-kva.example", "müller@example.test"):
            found = postfix.wait_for(address)
            self.assertEqual(len(found), 1, address)
            msg, raw = found[0]
            self.assertIn(b"\r\nTo: j\xc3\xbcrgen@xn--bcher-kva.example, m\xc3\xbcller@example.test\r\n"
                          .replace(b"\r\n", b"\n"), raw.replace(b"\r\n", b"\n"))
            self.assertEqual(msg["Return-Path"], "<info@xn--bcher-kva.example>")
            self.assertEqual(str(msg["From"]), "info@xn--bcher-kva.example")
            # Postfix's own record that the transaction was SMTPUTF8.
            self.assertIn(b" with UTF8SMTP id ", raw)
        self.assertRegex(postfix.maillog(),
                         r"to=<jürgen@xn--bcher-kva\.example>, relay=virtual.*status=sent")

    def test_a_server_without_smtputf8_gets_nothing(self):
        server = CaptureServer(extensions=["8BITMIME"])
        self.addCleanup(server.close)
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(server.port),
                         "/FROM", "a@example.test", "/TO", "info@bücher.example, jürgen@example.test",
                         "/SUBJECT", "idn", "/BODY", "x")
        self.assertEqual(r.code, 1, r)
        self.assertEqual(r.err, "larkpost: The address jürgen@example.test has a local part outside "
                                "ASCII, which needs the SMTPUTF8 extension, and the server 127.0.0.1 "
                                "does not offer it; nothing was sent.\n")
        self.assertEqual([c.split()[0] for c in server.commands], ["EHLO", "QUIT"])


if __name__ == "__main__":
    unittest.main()

"""The everyday switches of the real binary: the body from a pipe, headers of one's own, priority,
read receipts and delivery status notices, read back with python's email package from the capture
server (and, for delivery notices, a private Postfix that offers DSN)."""

import email
import email.policy
import os
import pty
import re
import subprocess
import unittest

from capture_server import CaptureServer
from harness import LarkpostTestCase, Postfix, RUN_ENV_FIXED

postfix = None


def setUpModule():
    global postfix
    postfix = Postfix()


def tearDownModule():
    postfix.close()


def parsed(message):
    return email.message_from_bytes(message.data, policy=email.policy.default)


def body_of(message):
    """The body text of a captured single-part message, lines joined by LF, without the line
    ends at its end."""
    return parsed(message).get_content().replace("\r\n", "\n").rstrip("\n")


class CaptureTestCase(LarkpostTestCase):
    def setUp(self):
        super().setUp()
        self.server = CaptureServer(extensions=["8BITMIME"])
        self.addCleanup(self.server.close)

    def send(self, *switches, stdin=subprocess.DEVNULL):
        return self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(self.server.port),
                            "/FROM", "Ann <ann@example.test>", "/TO", "bob@example.test",
                            "/SUBJECT", "options", *switches, stdin=stdin)

    def received(self, result):
        self.assertSent(result)
        messages = self.server.wait_for_messages(1)
        self.assertEqual(len(messages), 1, result)
        return messages[0]


class BodyFromStandardInput(CaptureTestCase):
    def test_a_pipe_or_a_redirected_file_is_the_body(self):
        env = dict(os.environ, **RUN_ENV_FIXED)
        command = (f"printf 'disk  use\\n/srv  97%%\\n' | '{self.box.exe}' /NOS /HOST 127.0.0.1 "
                   f"/PORT {self.server.port} /FROM a@example.test /TO b@example.test /SUBJECT df")
        p = subprocess.run(["sh", "-c", command], cwd=self.box.dir, env=env,
                           capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        self.assertEqual(body_of(self.server.wait_for_messages(1)[0]), "disk  use\n/srv  97%")

        self.box.write("report.txt", "K\u00f6ln: fine\n")
        self.server.messages.clear()
        with open(self.box.path("report.txt"), "rb") as f:
            msg = self.received(self.send(stdin=f))
        self.assertEqual(body_of(msg), "K\u00f6ln: fine")

        # "-" reads it even with /BODY given before.
        with open(self.box.path("report.txt"), "rb") as f:
            self.server.messages.clear()
            msg = self.received(self.send("/BODYFILE", "-", stdin=f))
        self.assertEqual(body_of(msg), "K\u00f6ln: fine")

    def test_a_terminal_or_dev_null_keeps_the_specified_body(self):
        self.box.write("Larkpost.ini", "[Larkpost]\nBodyFile=body.txt\nContentType=0\n")
        self.box.write("body.txt", "from the settings\n")
        args = ["/HOST", "127.0.0.1", "/PORT", str(self.server.port), "/FROM", "a@example.test",
                "/TO", "b@example.test", "/SUBJECT", "kept"]
        r = self.box.run(*args)  # standard input is /dev/null
        self.assertEqual(body_of(self.received(r)), "from the settings")

        main, terminal = pty.openpty()
        try:
            self.server.messages.clear()
            r = self.box.run(*args, stdin=terminal, timeout=30)
        finally:
            os.close(terminal)
            os.close(main)
        self.assertEqual(body_of(self.received(r)), "from the settings")

        # /BODY wins over a pipe, which is then not read.
        self.server.messages.clear()
        env = dict(os.environ, **RUN_ENV_FIXED)
        p = subprocess.run([self.box.exe, *args, "/BODY", "switch"], cwd=self.box.dir, env=env,
                           input=b"piped\n", capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p)
        self.assertEqual(body_of(self.server.wait_for_messages(1)[0]), "switch")


class Headers(CaptureTestCase):
    def test_own_headers_are_written_last_encoded_and_folded(self):
        long_value = ("one two three four five six seven eight nine ten eleven twelve thirteen "
                      "fourteen fifteen")
        msg = self.received(self.send(
            "/BODY", "x", "/HEADER", "X-Ticket: 42", "/HEADER", "Auto-Submitted: auto-generated",
            "/HEADER", "X-Ort: Gr\u00fc\u00dfe aus K\u00f6ln", "/HEADER", "X-Long: " + long_value,
            "/HEADER", "X-Ticket: 43"))
        m = parsed(msg)
        self.assertEqual(m.get_all("X-Ticket"), ["42", "43"])
        self.assertEqual(m["Auto-Submitted"], "auto-generated")
        self.assertEqual(m["X-Ort"], "Gr\u00fc\u00dfe aus K\u00f6ln")
        self.assertEqual(m["X-Long"], long_value)
        head = msg.data.split(b"\r\n\r\n", 1)[0]
        self.assertIn(b"X-Ort: =?UTF-8?B?", head)
        self.assertIn(b"\r\nX-Long: one two three four five six seven eight nine ten eleven twelve\r\n"
                      b" thirteen fourteen fifteen\r\n", head + b"\r\n")
        # After every line the program writes, in the order given.
        names = [line.split(b":")[0] for line in head.split(b"\r\n") if not line.startswith(b" ")]
        self.assertEqual(names[names.index(b"X-Mailer") + 1:],
                         [b"X-Ticket", b"Auto-Submitted", b"X-Ort", b"X-Long", b"X-Ticket",
                          b"Content-Type", b"Content-Transfer-Encoding", b"Content-Disposition"])

    def test_refused_headers_end_the_run_before_connecting(self):
        cases = [
            ("Subject: other", 'Header "Subject: other" refused: Larkpost writes Subject itself '
                               "(use /SUBJECT)."),
            ("content-type: text/html", 'Header "content-type: text/html" refused: Larkpost '
                                        "writes content-type itself."),
            ("Message-ID: <x@y>", 'Header "Message-ID: <x@y>" refused: Larkpost writes '
                                  "Message-ID itself."),
            ("X Bad: 1", 'Header "X Bad: 1" refused: a name may hold only printable ASCII '
                         "characters, no blanks and no colon."),
            ("X-Inject: a\r\nBcc: eve@example.test",
             'Header "X-Inject: a\\r\\nBcc: eve@example.test" refused: its value holds a line '
             "break (CR or LF)."),
            ("X-Inject: a\nBcc: eve@example.test",
             'Header "X-Inject: a\\nBcc: eve@example.test" refused: its value holds a line break '
             "(CR or LF)."),
        ]
        for header, message in cases:
            with self.subTest(header=header):
                r = self.send("/BODY", "x", "/HEADER", "X-Fine: 1", "/HEADER", header)
                self.assertEqual(r.code, 1, r)
                self.assertEqual(r.err, "larkpost: " + message + "\n")
        self.assertEqual(self.server.commands, [], "nothing reached the server")


class PriorityAndReceipt(CaptureTestCase):
    def test_each_priority_writes_its_three_lines(self):
        cases = [("HIGHEST", "urgent", "1", "high"), ("high", "urgent", "2", "high"),
                 ("Low", "non-urgent", "4", "low"), ("5", "non-urgent", "5", "low"),
                 ("NORMAL", None, None, None)]
        for level, priority, x_priority, importance in cases:
            with self.subTest(level=level):
                self.server.messages.clear()
                m = parsed(self.received(self.send("/BODY", "x", "/PRIORITY", level)))
                self.assertEqual((m["Priority"], m["X-Priority"], m["Importance"]),
                                 (priority, x_priority, importance))
        r = self.send("/BODY", "x", "/PRIORITY", "urgent")
        self.assertEqual((r.code, r.err), (1, 'larkpost: Unknown priority "urgent" for /PRIORITY: '
                                              "use HIGHEST, HIGH, NORMAL, LOW or LOWEST (or 1 to "
                                              "5).\n"))

    def test_read_receipt_to_the_sender_or_an_address(self):
        cases = [(["/RECEIPT"], '"Ann" <ann@example.test>'),
                 (["/RECEIPT", "/BODY", "x"], '"Ann" <ann@example.test>'),
                 (["/RECEIPT", "receipts@example.test"], "receipts@example.test")]
        for switches, address in cases:
            with self.subTest(switches=switches):
                self.server.messages.clear()
                raw = self.received(self.send("/BODY", "x", *switches)).data
                self.assertIn(("\r\nDisposition-Notification-To: " + address +
                               "\r\nReturn-Receipt-To: " + address + "\r\n").encode(), raw)
        r = self.send("/BODY", "x", "/RECEIPT", "nobody")
        self.assertEqual((r.code, r.err), (1, 'larkpost: The read-receipt address "nobody" is no '
                                              "e-mail address.\n"))


def normalised(data):
    """The message with what differs from run to run by design replaced: the Date line, the
    MIME boundaries and the Message-ID."""
    for boundary in set(re.findall(rb'boundary="([^"]+)"', data)):
        data = data.replace(boundary, b"BOUNDARY")
    data = re.sub(rb"\r\nDate: [^\r]*\r\n", b"\r\nDate: DATE\r\n", data)
    return re.sub(rb"\r\nMessage-ID: <[^>\r]*>\r\n", b"\r\nMessage-ID: <ID>\r\n", data)


class DryRun(CaptureTestCase):
    def test_the_dry_run_is_what_a_send_delivers(self):
        self.box.write("body.txt", ".a line with a leading dot\nK\u00f6ln\n.\n")
        self.box.write("data.bin", bytes(range(256)) * 40)
        self.box.write("notes.txt", ".starts with a dot\n")
        switches = ["/BODYFILE", "body.txt", "/FILES", "data.bin", "notes.txt", "/CC",
                    "c@example.test", "/BCC", "hidden@example.test", "/HEADER", "X-Ticket: 42",
                    "/PRIORITY", "HIGH", "/RECEIPT"]
        r = self.send(*switches, "/DRYRUN", "dry.eml")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "MAIL FROM:<ann@example.test>\nRCPT TO:<bob@example.test>\n"
                                "RCPT TO:<c@example.test>\nRCPT TO:<hidden@example.test>\n")
        self.assertEqual(self.server.commands, [], "a dry run connects to nothing")
        dry = self.box.read("dry.eml")
        self.assertNotIn(b"\r\n.\r\n", dry[-5:])
        self.assertNotIn(b"\n..", dry)

        sent = self.received(self.send(*switches))
        self.assertEqual(normalised(dry), normalised(sent.data))
        m = email.message_from_bytes(dry, policy=email.policy.default)
        self.assertEqual([p.get_filename() for p in m.iter_attachments()], ["data.bin", "notes.txt"])
        self.assertEqual(next(m.iter_attachments()).get_content(), bytes(range(256)) * 40)

    def test_an_international_address_as_a_smtputf8_send_writes_it(self):
        server = CaptureServer(extensions=["8BITMIME", "SMTPUTF8"])
        self.addCleanup(server.close)
        switches = ["/HOST", "127.0.0.1", "/PORT", str(server.port), "/FROM", "ann@example.test",
                    "/TO", "j\u00fcrgen@b\u00fccher.example", "/SUBJECT", "idn", "/BODY", "x",
                    "/NOS"]
        r = self.box.run(*switches, "/DRYRUN", "dry.eml")
        self.assertEqual(r.code, 0, r)
        dry = self.box.read("dry.eml")
        self.assertIn(b"\r\nTo: j\xc3\xbcrgen@xn--bcher-kva.example\r\n", dry)
        self.assertSent(self.box.run(*switches))
        sent = server.wait_for_messages(1)[0]
        self.assertTrue(sent.mail_from.endswith(" SMTPUTF8"), sent.mail_from)
        self.assertEqual(normalised(dry), normalised(sent.data))

    def test_standard_output_and_failures_before_connecting(self):
        r = self.send("/BODY", "x", "/DRYRUN", "-")
        self.assertEqual(r.code, 0, r)
        self.assertIn("\r\nSubject: options\r\n", r.out)
        self.assertEqual(r.err, "MAIL FROM:<ann@example.test>\nRCPT TO:<bob@example.test>\n")
        r = self.send("/BODY", "x", "/HEADER", "Date: now", "/DRYRUN", "never.eml")
        self.assertEqual((r.code, r.out, r.err), (1, "", 'larkpost: Header "Date: now" refused: '
                                                         "Larkpost writes Date itself.\n"))
        self.assertFalse(os.path.exists(self.box.path("never.eml")))
        r = self.box.run("/NOS", "/FROM", "ann@example.test", "/TO", "undisclosed-recipients:;",
                         "/BODY", "x", "/DRYRUN", "never.eml")
        self.assertEqual((r.code, r.out, r.err), (1, "", "larkpost: No recipient: the message has "
                                                         "no address in To, Cc or Bcc (/TO, /CC, "
                                                         "/BCC); nothing was sent.\n"))
        self.assertFalse(os.path.exists(self.box.path("never.eml")))
        self.assertEqual(self.server.commands, [])


class InlineImages(CaptureTestCase):
    PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                        "1f15c4890000000d49444154789c6360000002000001e221bc330000000049454e44ae426082")

    def test_two_local_pictures_go_along_related_to_the_html(self):
        self.box.write("chart.png", self.PNG)
        self.box.write("logo one.png", self.PNG[:-1] + b"\x83")
        html = ('<html><body><p>Report</p><img src="chart.png" alt="chart">\n'
                '<img src="file://' + self.box.path("logo%20one.png") + '">\n'
                '<img src="https://example.test/remote.png"><img src="chart.png"></body></html>\n')
        self.box.write("body.html", html)
        self.box.write("report.pdf", b"%PDF-1.4 report")
        msg = self.received(self.send("/TYPE", "HTML", "/BODYFILE", "body.html",
                                      "/FILES", "report.pdf"))
        m = parsed(msg)
        self.assertEqual(m.get_content_type(), "multipart/mixed")
        related = next(p for p in m.walk() if p.get_content_type() == "multipart/related")
        html_part = next(p for p in related.walk() if p.get_content_type() == "text/html")
        body = html_part.get_content()
        images = [p for p in related.iter_parts() if p.get_content_maintype() == "image"]
        self.assertEqual([p.get_filename() for p in images], ["chart.png", "logo one.png"])
        self.assertEqual([p.get_content() for p in images],
                         [self.PNG, self.PNG[:-1] + b"\x83"])
        for image in images:
            cid = image["Content-ID"].strip("<>")
            self.assertEqual(image.get_content_disposition(), "inline")
            self.assertIn('src="cid:' + cid + '"', body)
        self.assertEqual(body.count("cid:"), 3)
        self.assertIn('<img src="https://example.test/remote.png">', body)
        # mixed > related > alternative (text, HTML) + the pictures, then the attachment.
        self.assertEqual([p.get_content_type() for p in m.iter_parts()],
                         ["multipart/related", "application/pdf"])
        self.assertEqual([p.get_content_type() for p in related.iter_parts()],
                         ["multipart/alternative", "image/png", "image/png"])
        self.assertEqual(related.get_param("type"), "multipart/alternative")
        alternative = next(related.iter_parts())
        self.assertEqual([p.get_content_type() for p in alternative.iter_parts()],
                         ["text/plain", "text/html"])

    def test_switched_off_or_plain_text_the_body_goes_as_written(self):
        self.box.write("chart.png", self.PNG)
        for switches, kind in ((["/TYPE", "HTML", "/NOINLINE"], "text/html"),
                               (["/TYPE", "PLAIN"], "text/plain")):
            with self.subTest(switches=switches):
                self.server.messages.clear()
                m = parsed(self.received(self.send(*switches, "/BODY", '<img src="chart.png">')))
                self.assertFalse(any(p.get_content_maintype() == "image" for p in m.walk()))
                text = next(p for p in m.walk() if p.get_content_type() == kind)
                self.assertIn('<img src="chart.png">', text.get_content())


class DeliveryStatusNotices(LarkpostTestCase):
    def test_offered_by_postfix_a_success_notice_comes_back(self):
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", postfix.plain_port,
                         "/FROM", "dsn-sender@example.test", "/TO", "dsn-rcpt@example.test",
                         "/SUBJECT", "with notices", "/BODY", "x", "/DSN", "success,failure",
                         "/DSNRET", "HDRS", "/LOGSMTP")
        self.assertSent(r)
        log = self.box.read("Larkpost_SMTP.log").decode("utf-8", "replace")
        self.assertRegex(log, r"MAIL FROM:<dsn-sender@example\.test> RET=HDRS ENVID=[0-9a-f.]+<EOL>")
        self.assertIn("RCPT TO:<dsn-rcpt@example.test> NOTIFY=SUCCESS,FAILURE<EOL>", log)
        self.assertEqual(len(postfix.wait_for("dsn-rcpt@example.test")), 1)
        # Postfix tells the sender of the delivery, quoting the envelope id.
        notices = postfix.wait_for("dsn-sender@example.test")
        self.assertEqual(len(notices), 1, postfix.maillog()[-2000:])
        notice, raw = notices[0]
        self.assertEqual(notice.get_content_type(), "multipart/report")
        envid = log.split(" ENVID=", 1)[1].split("<EOL>", 1)[0]
        self.assertIn(("Original-Envelope-Id: " + envid).encode(), raw)

    def test_not_offered_a_warning_and_the_message_goes_without(self):
        server = CaptureServer(extensions=["8BITMIME"])
        self.addCleanup(server.close)
        r = self.box.run("/NOS", "/HOST", "127.0.0.1", "/PORT", str(server.port),
                         "/FROM", "a@example.test", "/TO", "b@example.test", "/SUBJECT", "s",
                         "/BODY", "x", "/DSN", "FAILURE", "/DSNRET", "FULL")
        self.assertEqual(r.code, 0, r)
        self.assertEqual(r.err, "larkpost: The server 127.0.0.1 does not offer delivery status "
                                "notices (DSN); the message goes without them.\n")
        msg = server.wait_for_messages(1)[0]
        self.assertEqual((msg.mail_from, msg.rcpts),
                         ("MAIL FROM:<a@example.test>", ["RCPT TO:<b@example.test>"]))


if __name__ == "__main__":
    unittest.main()

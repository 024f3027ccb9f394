"""The real binary against aiosmtpd, an SMTP server written apart from ours and from Postfix, here
offering PIPELINING: the envelope leaves as one group (the connection log shows MAIL FROM, every
RCPT TO and DATA in one write), a refused recipient is named while the others get the message,
and when no recipient or not every one (all or nothing) takes it, nothing arrives.

aiosmtpd is Debian's python3-aiosmtpd, which only the system's python3 imports; CMake runs this
module with /usr/bin/python3."""

import email
import email.policy
import unittest

from aiosmtpd.controller import Controller

from harness import LarkpostTestCase, unused_port

HOST = "127.0.0.1"


def refusal(address):
    return f"550 5.1.1 <{address}>: Recipient address rejected: no such user"


class Handler:
    """Offers PIPELINING, refuses gone@ and lost@, keeps every message it takes."""

    def __init__(self):
        self.messages = []

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        # A hook that answers EHLO itself takes over naming the client.
        session.host_name = hostname
        return responses[:-1] + ["250-PIPELINING", responses[-1]]

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.split("@")[0] in ("gone", "lost"):
            return refusal(address)
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 Ok"

    async def handle_DATA(self, server, session, envelope):
        self.messages.append((envelope.mail_from, list(envelope.rcpt_tos),
                              email.message_from_bytes(envelope.original_content,
                                                       policy=email.policy.default)))
        return "250 2.0.0 Ok: queued"


def sent_entries(box):
    """What the connection log shows as sent, one entry per write."""
    text = box.read("Larkpost_SMTP.log").decode("latin-1")
    return [line.split(": ", 1)[1] for line in text.split("\r\n") if line.startswith("Sent ")]


class Pipelined(LarkpostTestCase):
    @classmethod
    def setUpClass(cls):
        cls.handler = Handler()
        cls.controller = Controller(cls.handler, hostname=HOST, port=unused_port())
        cls.controller.start()

    @classmethod
    def tearDownClass(cls):
        cls.controller.stop()

    def send(self, to, *extra):
        self.handler.messages.clear()
        self.box.write("Larkpost_SMTP.log", b"")
        return self.box.run("/NOS", "/HOST", HOST, "/PORT", str(self.controller.port),
                            "/FROM", "sender@example.test", "/TO", to, "/SUBJECT", "pipelined",
                            "/BODY", "hello", "/LOGSMTP", *extra, timeout=30)

    def test_refusals(self):
        port = self.controller.port
        group = ("MAIL FROM:<sender@example.test><EOL>RCPT TO:<a@example.test><EOL>"
                 "RCPT TO:<gone@example.test><EOL>RCPT TO:<c@example.test><EOL>")
        to = "a@example.test, gone@example.test, c@example.test"
        gone = refusal("gone@example.test")
        cases = [
            # name, recipients, switches, exit code, standard error, the group as written,
            # the recipients who got the message
            ("one of three refused", to, [], 0,
             [f"larkpost: recipient gone@example.test refused: {gone}"],
             group + "DATA<EOL>", ["a@example.test", "c@example.test"]),
            ("every recipient refused", "lost@example.test, gone@example.test", [], 1,
             [f"larkpost: recipient lost@example.test refused: {refusal('lost@example.test')}",
              f"larkpost: recipient gone@example.test refused: {gone}",
              f"larkpost: sending through {HOST} port {port} failed: {gone}."],
             "MAIL FROM:<sender@example.test><EOL>RCPT TO:<lost@example.test><EOL>"
             "RCPT TO:<gone@example.test><EOL>DATA<EOL>", None),
            # All or nothing keeps DATA out of the group: a 354 could not be taken back.
            ("all or nothing, one refused", to, ["/ALLORNOTHING"], 1,
             [f"larkpost: recipient gone@example.test refused: {gone}",
              f"larkpost: sending through {HOST} port {port} failed: The recipient "
              f"gone@example.test was refused ({gone}); nothing was sent, as every recipient "
              "must take the message."],
             group, None),
        ]
        for name, rcpts, extra, code, err, written, delivered in cases:
            with self.subTest(name):
                r = self.send(rcpts, *extra)
                self.assertEqual((r.code, r.err.splitlines()), (code, err), r)
                self.assertIn(written, sent_entries(self.box))
                if delivered is None:
                    self.assertEqual(self.handler.messages, [])
                    continue
                self.assertEqual(len(self.handler.messages), 1)
                mail_from, rcpt_tos, message = self.handler.messages[0]
                self.assertEqual((mail_from, rcpt_tos), ("sender@example.test", delivered))
                self.assertEqual(message["Subject"], "pipelined")
                self.assertEqual(message.get_content().strip(), "hello")


if __name__ == "__main__":
    unittest.main()

"""A run that did not do what was asked says so, and one that did ends with 0: the server's SIZE
limit, refused recipients (with and without all-or-nothing), stray words, the port range, no
recipient and international addresses, as one table against the real binary and the capture
server. Each row checks the exit code, standard error line by line, the activity log line by
line, the commands the server saw, and what was delivered to whom with which header bytes."""

import os
import re
import subprocess
import unittest

from capture_server import CaptureServer
from harness import LarkpostTestCase

HOST = "127.0.0.1"
CONNECT = ["", f"Connecting to {HOST}.", "Connected.", f"SMTP connection to {HOST} successful"]
CLOSE = ["Disconnecting.", f"SMTP disconnected from {HOST}", "Disconnected."]
SENT = ["Encoding text", *CLOSE, "Message sent successfully."]
REFUSAL = "550 5.1.1 <{0}>: Recipient address rejected: no such user"
GONE = REFUSAL.format("gone@example.test")
LOST = REFUSAL.format("lost@example.test")
TOO_LARGE = ("The message ({size} bytes, 0.0 MiB) is larger than the 4000 bytes (0.0 MiB) "
             f"that the server {HOST} accepts; nothing was sent.")
NO_UTF8 = ("The address jürgen@example.test has a local part outside ASCII, which needs the "
           f"SMTPUTF8 extension, and the server {HOST} does not offer it; nothing was sent.")
NO_RECIPIENT = ("No recipient: the message has no address in To, Cc or Bcc (/TO, /CC, /BCC); "
                "nothing was sent.")
ALL_OR_NOTHING = (f"The recipient gone@example.test was refused ({GONE}); nothing was sent, as "
                  "every recipient must take the message.")


def port_error(value):
    return f'larkpost: /PORT takes a port number from 1 to 65535, not "{value}".'


class Row:
    def __init__(self, name, switches, code, err, log, commands, delivered=None, server="limits",
                 settings=None, stdin=None, headers=()):
        self.name = name
        self.switches = switches    # after the defaults; "{port}" is the server's port
        self.code = code
        self.err = err              # standard error, line by line
        self.log = log              # the activity log's texts; None: no log file is written
        self.commands = commands    # the verbs the server saw
        self.delivered = delivered  # (MAIL line, [RCPT lines]) of the one message, or None
        self.server = server        # "limits": SIZE 4000, refuses gone@ and lost@; "utf8": SMTPUTF8
        self.settings = settings    # a settings file's lines read with /S, instead of /NOS
        self.stdin = stdin          # a whole message for the sendmail entry
        self.headers = headers      # exact header lines of the delivered message


SMALL = ["/FILES", "small.bin"]
LARGE = ["/FILES", "large.bin"]
MEDIUM = ["/FILES", "medium.bin"]
TO_B = ["/TO", "b@example.test"]
MAIL_A = "MAIL FROM:<a@example.test>"
RCPT_B = "RCPT TO:<b@example.test>"
DELIVERY = ["EHLO", "MAIL", "RCPT", "DATA", "QUIT"]

ROWS = [
    # The server's SIZE limit (RFC 1870): a larger message is never offered.
    Row("within SIZE", TO_B + SMALL, 0, [],
        CONNECT + ["Encoding text", "Encoding attachment"] + SENT[1:], DELIVERY,
        (MAIL_A, [RCPT_B])),
    # The estimate runs about 1.6 KB high: over the limit, the message is counted before it
    # is refused, and one that fits goes.
    Row("the estimate over SIZE, the message within it", TO_B + MEDIUM, 0, [],
        CONNECT + ["Encoding text", "Encoding attachment"] + SENT[1:], DELIVERY,
        (MAIL_A, [RCPT_B])),
    Row("larger than SIZE, counted", TO_B + LARGE, 1, ["larkpost: " + TOO_LARGE],
        CONNECT + CLOSE + ["Exception: ELpMessageTooLarge " + TOO_LARGE], ["EHLO", "QUIT"]),
    Row("larger than SIZE: a message of the sendmail entry, by its size", ["--sendmail", "-t"], 69,
        ["larkpost: " + TOO_LARGE],
        ["Settings read from {dir}/Larkpost.ini", "Added to the message: Date, Message-ID.",
         *CONNECT, *CLOSE, "Exception: ELpMessageTooLarge " + TOO_LARGE], ["EHLO", "QUIT"],
        settings=["SaveLog=1"],
        stdin=b"From: a@example.test\nTo: b@example.test\nSubject: big\n\n" + (b"x" * 70 + b"\n") * 60),
    # Refused recipients: named on standard error and in the log; exit 0 while one took it.
    Row("one refused, the other gets it", ["/TO", "b@example.test, gone@example.test"], 0,
        ["larkpost: recipient gone@example.test refused: " + GONE],
        CONNECT + ["Recipient gone@example.test refused: " + GONE] + SENT,
        ["EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"], (MAIL_A, [RCPT_B])),
    Row("every recipient refused", ["/TO", "lost@example.test", "/CC", "gone@example.test"], 1,
        ["larkpost: recipient lost@example.test refused: " + LOST,
         "larkpost: recipient gone@example.test refused: " + GONE,
         f"larkpost: sending through {HOST} port {{port}} failed: {GONE}."],
        CONNECT + ["Recipient lost@example.test refused: " + LOST,
                   "Recipient gone@example.test refused: " + GONE,
                   f"Exception: ELpSMTPReplyError {GONE}. "],
        ["EHLO", "MAIL", "RCPT", "RCPT", "RSET"]),
    Row("all or nothing, one refused: nothing sent",
        ["/TO", "b@example.test, gone@example.test", "-allornothing"], 1,
        ["larkpost: recipient gone@example.test refused: " + GONE,
         f"larkpost: sending through {HOST} port {{port}} failed: {ALL_OR_NOTHING}"],
        CONNECT + ["Recipient gone@example.test refused: " + GONE, *CLOSE,
                   "Exception: ELpRecipientsRefused " + ALL_OR_NOTHING],
        ["EHLO", "MAIL", "RCPT", "RCPT", "RSET", "QUIT"]),
    Row("all or nothing, every one accepted", TO_B + ["/ALLORNOTHING"], 0, [], CONNECT + SENT,
        DELIVERY, (MAIL_A, [RCPT_B])),
    Row("all or nothing from the settings file", ["/TO", "b@example.test, gone@example.test"], 1,
        ["larkpost: recipient gone@example.test refused: " + GONE,
         f"larkpost: sending through {HOST} port {{port}} failed: {ALL_OR_NOTHING}"],
        ["Settings read from {dir}/Larkpost.ini", *CONNECT,
         "Recipient gone@example.test refused: " + GONE, *CLOSE,
         "Exception: ELpRecipientsRefused " + ALL_OR_NOTHING],
        ["EHLO", "MAIL", "RCPT", "RCPT", "RSET", "QUIT"], settings=["AllOrNothing=1", "SaveLog=1"]),
    # Words that are neither switches nor values: named, with the switch before them.
    Row("stray words after a value", TO_B + ["/SUBJECT", "Disk", "report", "now"], 0,
        ['larkpost: the words "report now" after /SUBJECT Disk are neither switches nor values '
         '(ignored); put a value with blanks in double quotes: /SUBJECT "Disk report now"'],
        ['The words "report now" after /SUBJECT Disk are neither switches nor values (ignored); '
         'put a value with blanks in double quotes: /SUBJECT "Disk report now"', *CONNECT, *SENT],
        DELIVERY, (MAIL_A, [RCPT_B]), headers=["Subject: Disk"]),
    Row("a stray word before the first switch", ["first", *TO_B], 0,
        ['larkpost: the word "first" before the first switch is neither a switch nor a value '
         '(ignored)'],
        ['The word "first" before the first switch is neither a switch nor a value (ignored)',
         *CONNECT, *SENT], DELIVERY, (MAIL_A, [RCPT_B])),
    # The port: never wrapped around to another server's.
    Row("port above the range", TO_B + ["/PORT", "99999"], 1, [port_error("99999")], None, []),
    Row("port 0", TO_B + ["/PORT", "0"], 1, [port_error("0")], None, []),
    Row("port not a number", TO_B + ["/PORT", "smtp"], 1, [port_error("smtp")], None, []),
    # No recipient: nothing to connect for.
    Row("no recipient", [], 1, ["larkpost: " + NO_RECIPIENT],
        ["", "Exception: ELpNoRecipient " + NO_RECIPIENT], []),
    Row("Bcc alone is a recipient", ["/BCC", "b@example.test"], 0, [], CONNECT + SENT, DELIVERY,
        (MAIL_A, [RCPT_B])),
    # International addresses: A-labels always; a UTF-8 local part only under SMTPUTF8.
    Row("an international domain, no SMTPUTF8 needed", ["/TO", "info@bücher.example"], 0, [],
        CONNECT + SENT, DELIVERY, (MAIL_A, ["RCPT TO:<info@xn--bcher-kva.example>"]),
        headers=["To: info@xn--bcher-kva.example"]),
    Row("a UTF-8 local part where SMTPUTF8 is offered",
        ["/FROM", "Jürgen Müller <jürgen@bücher.example>", "/TO", "müller@example.test",
         "/CC", "Zoë <zoë@example.test>"], 0, [], CONNECT + SENT,
        ["EHLO", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"],
        ("MAIL FROM:<jürgen@xn--bcher-kva.example> SMTPUTF8",
         ["RCPT TO:<müller@example.test>", "RCPT TO:<zoë@example.test>"]), server="utf8",
        headers=["From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?= <jürgen@xn--bcher-kva.example>",
                 "To: müller@example.test", "Cc: =?UTF-8?B?Wm/Dqw==?= <zoë@example.test>"]),
    Row("a UTF-8 local part where SMTPUTF8 is not offered",
        TO_B + ["/REPLYTO", "jürgen@example.test"], 1, ["larkpost: " + NO_UTF8],
        CONNECT + CLOSE + ["Exception: ELpSMTPUTF8NotOffered " + NO_UTF8], ["EHLO", "QUIT"]),
]


class Outcomes(LarkpostTestCase):
    def servers_and_files(self, *extensions):
        servers = {
            "limits": CaptureServer(extensions=["8BITMIME", "SIZE 4000", *extensions],
                                    refused=["gone@example.test", "lost@example.test"]),
            "utf8": CaptureServer(extensions=["8BITMIME", "SMTPUTF8", *extensions]),
        }
        for server in servers.values():
            self.addCleanup(server.close)
        self.box.write("large.bin", bytes(6000))
        self.box.write("small.bin", bytes(500))
        self.box.write("medium.bin", bytes(2000))
        self.box.write("body.txt", "b\n")
        return servers

    def test_table(self):
        servers = self.servers_and_files()
        for row in ROWS:
            with self.subTest(row.name):
                self.check(row, servers)

    def test_table_pipelined(self):
        """The same table against servers that offer PIPELINING: every outcome is the same; only
        a DATA written with the envelope is answered (and refused) before the RSET where no
        recipient took the message. All or nothing keeps DATA out of the group."""
        servers = self.servers_and_files("PIPELINING")
        for row in ROWS:
            with self.subTest(row.name):
                all_or_nothing = (
                    any(s[:1] in "/-" and s[1:].upper() == "ALLORNOTHING" for s in row.switches)
                    or "AllOrNothing=1" in (row.settings or []))
                commands = list(row.commands)
                if "RSET" in commands and "DATA" not in commands and not all_or_nothing:
                    commands.insert(commands.index("RSET"), "DATA")
                self.check(row, servers, commands)

    def check(self, row, servers, commands=None):
        server = servers[row.server]
        for s in servers.values():
            s.commands.clear()
            s.messages.clear()
        log = self.box.path("Larkpost.log")
        if os.path.exists(log):
            os.unlink(log)
        port = str(server.port)
        fill = lambda text: text.replace("{port}", port).replace("{dir}", self.box.dir)
        switches = [fill(s) for s in row.switches]
        if row.settings is not None:
            self.box.write("Larkpost.ini", "[Larkpost]\r\n" + "".join(
                line + "\r\n" for line in [f"Host={HOST}", f"Port={port}",
                                           "FromAddr=a@example.test", "BodyFile=body.txt",
                                           *row.settings]))
        if row.stdin is not None:
            p = subprocess.run([self.box.exe, *switches], cwd=self.box.dir, input=row.stdin,
                               capture_output=True, timeout=60,
                               env=dict(os.environ, LC_ALL="C.UTF-8", TZ="UTC"))
            code, err = p.returncode, p.stderr.decode()
        else:
            # The row's switches, and the defaults it does not name itself; a word before the
            # first switch stays first.
            lead = [] if switches and switches[0][0] in "/-" else switches[:1]
            rest = switches[len(lead):]
            defaults = {"/SUBJECT": "outcome", "/BODY": "b"}
            if row.settings is None:
                defaults.update({"/HOST": HOST, "/PORT": port, "/FROM": "a@example.test"})
            args = ["/S", "Larkpost.ini"] if row.settings is not None else ["/NOS"]
            for name, value in defaults.items():
                if name not in rest:
                    args += [name, value]
            r = self.box.run(*lead, *args, "/LOG", *rest)
            code, err = r.code, r.err
        # A refused message is counted, never estimated ("up to"); its exact count is the
        # session tests' business.
        sizes = re.findall(r"The message \((\d+) bytes", err)
        for size in sizes:
            self.assertTrue(4000 < int(size) < 12000, err)
        expected_err = [fill(line).replace("{size}", sizes[0] if sizes else "?")
                        for line in row.err]
        self.assertEqual((code, err.splitlines()), (row.code, expected_err), err)

        if row.log is None:
            self.assertFalse(os.path.exists(log), "no log is kept when the switches fail")
        else:
            expected_log = [fill(line).replace("{size}", sizes[0] if sizes else "?")
                            for line in row.log]
            self.assertEqual(self.box.log_texts(), expected_log)

        self.assertEqual([c.split(" ", 1)[0].upper() for c in server.commands],
                         row.commands if commands is None else commands)
        if row.delivered is None:
            self.assertEqual(server.messages, [], "nothing delivered")
            return
        self.assertEqual(len(server.messages), 1)
        message = server.messages[0]
        self.assertEqual((message.mail_from, message.rcpts),
                         (row.delivered[0], row.delivered[1]))
        header = message.data.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
        for line in row.headers:
            self.assertIn(line.encode(), header)
        if row.server != "utf8":
            self.assertFalse(any(b > 127 for b in message.data.split(b"\r\n\r\n")[0]),
                             "the header is ASCII where the server has no SMTPUTF8")


if __name__ == "__main__":
    unittest.main()

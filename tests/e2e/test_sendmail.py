"""The sendmail entry against real callers and a real Postfix on loopback: bsd-mailx's mail(1),
git send-email and a crontab-style ready message, each delivered as handed over apart from the
header fields the entry adds; and the exit codes (sysexits.h) of each kind of failure.

Each test's sandbox holds a copy of the program, a link named "sendmail" to it, and a capturing
wrapper that records the arguments and the message a caller hands over before passing them on
unchanged, so a test can compare what was handed over with what arrived."""

import os
import subprocess
import unittest

from harness import Postfix, unused_port
from sendmail_harness import DELIVERY_FIELDS, ScriptedServer, SendmailCase, fields_and_body, without

postfix = None


def setUpModule():
    global postfix
    postfix = Postfix()


def tearDownModule():
    if postfix:
        postfix.close()


class RealCallers(SendmailCase):
    def setUp(self):
        super().setUp()
        self.settings(postfix.plain_port)

    def test_mail_s_from_bsd_mailx(self):
        to = "mailx.reader@example.test"
        mailrc = self.box.write("mailrc", f"set sendmail={self.box.path('capture-sendmail')}\n")
        body = "Disk /dev/sda1 at 91%.\nGrüße from mail(1).\n.\n.. two dots\n".encode()
        p = subprocess.run(["mail", "-s", "Disk report ✓", to], cwd=self.box.dir, input=body,
                           env=self.env(MAILRC=mailrc, HOME=self.box.dir),
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        found = postfix.wait_for(to)
        self.assertEqual(len(found), 1)
        msg, raw = found[0]
        self.assertDeliveredAsHandedOver(raw)
        self.assertIn("-i", self.box.read("args.txt").decode().split("\n"))
        self.assertEqual(msg["From"], "relay-user@example.test")
        self.assertIn(".\n.. two dots\n", msg.get_content())

    def test_git_send_email_with_sendmail_cmd(self):
        repo = self.box.path("repo")
        to = "patches@example.test"
        git_env = self.env(HOME=self.box.dir, GIT_AUTHOR_NAME="Ada Lovelace",
                           GIT_AUTHOR_EMAIL="ada@example.test", GIT_COMMITTER_NAME="Ada Lovelace",
                           GIT_COMMITTER_EMAIL="ada@example.test", GIT_CONFIG_NOSYSTEM="1")

        def git(*args):
            p = subprocess.run(["git", *args], cwd=repo, env=git_env, capture_output=True,
                               timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            return p.stdout.decode()

        os.mkdir(repo)
        git("init", "-q")
        with open(os.path.join(repo, "notes.txt"), "w") as f:
            f.write("first line\n.starts with a dot\n")
        git("add", "notes.txt")
        git("commit", "-q", "-m", "Add notes: Grüße")
        patch = git("format-patch", "-1", "-o", self.box.dir).strip()
        self.assertTrue(os.path.exists(patch))

        p = subprocess.run(["git", "send-email", "--confirm=never", "--quiet", f"--to={to}",
                            f"--sendmail-cmd={self.box.path('capture-sendmail')}", patch],
                           cwd=repo, env=git_env, capture_output=True, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        found = postfix.wait_for(to)
        self.assertEqual(len(found), 1)
        msg, raw = found[0]
        self.assertDeliveredAsHandedOver(raw)
        self.assertIn("Add notes", msg["Subject"])
        self.assertIn("+.starts with a dot\n", msg.get_content())

    def test_crontab_style_message_with_t_bcc_and_8bit_body(self):
        to, cc, bcc = "ops@example.test", "audit@example.test", "hidden.boss@example.test"
        message = (f"From: Cron Daemon <cron@example.test>\n"
                   f"To: {to}\nCc: Audit <{cc}>\nBcc: {bcc}\n"
                   f"Subject: Cron <root@host> run-parts /etc/cron.daily\n"
                   f"MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                   f"Content-Transfer-Encoding: 8bit\nX-Cron-Env: <SHELL=/bin/sh>\n\n"
                   f"Grüße aus dem Keller: 日本語 ✓\n.\n..\nlast line without its end").encode()
        code, err = self.sendmail("-FCronDaemon", "-i", "-B8BITMIME", "-oem", "-t", "/LOGSMTP",
                                  data=message, program="capture-sendmail")
        self.assertEqual((code, err), (0, ""))
        for rcpt in (to, cc, bcc):
            with self.subTest(recipient=rcpt):
                found = postfix.wait_for(rcpt)
                self.assertEqual(len(found), 1)
                msg, raw = found[0]
                self.assertIsNone(msg["Bcc"])
                written = [f[1] for f in fields_and_body(raw)[0] if f[0] not in DELIVERY_FIELDS]
                self.assertNotIn(bcc.encode(), b"\n".join(written))
                # Bcc goes, Date and Message-ID come, and the last line gets its line end.
                self.assertEqual(without(raw, DELIVERY_FIELDS | {"date", "message-id"}),
                                 without(self.handed_over(), {"bcc"}) + b"\n")
        conversation = self.box.read("Larkpost_SMTP.log").decode("utf-8", "replace")
        self.assertIn("BODY=8BITMIME", conversation)
        self.assertEqual(self.added_fields(postfix.wait_for(to)[0][1]), {"date", "message-id"})


class Fields(SendmailCase):
    def setUp(self):
        super().setUp()
        self.settings(postfix.plain_port)

    def test_added_fields_follow_the_options(self):
        to = "fields@example.test"
        code, err = self.sendmail("-F", "Jörg Backup", "-f", "backup@example.test", to,
                                  data=b"Subject: nightly\n\nall volumes copied\n")
        self.assertEqual((code, err), (0, ""))
        msg, raw = postfix.wait_for(to)[0]
        self.assertEqual(str(msg["From"]), "Jörg Backup <backup@example.test>")
        self.assertRegex(str(msg["Message-ID"]), r"^<[^@<>\s]+@example\.test>$")
        self.assertIsNotNone(msg["Date"].datetime)
        self.assertIn(b"Return-Path: <backup@example.test>", raw)

    def test_without_i_a_lone_dot_ends_the_message(self):
        to = "dots@example.test"
        code, err = self.sendmail(to, data=b"Subject: dots\n\nkept\n.\nnever read\n")
        self.assertEqual((code, err), (0, ""))
        msg, _ = postfix.wait_for(to)[0]
        self.assertEqual(msg.get_content(), "kept\n")


class ExitCodes(SendmailCase):
    """One row per kind of failure: the exit code <sysexits.h> gives it and the reason on
    standard error."""

    def setUp(self):
        super().setUp()
        self.settings(postfix.plain_port)

    def run_row(self, args, data=b"Subject: x\n\nbody\n", settings_port=None, extra="",
                server=None):
        if server is not None:
            settings_port = server.port
        if settings_port is not None:
            self.settings(settings_port, extra)
        return self.sendmail(*args, data=data)

    def test_table(self):
        refused = "refused@example.test"
        rows = [
            # name, args, data, port, extra settings, code, text on standard error
            ("unknown option", ["-Z", "a@example.test"], None, None, "", 64,
             "unknown option -Z (nothing was sent)"),
            ("no recipient", [], None, None, "", 64, "No recipient named"),
            ("-t finds none", ["-t"], b"Subject: none\n\nx\n", None, "", 65,
             "No recipient: the message has no address in To, Cc or Bcc"),
            ("every recipient refused", [refused], None, postfix.plain_port, "", 67,
             "Recipient address rejected"),
            ("relay away, no queue", ["/NOQUEUE", "a@example.test"], None, unused_port(), "", 75,
             "Connection refused."),
            ("login refused", ["a@example.test"], None, postfix.auth_port,
             f"AuthType=1\r\nUserID={postfix.user}\r\nPassword3=\r\n", 77, "login as"),
            ("settings value no number", ["a@example.test"], None, "twenty-five", "", 78,
             "twenty-five"),
            ("no settings file", ["/S", "missing.ini", "a@example.test"], None, None, "", 78,
             "Could not find settings file"),
        ]
        for name, args, data, port, extra, code, text in rows:
            with self.subTest(name):
                got, err = self.run_row(args, data or b"Subject: x\n\nbody\n", port, extra)
                self.assertEqual(got, code, err)
                self.assertIn(text, err)

    def test_8bit_without_8bitmime_is_refused_before_mail(self):
        server = ScriptedServer(extensions=(b"PIPELINING",))
        code, err = self.run_row(["a@example.test"], "Subject: x\n\nGrüße\n".encode(),
                                 server=server)
        server.close()
        self.assertEqual(code, 65, err)
        self.assertIn("The message holds 8-bit data and the server 127.0.0.1 does not offer "
                      "8BITMIME; it was not sent.", err)
        self.assertFalse(any(line.startswith(b"MAIL") for line in server.received))

    def test_reply_outside_the_protocol(self):
        server = ScriptedServer(mail_reply=b"999 What\r\n")
        code, err = self.run_row(["a@example.test"], server=server)
        server.close()
        self.assertEqual(code, 76, err)

    def test_sender_refused(self):
        server = ScriptedServer(mail_reply=b"553 5.7.1 Sender address rejected\r\n")
        code, err = self.run_row(["a@example.test"], server=server)
        server.close()
        self.assertEqual(code, 69, err)
        self.assertIn("Sender address rejected", err)

    def test_unreadable_input(self):
        folder = os.open("/", os.O_RDONLY)
        try:
            p = subprocess.run([self.box.path("sendmail"), "a@example.test"], stdin=folder,
                               cwd=self.box.dir, env=self.env(), capture_output=True, timeout=30)
        finally:
            os.close(folder)
        self.assertEqual(p.returncode, 74, p.stderr)
        self.assertIn(b"Cannot read the message from standard input", p.stderr)


if __name__ == "__main__":
    unittest.main()

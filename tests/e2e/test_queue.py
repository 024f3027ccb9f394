"""The queue against a real Postfix on loopback: a relay that is away keeps every message (exit 0),
--queue-run delivers each exactly once when it is back, two runs at once send nothing twice, a
connection dropped after the end of data moves the message aside, and a kill at any point never
sends a message that is not whole."""

import os
import random
import re
import stat
import subprocess
import time
import unittest

from capture_server import CaptureServer
from harness import Postfix, unused_port
from sendmail_harness import DELIVERY_FIELDS, ScriptedServer, SendmailCase, fields_and_body, without

postfix = None


def setUpModule():
    global postfix
    postfix = Postfix()


def tearDownModule():
    if postfix:
        postfix.close()


def message(to, subject, body=b"body\n"):
    return f"To: {to}\nSubject: {subject}\n\n".encode() + body


class QueueCase(SendmailCase):
    def setUp(self):
        super().setUp()
        self.away = unused_port()
        self.settings(self.away, "RetryWait=0\r\n")

    def queue(self):
        return self.box.path("queue")

    def waiting(self):
        if not os.path.isdir(self.queue()):
            return []
        return sorted(n for n in os.listdir(self.queue()) if n.endswith(".msg"))

    def held(self):
        folder = os.path.join(self.queue(), "held")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def queued(self, to, subject, body=b"body\n"):
        code, err = self.sendmail(to, data=message(to, subject, body))
        self.assertEqual(code, 0, err)
        self.assertRegex(err, r"Connection refused\. The message is kept in the queue as "
                              r"\d{8}-\d{6}-[0-9a-f]{8} and goes out with a later queue run")
        return re.search(r"as (\S+) and", err).group(1)

    def relay_back(self):
        self.settings(postfix.plain_port, "RetryWait=0\r\n")

    def queue_run(self, timeout=120):
        return self.box.run("--queue-run", timeout=timeout)


class Queue(QueueCase):
    def test_relay_away_queues_and_the_run_delivers_each_exactly_once(self):
        recipients = [f"queued{i}@example.test" for i in range(3)]
        ids = [self.queued(to, f"number {i}", f"line of {to}\n.dot line\n".encode())
               for i, to in enumerate(recipients)]
        self.assertEqual(self.waiting(), sorted(i + ".msg" for i in ids))
        self.assertEqual(stat.S_IMODE(os.stat(self.queue()).st_mode), 0o700)
        for name in self.waiting():
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.queue(), name)).st_mode), 0o600)
        listed = self.box.run("--queue-list")
        self.assertEqual(listed.code, 0, listed)
        self.assertIn("3 messages wait in the queue", listed.out)
        for i in ids:
            self.assertIn(i, listed.out)
        self.assertIn("Connection refused.", listed.out)
        queued_data = {}
        for name in self.waiting():
            with open(os.path.join(self.queue(), name), "rb") as f:
                queued_data[name[:-4]] = f.read().split(b"\n\n", 1)[1]

        self.relay_back()
        r = self.queue_run()
        self.assertEqual(r.code, 0, r)
        self.assertIn("Queue run: 3 sent, 0 waiting, 0 moved aside.", r.out)
        self.assertEqual(self.waiting(), [])
        again = self.queue_run()
        self.assertIn("Queue run: 0 sent, 0 waiting, 0 moved aside.", again.out)
        time.sleep(1)
        for i, to in zip(ids, recipients):
            with self.subTest(recipient=to):
                found = postfix.wait_for(to)
                self.assertEqual(len(found), 1)
                delivered = without(found[0][1], DELIVERY_FIELDS)
                self.assertEqual(delivered, queued_data[i].replace(b"\r\n", b"\n"))

    def test_what_is_due_goes_before_a_new_send(self):
        first = self.queued("first@example.test", "waited")
        self.relay_back()
        code, err = self.sendmail("second@example.test",
                                  data=message("second@example.test", "new"))
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(len(postfix.wait_for("first@example.test")), 1)
        self.assertEqual(len(postfix.wait_for("second@example.test")), 1)
        self.assertEqual(self.waiting(), [])
        self.assertNotIn(first, self.box.run("--queue-list").out)

    def test_two_runs_at_once_send_nothing_twice(self):
        recipients = [f"twice{i}@example.test" for i in range(12)]
        for i, to in enumerate(recipients):
            self.queued(to, f"concurrent {i}")
        self.relay_back()
        runs = [subprocess.Popen([self.box.exe, "--queue-run"], cwd=self.box.dir,
                                 env=self.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for _ in range(2)]
        outs = [p.communicate(timeout=120) for p in runs]
        sent = sum(int(re.search(rb"Queue run: (\d+) sent", out).group(1)) for out, _ in outs)
        self.assertEqual(sent, len(recipients), outs)
        self.assertEqual(self.waiting(), [])
        time.sleep(1)
        for to in recipients:
            self.assertEqual(len(postfix.wait_for(to)), 1, to)

    def test_a_drop_after_the_end_of_data_moves_the_message_aside(self):
        to = "uncertain@example.test"
        qid = self.queued(to, "maybe delivered")
        server = ScriptedServer(extensions=(b"8BITMIME",), after_data=None)
        self.settings(server.port)
        r = self.queue_run()
        server.close()
        self.assertEqual(r.code, 1, r)
        self.assertIn(f"queued message {qid} was moved to {self.queue()}/held/", r.err)
        self.assertIn("may have been delivered, so it is not sent again", r.err)
        self.assertIn(b".\r\n", server.received)
        self.assertEqual(self.waiting(), [])
        self.assertEqual(self.held(), [qid + ".msg"])

        self.relay_back()
        self.assertIn("0 sent", self.queue_run().out)
        listed = self.box.run("--queue-list")
        self.assertIn("Moved aside in", listed.out)
        self.assertIn(qid, listed.out)
        dropped = self.box.run("--queue-drop", qid)
        self.assertEqual(dropped.code, 0, dropped)
        self.assertEqual(self.held(), [])
        unknown = self.box.run("--queue-drop", qid)
        self.assertEqual(unknown.code, 1)
        self.assertIn(f'no queued message has the ID "{qid}"', unknown.err)
        time.sleep(1)
        self.assertEqual(postfix.delivered_to(to), [])

    def test_refused_message_is_moved_aside(self):
        qid = self.queued("refused@example.test", "refused")
        self.relay_back()
        r = self.queue_run()
        self.assertEqual(r.code, 1, r)
        self.assertIn(f"queued message {qid} was moved to", r.err)
        self.assertIn("refused: ", r.err)
        self.assertEqual(self.held(), [qid + ".msg"])

    def test_a_damaged_file_is_shown_and_moved_aside(self):
        qid = self.queued("whole@example.test", "whole")
        os.makedirs(self.queue(), exist_ok=True)
        damaged = "20261213-000000-deadbeef"
        with open(os.path.join(self.queue(), qid + ".msg"), "rb") as f:
            whole = f.read()
        self.box.write(os.path.join("queue", damaged + ".msg"), whole[:40])
        os.chmod(os.path.join(self.queue(), damaged + ".msg"), 0o600)
        path = os.path.join(self.queue(), damaged + ".msg")
        listed = self.box.run("--queue-list")
        self.assertIn("1 message waits in the queue", listed.out)
        self.assertIn(f"{path}  (damaged: the next queue run moves it aside)\n", listed.out)
        self.relay_back()
        r = self.queue_run()
        self.assertEqual(r.code, 1, r)  # something was moved aside, as for a refused message
        self.assertIn(f"queue file {path} is damaged and was moved to "
                      f"{os.path.join(self.queue(), 'held')}/", r.err)
        self.assertIn("Queue run: 1 sent, 0 waiting, 1 moved aside.", r.out)
        self.assertEqual(self.held(), [damaged + ".damaged"])
        self.assertIn(f"{os.path.join(self.queue(), 'held', damaged)}.damaged  (damaged)",
                      self.box.run("--queue-list").out)

    def test_no_queue_asked_for(self):
        code, err = self.sendmail("/NOQUEUE", "a@example.test", data=message("a@example.test", "x"))
        self.assertEqual(code, 75, err)
        self.assertEqual(self.waiting(), [])

    def test_unattended_send_with_queue_switch(self):
        to = "switch@example.test"
        args = ["/HOST", "127.0.0.1", "/PORT", str(self.away), "/FROM", "from@example.test",
                "/TO", to, "/SUBJECT", "queued by switch", "/BODY", "Grüße"]
        plain = self.box.run("/NOS", *args)
        self.assertEqual(plain.code, 1, plain)
        queued = self.box.run("/NOS", "/QUEUE", *args)
        self.assertEqual(queued.code, 0, queued)
        self.assertIn("The message is kept in the queue as", queued.err)
        [name] = self.waiting()
        with open(os.path.join(self.queue(), name), "rb") as f:
            stored = f.read()
        self.assertIn(f"Switch: {self.away}".encode(), stored)
        # The switches that chose the server are kept: the run sends to the port they named.
        with open(os.path.join(self.queue(), name), "wb") as f:
            f.write(stored.replace(f"Switch: {self.away}".encode(),
                                   f"Switch: {postfix.plain_port}".encode()))
        r = self.queue_run()
        self.assertEqual(r.code, 0, r)
        msg, _ = postfix.wait_for(to)[0]
        self.assertEqual(msg["Subject"], "queued by switch")
        self.assertEqual(msg.get_body(preferencelist=("plain",)).get_content().strip(), "Grüße")


class RefusedForNow(QueueCase):
    """A recipient the server refuses for now (4xx) while it takes the message for the others is
    still owed it: the queue keeps the message for that recipient alone, and a run delivers it."""

    def setUp(self):
        super().setUp()
        self.server = CaptureServer(extensions=["8BITMIME", "PIPELINING"],
                                    deferred=["later@example.test"],
                                    refused=["gone@example.test"])
        self.addCleanup(self.server.close)
        self.settings(self.server.port, "RetryWait=0\r\n")

    def kept_for_later(self, err):
        self.assertIn("recipient later@example.test refused: 450 4.2.0 <later@example.test>: "
                      "Recipient address rejected: try again later\n", err)
        match = re.search(r"larkpost: recipient later@example\.test refused for now: 450 4\.2\.0 "
                          r"<later@example\.test>: Recipient address rejected: try again later\. "
                          r"The message is kept in the queue as (\S+) and goes out with a later "
                          r"queue run \(larkpost --queue-run\)\.", err)
        self.assertIsNotNone(match, err)
        return match.group(1)

    def run_delivers_it_to_that_recipient_alone(self, qid):
        [name] = self.waiting()
        self.assertEqual(name, qid + ".msg")
        self.server.deferred.clear()
        r = self.queue_run()
        self.assertEqual(r.code, 0, r)
        self.assertIn(f"sent queued message {qid} to later@example.test", r.out)
        self.assertEqual(self.waiting(), [])
        self.assertEqual([m.rcpts for m in self.server.messages][-1],
                         ["RCPT TO:<later@example.test>"])
        self.assertEqual(self.server.messages[-1].data, self.server.messages[0].data)

    def test_the_sendmail_entry_keeps_it_for_that_recipient(self):
        to = ["now@example.test", "later@example.test", "gone@example.test"]
        code, err = self.sendmail(*to, data=message(", ".join(to), "split"))
        self.assertEqual(code, 0, err)
        qid = self.kept_for_later(err)
        # The permanent refusal is reported and not retried.
        self.assertIn("recipient gone@example.test refused: 550", err)
        self.assertEqual(self.server.messages[0].rcpts, ["RCPT TO:<now@example.test>"])
        self.run_delivers_it_to_that_recipient_alone(qid)

    def test_a_queue_run_keeps_it_for_that_recipient(self):
        self.settings(self.away, "RetryWait=0\r\n")
        qid = self.queued("now@example.test, later@example.test", "run")
        # The queued message names both; the server comes back refusing one for now.
        self.settings(self.server.port, "RetryWait=0\r\n")
        r = self.queue_run()
        self.assertEqual(r.code, 75, r)  # a message still waits
        self.assertIn(f"sent queued message {qid} to now@example.test", r.out)
        self.assertIn(f"queued message {qid} waits for later@example.test: recipient "
                      "later@example.test refused for now: 450 4.2.0", r.out)
        self.assertIn("Queue run: 1 sent, 1 waiting, 0 moved aside.", r.out)
        self.run_delivers_it_to_that_recipient_alone(qid)

    def test_an_unattended_send_with_the_queue_switch_keeps_it(self):
        r = self.box.run("/NOS", "/QUEUE", "/HOST", "127.0.0.1", "/PORT", str(self.server.port),
                         "/FROM", "from@example.test", "/TO", "now@example.test, later@example.test",
                         "/SUBJECT", "split by switch", "/BODY", "hello")
        self.assertEqual(r.code, 0, r)
        self.run_delivers_it_to_that_recipient_alone(self.kept_for_later(r.err))

    def test_without_the_queue_it_is_named_and_the_run_ends_with_0(self):
        to = ["now@example.test", "later@example.test"]
        code, err = self.sendmail("/NOQUEUE", *to, data=message(", ".join(to), "no queue"))
        self.assertEqual((code, err), (0, "larkpost: recipient later@example.test refused: 450 "
                                          "4.2.0 <later@example.test>: Recipient address "
                                          "rejected: try again later\n"))
        self.assertEqual(self.waiting(), [])


class Kills(QueueCase):
    """A kill -9 at any moment: while the entry writes the queue file, and while a run sends."""

    def test_kill_while_queueing_never_sends_half_a_message(self):
        def body_of(k):
            lines = b"".join(b"line %06d of message %d\n" % (n, k) for n in range(40000))
            return lines + b"END OF MESSAGE %d\n" % k

        def start(k):
            to = f"killed{k}@example.test"
            p = subprocess.Popen([self.box.path("sendmail"), to], cwd=self.box.dir,
                                 env=self.env(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
            p.stdin.write(message(to, f"kill {k}", body_of(k)))
            p.stdin.close()
            return to, p

        # How long a whole run takes here; the kills fall anywhere from its start to its end.
        began = time.monotonic()
        _, whole = start(99)
        whole.wait(60)
        span = time.monotonic() - began
        rng = random.Random(24)
        bodies = {}
        for k in range(16):
            to, p = start(k)
            bodies[to] = body_of(k)
            time.sleep(rng.uniform(0, span * 1.2))
            p.kill()
            p.wait()
        self.relay_back()
        r = self.queue_run()
        self.assertEqual(r.code, 0, r)
        self.assertEqual(self.held(), [])
        time.sleep(1)
        delivered = 0
        for to, body in bodies.items():
            found = postfix.delivered_to(to)
            self.assertLessEqual(len(found), 1, to)
            for _, raw in found:
                delivered += 1
                self.assertEqual(fields_and_body(raw)[1], body, f"{to} arrived damaged")
        print(f"\n{delivered} of {len(bodies)} entries killed within {span:.3f} s had queued "
              f"their message whole; none arrived damaged")

    def stalled_run_killed(self, stall_at):
        server = ScriptedServer(extensions=(b"8BITMIME",), stall_at=stall_at)
        self.settings(server.port)
        run = subprocess.Popen([self.box.exe, "--queue-run"], cwd=self.box.dir, env=self.env(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertTrue(server.stalled.wait(30))
        run.kill()
        run.wait()
        server.close()

    def test_kill_during_a_run(self):
        # Killed before its end of data: it still waits, and the next run sends it once.
        before = self.queued("cut.before@example.test", "cut before the end of data")
        self.stalled_run_killed("DATA")
        self.assertEqual(self.waiting(), [before + ".msg"])
        self.relay_back()
        self.assertIn("1 sent", self.queue_run().out)
        self.assertEqual(len(postfix.wait_for("cut.before@example.test")), 1)

        # Killed after its end of data went out: the next run moves it aside, unsent.
        self.settings(self.away)
        after = self.queued("cut.after@example.test", "cut after the end of data")
        self.stalled_run_killed("END")
        self.assertEqual(self.waiting(), [])
        self.relay_back()
        r = self.queue_run()
        self.assertEqual(r.code, 1, r)
        self.assertIn(f"queued message {after} was moved to", r.err)
        self.assertIn("may have been delivered", r.err)
        self.assertEqual(self.held(), [after + ".msg"])
        time.sleep(1)
        self.assertEqual(len(postfix.delivered_to("cut.before@example.test")), 1)
        self.assertEqual(postfix.delivered_to("cut.after@example.test"), [])


if __name__ == "__main__":
    unittest.main()

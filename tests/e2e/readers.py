"""Mail readers as a person or a script meets them, each reading one message file: python's email
package, mutt under a pseudo-terminal, munpack, reformime and ripmime. Each gives what it shows
(the body text, the attachment names) and what it saves (name to bytes)."""

import email
import email.policy
import fcntl
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time


def available(tool):
    return shutil.which(tool) is not None


def python_email(path):
    """(message, attachments: name -> bytes) as python's email (policy.default) reads it."""
    with open(path, "rb") as f:
        msg = email.message_from_binary_file(f, policy=email.policy.default)
    return msg, {part.get_filename(): part.get_payload(decode=True)
                 for part in msg.iter_attachments()}


def mutt(path, attachments):
    """Opens the message file in mutt, as the one message of a maildir, under a pseudo-terminal:
    shows it (what the pager gets, after mutt chose the alternative and converted the charsets),
    then in the attachment menu saves each of the last `attachments` entries under the name mutt
    offers. Returns (shown text, {saved name: bytes})."""
    work = tempfile.mkdtemp(prefix="larkpost-mutt-")
    try:
        maildir = os.path.join(work, "maildir")
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(maildir, sub))
        shutil.copy(path, os.path.join(maildir, "new", "1.eml"))
        saved = os.path.join(work, "saved")
        os.makedirs(saved)
        shown = os.path.join(work, "shown.txt")
        rc = os.path.join(work, "muttrc")
        with open(rc, "w") as f:
            f.write(f"set folder={work}\n")
            f.write("set charset=utf-8\nset mbox_type=Maildir\nset wait_key=no\nset quit=yes\n"
                    "set help=no\nset beep=no\nset move=no\nset mark_old=no\nset header_cache=\"\"\n"
                    f"set pager=\"cat >> {shown} <\"\n"
                    f"set attach_save_dir=\"{saved}\"\n")
        env = {"TERM": "vt100", "LC_ALL": "C.UTF-8", "HOME": work, "PATH": os.environ["PATH"],
               "MAIL": ""}
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(saved)
            os.execvpe("mutt", ["mutt", "-n", "-F", rc, "-f", maildir], env)
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 160, 0, 0))

        def pump(seconds):
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                ready, _, _ = select.select([fd], [], [], 0.05)
                if ready:
                    try:
                        os.read(fd, 65536)
                    except OSError:
                        return

        def keys(text, seconds=0.4):
            os.write(fd, text.encode())
            pump(seconds)

        pump(1.5)
        keys("\r", 1.5)          # the message through the pager
        keys("v", 1.0)           # the attachment menu; the cursor on its first entry
        keys("*", 0.5)           # the last entry
        for _ in range(attachments - 1):
            keys("k")
        for _ in range(attachments):
            keys("s", 0.6)       # "Save to file:" offers the attachment's name
            keys("\r", 0.8)     # saved, the cursor moves on by itself ($resolve)
        for _ in range(4):
            keys("q")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            pump(0.2)
        else:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(fd)
        text = open(shown, encoding="utf-8", errors="replace").read() if os.path.exists(shown) else ""
        return text, _files(saved)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def munpack(path):
    """{saved name: bytes} munpack writes (its .desc files left out)."""
    work = tempfile.mkdtemp(prefix="larkpost-munpack-")
    try:
        with open(path, "rb") as f:
            subprocess.run(["munpack", "-f", "-q"], stdin=f, cwd=work, capture_output=True,
                           timeout=60)
        return {name: data for name, data in _files(work).items() if not name.endswith(".desc")}
    finally:
        shutil.rmtree(work, ignore_errors=True)


def reformime(path):
    """{file name: bytes}: the names `reformime -i` shows for the sections, each saved with
    `reformime -e -s` (its -x and -X crash on Debian 12 whatever the message)."""
    with open(path, "rb") as f:
        info = subprocess.run(["reformime", "-i"], stdin=f, capture_output=True, timeout=60).stdout
    files = {}
    section = None
    for line in info.decode("utf-8", "replace").splitlines():
        if line.startswith("section: "):
            section = line[len("section: "):]
        elif line.startswith("content-disposition-filename: "):
            with open(path, "rb") as f:
                data = subprocess.run(["reformime", "-e", "-s", section], stdin=f,
                                      capture_output=True, timeout=60).stdout
            files[line[len("content-disposition-filename: "):]] = data
    return files


def ripmime(path):
    """{saved name: bytes} ripmime writes (the text parts it saves without a name left out)."""
    work = tempfile.mkdtemp(prefix="larkpost-ripmime-")
    try:
        subprocess.run(["ripmime", "-i", path, "-d", work, "--no-nameless"], capture_output=True,
                       timeout=60)
        return _files(work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def spamassassin(path, home):
    """(score, [rule names]) SpamAssassin gives the message with local tests only, in a network
    namespace holding only loopback, so no rule can reach out whatever the configuration."""
    with open(path, "rb") as f:
        p = subprocess.run(["unshare", "-n", "spamassassin", "-L", "-t"], stdin=f,
                           capture_output=True, timeout=300, env=dict(os.environ, HOME=home))
    msg = email.message_from_bytes(p.stdout)
    status = " ".join((msg.get("X-Spam-Status") or "").split())
    score = float(status.split("score=")[1].split()[0])
    tests = status.split("tests=")[1].split()[0] if "tests=" in status else ""
    return score, [t for t in tests.split(",") if t and t != "none"]


def _files(folder):
    found = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            found[name] = f.read()
    return found

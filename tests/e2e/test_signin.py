"""OAuth 2.0 sign-in and the keyring end to end: the real binary signs in to a real provider
(npm's oidc-provider 8.x under Node.js, installed by this script into the build tree), driven by a
scripted browser (curl following the redirects and posting the provider's own login and consent
forms) or by the device grant approved by a script; then it sends through npm's smtp-server, which
checks each token with the provider, with OAUTHBEARER and XOAUTH2: with the cached token, after
the token expired (refreshed), after rotation, after revocation, and with the provider down. The
refresh token and passwords live in a real Secret Service (gnome-keyring-daemon in a private D-Bus
session); absent, locked and missing keyrings end in their fallbacks.

Everything runs in a private network namespace with only loopback, from the provider's first
start (the module re-runs itself under `unshare -n`). Without Node.js or the npm registry the
module is skipped (exit code 77)."""

import base64
import html.parser
import json
import os
import queue
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import LarkpostTestCase

NODE_DIR = os.environ.get("LARKPOST_NODE_DIR") or os.path.join(
    os.path.expanduser("~"), ".cache", "larkpost-tests", "node-signin")
HERE = os.path.dirname(os.path.abspath(__file__))
USER = "ann@example.test"
SMTP_PASSWORD = "keyring-pass-0815"
ACCESS_SECONDS = 4
SCOPE = "openid offline_access smtp"
SKIP_EXIT_CODE = 77
IN_NAMESPACE = os.environ.get("LARKPOST_IN_NETNS") == "1"


def install_packages():
    """Installs oidc-provider 8.x and smtp-server 3.x into NODE_DIR once; returns why not, or None."""
    have = all(os.path.isdir(os.path.join(NODE_DIR, "node_modules", p))
               for p in ("oidc-provider", "smtp-server"))
    if have:
        return None
    os.makedirs(NODE_DIR, exist_ok=True)
    try:
        p = subprocess.run(["npm", "install", "--prefix", NODE_DIR, "--no-audit", "--no-fund",
                            "--loglevel=error", "oidc-provider@8", "smtp-server@3"],
                           capture_output=True, text=True, timeout=300)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"npm could not run: {e}"
    if p.returncode != 0:
        return f"npm install failed (exit {p.returncode}): {p.stderr.strip()[-500:]}"
    return None


class NodeProcess:
    """A node program whose JSON event lines arrive on a queue; the first must be 'listening'."""

    def __init__(self, *args):
        env = dict(os.environ, NODE_PATH=os.path.join(NODE_DIR, "node_modules"),
                   LARKPOST_NODE_DIR=NODE_DIR)
        self.proc = subprocess.Popen(["node", *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        self.events = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.events.get(timeout=30)
        if first.get("event") != "listening":
            raise RuntimeError(f"{args[0]} did not start: {first}")
        self.port = first["port"]

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("{"):
                self.events.put(json.loads(line))
        self.events.put({"event": "ended", "stderr": self.proc.stderr.read()})

    def drain(self):
        got = []
        while not self.events.empty():
            got.append(self.events.get())
        return got

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Forms(html.parser.HTMLParser):
    """The forms of a page: action, method and the named inputs with their values."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append({"action": a.get("action", ""), "method": a.get("method", "get"),
                               "fields": {}})
        elif tag == "input" and self.forms and a.get("name"):
            self.forms[-1]["fields"][a["name"]] = a.get("value", "")


class ScriptedBrowser:
    """curl with a cookie jar, following redirects and filling the provider's forms."""

    def __init__(self, folder, login):
        self.jar = os.path.join(folder, "cookies.txt")
        self.login = login

    def fetch(self, url, data=None):
        args = ["curl", "-s", "-L", "--max-redirs", "20", "-c", self.jar, "-b", self.jar,
                "-w", "\n%{url_effective}", "--max-time", "30"]
        if data is not None:
            args += ["--data", urllib.parse.urlencode(data)]
        p = subprocess.run(args + [url], capture_output=True, text=True, timeout=60)
        body, _, final = p.stdout.rpartition("\n")
        return body, final

    def complete(self, url, extra=None):
        """Submits every form on the way until a page without one; returns its body and URL."""
        body, final = self.fetch(url)
        for _ in range(10):
            parser = Forms()
            parser.feed(body)
            if not parser.forms:
                return body, final
            form = parser.forms[0]
            fields = dict(form["fields"])
            if "login" in fields:
                fields.update(login=self.login, password="any password")
            if "user_code" in fields and extra:
                fields.update(user_code=extra)
            if "confirm" in fields:
                fields["confirm"] = "yes"
            action = urllib.parse.urljoin(final, form["action"])
            body, final = self.fetch(action, fields)
        raise AssertionError(f"the provider kept showing forms: {body[:500]}")


class Keyring:
    """A private D-Bus session with gnome-keyring-daemon, unlocked with a test password."""

    def __init__(self, folder):
        self.home = os.path.join(folder, "keyring-home")
        os.makedirs(self.home, exist_ok=True)
        # The daemon's control socket lives here: a short path, within the 108 bytes of a socket's.
        self.runtime = tempfile.mkdtemp(prefix="lpkr-")
        # No service folders: nothing is started on demand (no second keyring, no prompter), so
        # the daemon below is the only Secret Service there is.
        config = os.path.join(folder, "session.conf")
        with open(config, "w") as f:
            f.write('<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>'
                    '<policy context="default"><allow send_destination="*" eavesdrop="true"/>'
                    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n')
        self.bus = subprocess.Popen(["dbus-daemon", "--config-file=" + config, "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
        self.address = self.bus.stdout.readline().strip()
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "HOME": self.home,
                    "XDG_DATA_HOME": os.path.join(self.home, "data"),
                    "XDG_RUNTIME_DIR": self.runtime}
        self.daemon = None
        self.start(unlock=True)

    def start(self, unlock):
        if self.daemon is not None:
            self.daemon.kill()
            self.daemon.wait()
            while self._owned():
                time.sleep(0.05)
        env = dict(os.environ, **self.env)
        env.pop("DISPLAY", None)
        args = ["gnome-keyring-daemon", "--foreground", "--components=secrets"]
        if unlock:
            args.insert(1, "--unlock")
        self.daemon = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=env)
        if unlock:
            self.daemon.stdin.write(b"test keyring password")
        self.daemon.stdin.close()
        # Serving once it owns its name on the bus.
        for _ in range(200):
            if self._owned():
                return
            time.sleep(0.05)
        raise RuntimeError("gnome-keyring-daemon did not start")

    def _owned(self):
        env = dict(os.environ, **self.env)
        p = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                            "string:org.freedesktop.secrets"], capture_output=True, text=True, env=env)
        return "boolean true" in p.stdout

    def tool(self, *args, secret=None):
        env = dict(os.environ, **self.env)
        env.pop("DISPLAY", None)
        return subprocess.run(["secret-tool", *args], input=secret, capture_output=True, text=True,
                              env=env, timeout=30)

    def lookup(self, host, port, kind):
        p = self.tool("lookup", "service", "larkpost", "host", host, "port", str(port), "user", USER,
                      "kind", kind)
        return p.stdout

    def close(self):
        for p in (self.daemon, self.bus):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(self.runtime, ignore_errors=True)


@unittest.skipUnless(IN_NAMESPACE, "runs inside its own network namespace only")
class SignIn(LarkpostTestCase):
    def setUp(self):
        super().setUp()
        self.provider = NodeProcess(os.path.join(HERE, "oidc_provider.mjs"), str(ACCESS_SECONDS))
        self.addCleanup(self.provider.close)
        self.issuer = f"http://127.0.0.1:{self.provider.port}"
        self.keyring = Keyring(self.box.dir)
        self.addCleanup(self.keyring.close)
        self.smtp = None

    def start_smtp(self, methods="OAUTHBEARER,XOAUTH2"):
        if self.smtp is not None:
            self.smtp.close()
        self.smtp = NodeProcess(os.path.join(HERE, "signin_smtp_server.js"),
                                f"{self.issuer}/token/introspection", methods, SMTP_PASSWORD)
        self.addCleanup(self.smtp.close)
        return self.smtp.port

    def settings(self, port):
        # The test servers speak no TLS: chosen, so no warning about a login in clear.
        return ["/HOST", "127.0.0.1", "/PORT", str(port), "/TLS", "NONE", "/USERID", USER, "/AUTH", "3",
                "/PROVIDER", self.issuer, "/CLIENTID", "larkpost", "/SCOPE", SCOPE]

    def run_larkpost(self, *args, env=None, keyring=True):
        """Like box.run, with the keyring's session (or the given environment) and stdout read."""
        full = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        full.update({"LC_ALL": "C.UTF-8", "TZ": "UTC", "PATH": self.nobrowser_path()})
        if keyring:
            full.update(self.keyring.env)
        full.update(env or {})
        return subprocess.Popen([self.box.exe, *args], cwd=self.box.dir, env=full,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def nobrowser_path(self):
        # No xdg-open: the scripted browser takes the printed address instead.
        folder = os.path.join(self.box.dir, "bin")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            with open(os.path.join(folder, "xdg-open"), "w") as f:
                f.write("#!/bin/sh\nexit 3\n")
            os.chmod(os.path.join(folder, "xdg-open"), 0o755)
        return folder + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    def sign_in(self, port, device=False, env=None, keyring=True):
        args = self.settings(port) + ["/LOG", "/SIGNIN"] + (["DEVICE"] if device else [])
        p = self.run_larkpost(*args, env=env, keyring=keyring)
        lines = []
        browser = ScriptedBrowser(self.box.dir, USER)
        while True:
            line = p.stdout.readline()
            if not line:
                p.kill()
                self.fail(f"sign-in ended early: {lines} {p.communicate(timeout=10)}")
            lines.append(line)
            if device and line.startswith("To sign in, visit "):
                m = re.match(r"To sign in, visit (\S+) on any device and enter the code (\S+)", line)
                body, _ = browser.complete(m.group(1), extra=m.group(2))
                break
            if not device and line.startswith("  http"):
                body, final = browser.complete(line.strip())
                self.assertTrue(final.startswith("http://127.0.0.1:"), final)
                self.assertIn("Larkpost: signed in", body)
                break
        out, err = p.communicate(timeout=60)
        self.assertEqual(p.returncode, 0, f"{lines} {out} {err}")
        return "".join(lines) + out

    def send(self, port, *extra, env=None, keyring=True):
        p = self.run_larkpost(*self.settings(port), "/FROM", "sender@example.test", "/TO",
                              "bob@example.test", "/SUBJECT", "Signed in", "/BODY", "Sent with a token.",
                              "/LOG", "/LOGSMTP", *extra, env=env, keyring=keyring)
        out, err = p.communicate(timeout=120)
        return p.returncode, out, err

    def log(self):
        return self.box.read("Larkpost.log").decode("utf-8")

    def token_file(self):
        with open(self.box.path("Larkpost_OAuth.json")) as f:
            return json.load(f)["accounts"][0]

    def events(self):
        time.sleep(0.2)
        return [e for e in self.smtp.drain() if e["event"] in ("auth", "message", "error-answer")]

    def expire(self):
        time.sleep(ACCESS_SECONDS + 0.5)

    def provider_post(self, path, fields):
        p = subprocess.run(["curl", "-s", "--data", urllib.parse.urlencode(fields),
                            self.issuer + path], capture_output=True, text=True, timeout=30)
        return p.stdout

    def test_browser_sign_in_then_a_send_with_the_cached_token(self):
        port = self.start_smtp()
        out = self.sign_in(port)
        self.assertIn("Sign in to " + self.issuer + " in the browser.", out)
        self.assertIn(f"Signed in to {self.issuer} for {USER} at 127.0.0.1 port {port}; the refresh "
                      "token is kept in the keyring.", out)
        first = self.keyring.lookup("127.0.0.1", port, "refresh-token")
        self.assertTrue(first)
        entry = self.token_file()
        self.assertNotIn("refresh_token", entry)
        self.assertEqual(stat.S_IMODE(os.stat(self.box.path("Larkpost_OAuth.json")).st_mode), 0o600)

        # At once: the token the sign-in gave, with OAUTHBEARER.
        code, out, err = self.send(port)
        self.assertEqual((code, err), (0, ""))
        auth = self.events()
        self.assertEqual([(e["event"], e.get("method"), e.get("ok")) for e in auth],
                         [("auth", "OAUTHBEARER", True), ("message", None, None)])
        self.assertEqual(auth[0]["token"], entry["access_token"])
        self.assertIn("OAuth 2.0 access token taken from the cache (expires in ", self.log())


    def test_send_after_expiry_refreshes_and_rotates(self):
        port = self.start_smtp("XOAUTH2")
        self.sign_in(port)
        first = self.keyring.lookup("127.0.0.1", port, "refresh-token")
        for round_ in (1, 2):
            self.expire()
            code, out, err = self.send(port)
            self.assertEqual((code, err), (0, ""), self.log())
            events = self.events()
            self.assertEqual([(e["event"], e.get("method"), e.get("ok")) for e in events],
                             [("auth", "XOAUTH2", True), ("message", None, None)], round_)
            rotated = self.keyring.lookup("127.0.0.1", port, "refresh-token")
            self.assertTrue(rotated)
            self.assertNotEqual(rotated, first, round_)
            first = rotated
        log = self.log()
        self.assertEqual(log.count(f"OAuth 2.0 access token refreshed at {self.issuer}/token (expires in "
                                   f"{ACCESS_SECONDS} seconds)."), 2)
        self.assertEqual(log.count("The provider sent a new refresh token; it replaces the old one in "
                                   "the keyring."), 2)
        smtp_log = self.box.read("Larkpost_SMTP.log").decode("latin-1")
        self.assertIn("AUTH XOAUTH2 <credential hidden>", smtp_log)
        for secret in (first, self.token_file()["access_token"]):
            self.assertNotIn(secret, log)
            self.assertNotIn(secret, smtp_log)

    def test_refused_cached_token_is_refreshed_once(self):
        port = self.start_smtp()
        self.sign_in(port)
        with open(self.box.path("Larkpost_OAuth.json")) as f:
            data = json.load(f)
        data["accounts"][0]["access_token"] = "revoked-by-the-provider"
        self.box.write("Larkpost_OAuth.json", json.dumps(data))
        code, out, err = self.send(port)
        self.assertEqual((code, err), (0, ""), self.log())
        events = self.events()
        # Each mechanism the server lists is tried with the refused token, then one refresh.
        self.assertEqual([(e["event"], e.get("method"), e.get("ok")) for e in events],
                         [("auth", "OAUTHBEARER", False), ("error-answer", None, None),
                          ("auth", "XOAUTH2", False), ("auth", "OAUTHBEARER", True),
                          ("message", None, None)])
        self.assertEqual(events[1]["line"], "AQ==")
        self.assertIn("The server refused the OAuth 2.0 access token; refreshing it and trying once more.",
                      self.log())

    def test_device_sign_in_then_revocation_asks_to_sign_in_again(self):
        port = self.start_smtp()
        out = self.sign_in(port, device=True)
        self.assertIn(f"To sign in, visit {self.issuer}/device on any device and enter the code ", out)
        refresh = self.keyring.lookup("127.0.0.1", port, "refresh-token")
        self.assertTrue(refresh)
        self.provider_post("/token/revocation", {"token": refresh, "client_id": "larkpost"})
        self.expire()
        code, out, err = self.send(port)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"larkpost: The OAuth 2.0 sign-in for {USER} at 127.0.0.1 port {port} is no "
                              f"longer valid (The OAuth 2.0 provider at {self.issuer}/token refused to "
                              "refresh the access token (invalid_grant: grant request is invalid)): sign "
                              "in again with larkpost /SIGNIN (or Sign in\u2026 in the window).\n")
        self.assertEqual(self.events(), [])

    def test_provider_unreachable(self):
        port = self.start_smtp()
        self.sign_in(port)
        self.provider.kill()
        self.expire()
        code, out, err = self.send(port)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith(f"larkpost: Could not reach the OAuth 2.0 provider at "
                                       f"{self.issuer}/token ("), err)
        self.assertEqual(self.events(), [], "nothing reaches the server without a token")
        # With retries the refresh is tried again, as a passing failure.
        code, out, err = self.send(port, "/RETRY", "1", "/RETRYWAIT", "1")
        self.assertEqual(code, 1)
        self.assertIn("(attempt 1 of 2; next attempt in 1 second)", err)

    def test_no_keyring_keeps_the_refresh_token_in_the_private_file(self):
        port = self.start_smtp()
        cases = {
            "no D-Bus session": {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
            "no libsecret": {"LARKPOST_LIBSECRET_DIR": "/nonexistent-folder"},
        }
        for name, env in cases.items():
            with self.subTest(name):
                if os.path.exists(self.box.path("Larkpost_OAuth.json")):
                    os.remove(self.box.path("Larkpost_OAuth.json"))
                self.sign_in(port, env=env, keyring=False)
                entry = self.token_file()
                self.assertTrue(entry["refresh_token"])
                self.assertIn(f"The refresh token for {USER} at 127.0.0.1 port {port} is kept in "
                              f"{self.box.path('Larkpost_OAuth.json')} (readable by you alone), since no "
                              "keyring answered: ", self.log())
                self.expire()
                code, out, err = self.send(port, env=env, keyring=False)
                self.assertEqual((code, err), (0, ""), self.log())
                self.assertNotEqual(self.token_file()["refresh_token"], entry["refresh_token"])

    def test_keyring_password_and_its_fallbacks(self):
        port = self.start_smtp("PLAIN,LOGIN")
        stored = self.keyring.tool("store", "--label=Larkpost test", "service", "larkpost", "host",
                                   "127.0.0.1", "port", str(port), "user", USER, "kind", "password",
                                   secret=SMTP_PASSWORD)
        self.assertEqual(stored.returncode, 0, stored.stderr)

        def send(*extra, env=None, keyring=True):
            p = self.run_larkpost("/HOST", "127.0.0.1", "/PORT", str(port), "/TLS", "NONE", "/USERID", USER,
                                  "/AUTH", "1",
                                  "/FROM", "sender@example.test", "/TO", "bob@example.test", "/BODY", "x",
                                  "/LOG", "/PASSSTORE", "KEYRING", *extra, env=env, keyring=keyring)
            out, err = p.communicate(timeout=60)
            return p.returncode, err

        self.assertEqual(send(), (0, ""))
        self.assertIn("Password taken from the keyring.", self.log())
        self.assertEqual([e["ok"] for e in self.events() if e["event"] == "auth"], [True])

        # No keyring: the settings' password is used, and the log says why.
        os.remove(self.box.path("Larkpost.log"))
        self.box.write("Larkpost.ini", "[Larkpost]\nPassword3=\n")
        code, err = send("/NOS", env={"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/bus"},
                         keyring=False)
        self.assertEqual(code, 1)
        self.assertIn(f"The keyring could not be asked for the password of {USER} at 127.0.0.1 port {port} (",
                      self.log())
        self.assertIn("); the password from the settings is used.", self.log())

        # Locked, and this run unattended: not unlocked, the settings' password serves.
        self.keyring.start(unlock=False)
        os.remove(self.box.path("Larkpost.log"))
        code, err = send()
        self.assertIn(f"The keyring could not be asked for the password of {USER} at 127.0.0.1 port {port} "
                      "(it is locked); the password from the settings is used.", self.log())

    def test_locked_keyring_in_an_unattended_run_asks_to_sign_in(self):
        port = self.start_smtp()
        self.sign_in(port)
        self.keyring.start(unlock=False)
        self.expire()
        code, out, err = self.send(port)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"larkpost: No OAuth 2.0 refresh token for {USER} at 127.0.0.1 port {port} "
                              "(the keyring is locked, and an unattended run does not ask to unlock it, "
                              f"and {self.box.path('Larkpost_OAuth.json')} holds none): sign in again with "
                              "larkpost /SIGNIN (or Sign in\u2026 in the window).\n")


def main():
    if not IN_NAMESPACE:
        if subprocess.run(["sh", "-c", "command -v node && command -v npm"],
                          capture_output=True).returncode != 0:
            print("SKIPPED: Node.js or npm is missing (scripts/setup.sh installs them)", file=sys.stderr)
            return SKIP_EXIT_CODE
        why = install_packages()
        if why:
            print(f"SKIPPED: {why}", file=sys.stderr)
            return SKIP_EXIT_CODE
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print("a private network namespace needs root and unshare", file=sys.stderr)
            return 1
        # From here on only loopback: the provider's discovery and every request stay on it.
        env = dict(os.environ, LARKPOST_IN_NETNS="1", LARKPOST_NODE_DIR=NODE_DIR)
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                               sys.executable, *sys.argv], env=env).returncode
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

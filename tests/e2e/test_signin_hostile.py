"""OAuth 2.0 sign-in and token refresh against providers and machines that misbehave: a token
endpoint that stalls, redirects, fails, answers with a web page or with 10 MB; discovery documents
that send the program elsewhere; a device grant that asks to slow down and then expires; a loopback
redirect hit by strays and by a wrong state; no xdg-open, no D-Bus, no libcurl. Each run must end
by itself with exit code 1 and a message that names the cause and the address or file, and must
leave the refresh token where it was.

The provider is a scripted HTTP server in Python on loopback. Everything runs in a private network
namespace with only loopback (the module re-runs itself under `unshare -n`), since some documents
name hosts elsewhere."""

import http.server
import json
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

from harness import LarkpostTestCase

USER = "ann@example.test"
IN_NAMESPACE = os.environ.get("LARKPOST_IN_NETNS") == "1"


class ScriptedProvider:
    """An HTTP server whose answer to each path is set by the test: routes maps a path to a
    function of the request handler that writes the answer. Requests are recorded with their
    time of arrival."""

    def __init__(self):
        provider = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode() if length else ""
                path = self.path.split("?")[0]
                provider.requests.append((time.monotonic(), self.command, path, body))
                route = provider.routes.get(path)
                try:
                    if route is None:
                        provider.send(self, 404, "application/json", b'{"error":"not_found"}')
                    else:
                        route(self)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = _serve
            do_POST = _serve

        self.routes = {}
        self.requests = []
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.base = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def send(handler, status, content_type, body, headers=()):
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        for name, value in headers:
            handler.send_header(name, value)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)

    @classmethod
    def json(cls, status, document):
        return lambda h: cls.send(h, status, "application/json", json.dumps(document).encode())

    @staticmethod
    def stall(handler):
        # Nothing, until the client gives up (its deadline) or 60 seconds pass.
        select.select([handler.connection], [], [], 60)
        handler.close_connection = True

    @staticmethod
    def huge(handler):
        handler.send_response(200)
        handler.send_header("Content-Type", "application/json")
        handler.send_header("Content-Length", str(10 << 20))
        handler.end_headers()
        chunk = b" " * 65536
        for _ in range(160):
            handler.wfile.write(chunk)

    def discovery(self, **endpoints):
        document = {"issuer": self.base, "token_endpoint": self.base + "/token",
                    "authorization_endpoint": self.base + "/auth",
                    "device_authorization_endpoint": self.base + "/device"}
        document.update(endpoints)
        self.routes["/.well-known/openid-configuration"] = self.json(200, document)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@unittest.skipUnless(IN_NAMESPACE, "runs inside its own network namespace only")
class HostileProvider(LarkpostTestCase):
    def setUp(self):
        super().setUp()
        self.provider = ScriptedProvider()
        self.addCleanup(self.provider.close)
        self.smtp_port = 2525  # never reached: each run fails before it connects

    def args(self, *extra):
        return ["/HOST", "127.0.0.1", "/PORT", str(self.smtp_port), "/TLS", "NONE", "/USERID", USER,
                "/AUTH", "3", "/PROVIDER", self.provider.base, "/CLIENTID", "larkpost", *extra]

    def env(self, **extra):
        env = {"LARKPOST_LIBSECRET_DIR": "/nonexistent-folder"}
        env.update(extra)
        return env

    def send(self, *extra, env=None, timeout=60):
        return self.box.run(*self.args("/FROM", "s@example.test", "/TO", "b@example.test", "/BODY", "x",
                                       "/LOG", *extra), env=env or self.env(), timeout=timeout)

    def token_file(self, refresh="rt1"):
        entry = {"host": "127.0.0.1", "port": self.smtp_port, "user": USER, "provider": self.provider.base,
                 "client_id": "larkpost", "token_endpoint": self.provider.base + "/token",
                 "access_token": "expired", "lifetime": 3600, "expires_at": int(time.time()) - 60}
        if refresh:
            entry["refresh_token"] = refresh
        self.box.write("Larkpost_OAuth.json", json.dumps({"accounts": [entry]}))
        os.chmod(self.box.path("Larkpost_OAuth.json"), 0o600)

    def test_refresh_against_a_misbehaving_token_endpoint(self):
        token = self.provider.base + "/token"
        cases = {
            "stalls": (ScriptedProvider.stall,
                       f"The OAuth 2.0 provider at {token} gave no answer within 2 seconds"),
            "redirects": (lambda h: ScriptedProvider.send(h, 302, "text/html", b"moved",
                                                          [("Location", "https://elsewhere.example.test/token")]),
                          f"The OAuth 2.0 provider at {token} did not refresh the access token: it answered "
                          "with HTTP status 302, a redirect to https://elsewhere.example.test/token"),
            "fails": (lambda h: ScriptedProvider.send(h, 500, "text/html", b"<h1>Internal error</h1>"),
                      f"The OAuth 2.0 provider at {token} could not refresh the access token (HTTP status 500)"),
            "a web page": (lambda h: ScriptedProvider.send(h, 200, "text/html; charset=utf-8",
                                                           b"<html><body>Hotel wifi: sign in</body></html>"),
                           f"The OAuth 2.0 provider at {token} did not refresh the access token: it answered "
                           "with HTTP status 200, text/html instead of JSON"),
            "10 MB": (ScriptedProvider.huge,
                      f"The OAuth 2.0 provider at {token} answered with more than 1 MiB, which is no OAuth "
                      "2.0 answer (HTTP status 200)"),
        }
        self.box.write("Larkpost.ini", "[Larkpost]\nTimeout=2\n")
        for name, (route, message) in cases.items():
            with self.subTest(name):
                self.token_file()
                self.provider.routes["/token"] = route
                started = time.monotonic()
                r = self.send()
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual((r.code, r.err), (1, f"larkpost: {message}\n"))
                # Nothing was lost: the refresh token is still there for the next try.
                with open(self.box.path("Larkpost_OAuth.json")) as f:
                    self.assertEqual(json.load(f)["accounts"][0]["refresh_token"], "rt1")

    def test_discovery_documents_that_send_the_program_elsewhere(self):
        base = self.provider.base
        rule = "is not https: OAuth 2.0 addresses must be https (http only on 127.0.0.1, ::1 or localhost)."
        cases = {
            "token endpoint in clear on another host": (
                {"token_endpoint": "http://tokens.example.test/token"},
                f"The token endpoint of {base} \"http://tokens.example.test/token\" {rule}"),
            "a name that only begins like loopback": (
                {"device_authorization_endpoint": "http://127.0.0.1.example.test/device"},
                f"The device authorization endpoint of {base} \"http://127.0.0.1.example.test/device\" {rule}"),
            "localhost as a prefix": (
                {"token_endpoint": "http://localhost.evil/token"},
                f"The token endpoint of {base} \"http://localhost.evil/token\" {rule}"),
            "user information before the host": (
                {"device_authorization_endpoint": "http://127.0.0.1@evil.example.test/device"},
                f"The device authorization endpoint of {base} \"http://127.0.0.1@evil.example.test/device\" {rule}"),
            "another issuer's document": (
                {"issuer": "https://evil.example.test"},
                f"The discovery document at {base}/.well-known/openid-configuration names the issuer "
                f"\"https://evil.example.test\", not {base}."),
            # Another host over https is allowed (Google's tokens come from another name); here it
            # cannot be reached, and the message names it.
            "https on another host": (
                {"device_authorization_endpoint": "https://device.example.test/device"},
                "Could not reach the OAuth 2.0 provider at https://device.example.test/device (Could not "
                "resolve host: device.example.test)"),
        }
        for name, (endpoints, message) in cases.items():
            with self.subTest(name):
                self.provider.discovery(**endpoints)
                before = len(self.provider.requests)
                r = self.box.run(*self.args("/SIGNIN", "DEVICE"), env=self.env(), timeout=60)
                self.assertEqual((r.code, r.err), (1, f"larkpost: {message}\n"))
                # Nothing went to an address the rule refused.
                self.assertEqual([p for _, _, p, _ in self.provider.requests[before:]],
                                 ["/.well-known/openid-configuration"])
                self.assertFalse(os.path.exists(self.box.path("Larkpost_OAuth.json")))

    def test_device_grant_slow_down_then_expired(self):
        self.provider.discovery()
        self.provider.routes["/device"] = self.provider.json(200, {
            "device_code": "dc", "user_code": "WDJB-MJHT", "verification_uri": "https://example.test/device",
            "interval": 1, "expires_in": 60})
        polls = iter([{"error": "slow_down"}, {"error": "expired_token"}])
        self.provider.routes["/token"] = lambda h: ScriptedProvider.json(400, next(polls))(h)
        r = self.box.run(*self.args("/SIGNIN", "DEVICE"), env=self.env(), timeout=60)
        self.assertEqual(r.out, "To sign in, visit https://example.test/device on any device and enter the code "
                                "WDJB-MJHT\nWaiting for the sign-in...\n")
        self.assertEqual((r.code, r.err), (1, f"larkpost: The device code of the OAuth 2.0 provider at "
                                              f"{self.provider.base}/token expired before the sign-in was "
                                              "completed (expired_token); nothing was changed.\n"))
        times = [t for t, _, path, _ in self.provider.requests if path == "/token"]
        self.assertEqual(len(times), 2)
        # slow_down: 5 seconds more between polls from then on (RFC 8628, 3.5).
        self.assertGreaterEqual(times[1] - times[0], 5.9)
        self.assertFalse(os.path.exists(self.box.path("Larkpost_OAuth.json")))

    def test_loopback_redirect_with_strays_a_wrong_state_and_no_browser(self):
        self.provider.discovery()
        nobrowser = os.path.join(self.box.dir, "nobrowser")
        os.makedirs(nobrowser)
        full = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        full.update({"LC_ALL": "C.UTF-8", "PATH": nobrowser, "LARKPOST_LIBSECRET_DIR": "/nonexistent-folder"})
        p = subprocess.Popen([self.box.exe, *self.args("/SIGNIN")], cwd=self.box.dir, env=full,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(p.kill)
        lines = [p.stdout.readline() for _ in range(4)]
        self.assertEqual(lines[0], f"Sign in to {self.provider.base} in the browser. If no browser opens, visit "
                                   "this address:\n")
        self.assertEqual(lines[3], "No browser was opened (xdg-open could not be started): open the address above "
                                   "in a browser.\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(lines[1].strip()).query)
        state = query["state"][0]
        redirect = urllib.parse.urlsplit(query["redirect_uri"][0])
        self.assertEqual(redirect.hostname, "127.0.0.1")

        def ask(request):
            with socket.create_connection(("127.0.0.1", redirect.port), timeout=5) as s:
                s.sendall(request)
                answer = b""
                while chunk := s.recv(4096):
                    answer += chunk
            return answer.split(b"\r\n", 1)[0].decode()

        idle = socket.create_connection(("127.0.0.1", redirect.port), timeout=5)
        self.addCleanup(idle.close)
        self.assertEqual(ask(b"GET /favicon.ico HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found")
        self.assertEqual(ask(b"GET /?code=forged&state=guessed HTTP/1.1\r\n\r\n"), "HTTP/1.1 404 Not Found")
        self.assertEqual(ask(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"), "HTTP/1.1 404 Not Found")
        self.assertEqual(ask(f"GET /?error=access_denied&error_description=The+user+said+no&state={state} "
                             "HTTP/1.1\r\n\r\n".encode()), "HTTP/1.1 200 OK")
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, err), (1, "larkpost: The provider refused the sign-in (access_denied: The "
                                                  "user said no).\n"))
        with self.assertRaises(ConnectionRefusedError):
            ask(f"GET /?code=late&state={state} HTTP/1.1\r\n\r\n".encode())
        self.assertEqual([path for _, _, path, _ in self.provider.requests], ["/.well-known/openid-configuration"])

    def test_no_dbus_at_all(self):
        # The refresh token was kept in the keyring, which this run cannot reach: no session bus,
        # no display to start one from.
        self.token_file(refresh=None)
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY")}
        env.update({"LC_ALL": "C.UTF-8", "XDG_RUNTIME_DIR": tempfile.mkdtemp()})
        self.addCleanup(shutil.rmtree, env["XDG_RUNTIME_DIR"], True)
        p = subprocess.run([self.box.exe, *self.args("/FROM", "s@example.test", "/TO", "b@example.test",
                                                     "/BODY", "x")],
                           cwd=self.box.dir, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertTrue(p.stderr.startswith(f"larkpost: No OAuth 2.0 refresh token for {USER} at 127.0.0.1 port "
                                            f"{self.smtp_port} (no keyring answered: "), p.stderr)
        self.assertTrue(p.stderr.endswith(f", and {self.box.path('Larkpost_OAuth.json')} holds none): sign in "
                                          "again with larkpost /SIGNIN (or Sign in\u2026 in the window).\n"), p.stderr)
        self.assertEqual(self.provider.requests, [])

    def test_no_libcurl(self):
        empty = os.path.join(self.box.dir, "no-libcurl")
        os.makedirs(empty)
        message = (f"larkpost: libcurl could not be loaded ({empty}/libcurl.so.4: cannot open shared object "
                   "file: No such file or directory); install libcurl4 for OAuth 2.0 sign-in\n")
        r = self.box.run(*self.args("/SIGNIN"), env=self.env(LARKPOST_LIBCURL_DIR=empty))
        self.assertEqual((r.code, r.err), (1, message))
        # A send that must refresh fails at once: no retry brings a library back.
        self.token_file()
        r = self.send("/RETRY", "2", "/RETRYWAIT", "1", env=self.env(LARKPOST_LIBCURL_DIR=empty))
        self.assertEqual((r.code, r.err), (1, message))
        self.assertEqual(self.provider.requests, [])


def main():
    if not IN_NAMESPACE:
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print("a private network namespace needs root and unshare", file=sys.stderr)
            return 1
        # From here on only loopback: hosts that documents name elsewhere cannot be reached.
        env = dict(os.environ, LARKPOST_IN_NETNS="1")
        return subprocess.run(["unshare", "-n", "sh", "-c", 'ip link set lo up && exec "$@"', "sh",
                               sys.executable, *sys.argv], env=env).returncode
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

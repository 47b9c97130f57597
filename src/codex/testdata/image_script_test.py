"""The image skill's script, installed for Codex, run with python3 against a loopback server."""
import base64
import http.server
import json
import os
import queue
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from pathlib import Path

TEMPLATE = Path(os.environ.get("ORVANE_IMAGE_SCRIPT",
                               Path(__file__).resolve().parent.parent / "skill_templates" / "orvane_image.py"))
PNG = b"\x89PNG\r\n\x1a\nfake-image-bytes"
JPEG = b"\xff\xd8\xff\xe0jpeg-bytes"


CA_DIR = os.environ.get("ORVANE_TEST_CA_DIR", "")
MiB = 1024 * 1024


class Gateway(http.server.BaseHTTPRequestHandler):
    """Answers each path from `routes` ({path: (status, body bytes)}, or {path: function} that
    writes the whole answer itself) and records requests."""
    routes = {}
    requests = []

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        type(self).requests.append({"method": self.command, "path": self.path,
                                    "headers": dict(self.headers), "body": body})
        route = type(self).routes.get(self.path, (404, b"no route"))
        if callable(route):
            self.close_connection = True
            try:
                route(self)
            except OSError:  # the client went away
                pass
            return
        status, payload = route
        if status is None:  # hang up without an answer
            self.close_connection = True
            return
        self.send_response(status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = _answer
    do_POST = _answer

    def log_message(self, *args):
        pass


class Elsewhere(Gateway):
    """Another origin: where a redirect or a proxy setting would take a request."""
    routes = {}
    requests = []


def serve(handler, tls=False):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(CA_DIR, "server.pem"), os.path.join(CA_DIR, "server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def redirect(status, location):
    def answer(h):
        h.send_response(status)
        h.send_header("Location", location)
        h.send_header("Content-Length", "0")
        h.end_headers()
    return answer


def endless(total, head=b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"):
    """A chunked body of spaces that goes on for `total` bytes (more than any bound), then ends."""
    def answer(h):
        h.wfile.write(head)
        piece = b" " * MiB
        for _ in range(total // MiB):
            h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        h.wfile.write(b"0\r\n\r\n")
    return answer


def endless_redirect(location, chunked, sent):
    """A redirect whose body never ends: it goes on until the client hangs up, and then the
    bytes written are put in `sent` (a queue)."""
    def answer(h):
        length = "Transfer-Encoding: chunked" if chunked else "Content-Length: %d" % (1 << 40)
        h.wfile.write(b"HTTP/1.1 302 Found\r\nLocation: %s\r\n%s\r\n\r\n" % (location.encode(), length.encode()))
        piece, written = b" " * MiB, 0
        try:
            while True:
                h.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                written += len(piece)
        finally:
            sent.put(written)
    return answer


def dripping(head_first):
    """One byte every 0.2 s until the client hangs up: in the head, or in a body that never ends."""
    def answer(h):
        if head_first:
            h.wfile.write(b"HTTP/1.1 200 OK\r\n")
        else:
            h.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n[")
        h.wfile.flush()
        for _ in range(3000):
            time.sleep(0.2)
            h.wfile.write(b"X" if head_first else b" ")
            h.wfile.flush()
    return answer


class ImageScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = serve(Gateway)
        cls.port = cls.server.server_address[1]
        cls.elsewhere = serve(Elsewhere)
        cls.elsewhere_url = "http://127.0.0.1:%d" % cls.elsewhere.server_address[1]
        cls.tls = serve(Gateway, tls=True) if CA_DIR else None

    @classmethod
    def tearDownClass(cls):
        for server in (cls.server, cls.elsewhere, cls.tls):
            if server:
                server.shutdown()
                server.server_close()

    def setUp(self):
        Gateway.routes = {}
        Gateway.requests = []
        Elsewhere.routes = {}
        Elsewhere.requests = []
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = Path(self.tmp.name)
        self.home = self.dir / "codex"
        self.home.mkdir()
        # Installed the way the application installs it: for Codex, CRLF line ends.
        text = TEMPLATE.read_text(encoding="utf-8").replace("{{TOOL}}", "codex").replace("\r\n", "\n")
        self.script = self.dir / "orvane_image.py"
        self.script.write_bytes(text.replace("\n", "\r\n").encode("utf-8"))
        self.write_config('openai_base_url = "http://127.0.0.1:%d/v1" # managed\n' % self.port)

    def tearDown(self):
        self.tmp.cleanup()

    def write_config(self, text):
        (self.home / "config.toml").write_text(text, encoding="utf-8")

    def install(self, tool, replace=()):
        """Another copy of the script, for `tool`, with some of its text replaced."""
        text = TEMPLATE.read_text(encoding="utf-8").replace("{{TOOL}}", tool)
        for old, new in replace:
            self.assertIn(old, text)
            text = text.replace(old, new)
        self.script = self.dir / ("orvane_image_%s.py" % tool)
        self.script.write_text(text, encoding="utf-8")

    def run_script(self, *args, env=None, memory_limit=None):
        full_env = {"PATH": os.environ.get("PATH", ""), "HOME": str(self.dir), "CODEX_HOME": str(self.home),
                    "ANTHROPIC_BASE_URL": "https://claude.example", "ANTHROPIC_AUTH_TOKEN": "sk-claude"}
        full_env.update(env or {})
        # The limit is a safety net only: every case ends on its own well before it.
        command = [sys.executable, str(self.script), *args]
        if memory_limit:  # the shell's own limit: no code of ours runs in the child before exec
            command = ["sh", "-c", 'ulimit -v %d && exec "$@"' % (memory_limit // 1024), "sh", *command]
        return subprocess.run(command, cwd=self.dir, env=full_env, capture_output=True, text=True, timeout=120)

    def assert_one_error(self, r, start):
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stdout, "")
        self.assertTrue(r.stderr.startswith("error: " + start), r.stderr[:500])
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr[:500])

    def answer(self, path, status, body):
        """status None: the gateway hangs up without answering."""
        Gateway.routes[path] = (status, body if isinstance(body, bytes) else json.dumps(body).encode())

    def test_generation_sends_exactly_four_members_and_saves_the_image(self):
        self.answer("/v1/images/generations", 200, {"data": [{"b64_json": base64.b64encode(PNG).decode()}]})
        out = self.dir / "sub" / "fox.png"
        r = self.run_script("  a red fox  ", "-s", "1024x1536", "-o", str(out), env={"ORVANE_IMAGE_MODEL": " img-x "})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.strip(), str(out))
        self.assertEqual(out.read_bytes(), PNG)
        [req] = Gateway.requests
        self.assertEqual(req["path"], "/v1/images/generations")
        self.assertEqual(json.loads(req["body"]), {"model": "img-x", "prompt": "a red fox", "size": "1024x1536", "n": 1})
        self.assertNotIn("Authorization", req["headers"])
        self.assertEqual(req["headers"]["Content-Type"], "application/json")

    def test_default_output_name_and_older_gateway_section(self):
        self.write_config('model = "m"\n[model_providers.gateway]\nbase_url = "http://127.0.0.1:%d/v1/"\n[x]\n'
                          % self.port)
        self.answer("/v1/images/generations", 200, {"data": [{"b64_json": base64.b64encode(PNG).decode()}]})
        r = self.run_script("a fox")
        self.assertEqual(r.returncode, 0, r.stderr)
        saved = Path(r.stdout.strip())
        self.assertEqual(saved.parent, self.dir)
        self.assertRegex(saved.name, r"^orvane-[0-9]+\.png$")
        self.assertEqual(json.loads(Gateway.requests[0]["body"])["model"], "gpt-image-2")

    def test_empty_b64_beside_a_url_fetches_the_url(self):
        self.answer("/img.png", 200, PNG)
        self.answer("/v1/images/generations", 200,
                    {"data": [{"b64_json": "", "url": "http://127.0.0.1:%d/img.png" % self.port}]})
        r = self.run_script("a fox", "-o", "x.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((self.dir / "x.png").read_bytes(), PNG)

    def test_edit_sends_the_reference_as_multipart(self):
        self.answer("/v1/images/edits", 200, {"data": [{"b64_json": base64.b64encode(PNG).decode()}]})
        ref = "data:image/jpeg;base64," + base64.b64encode(JPEG).decode()
        r = self.run_script("make it night", "-r", ref, "-o", "n.png")
        self.assertEqual(r.returncode, 0, r.stderr)
        [req] = Gateway.requests
        content_type = req["headers"]["Content-Type"]
        self.assertRegex(content_type, r"^multipart/form-data; boundary=----orvane[0-9a-f]{32}$")
        boundary = content_type.split("boundary=")[1].encode()
        body = req["body"]
        self.assertIn(b'name="model"\r\n\r\ngpt-image-2\r\n', body)
        self.assertIn(b'name="prompt"\r\n\r\nmake it night\r\n', body)
        self.assertIn(b'name="n"\r\n\r\n1\r\n', body)
        self.assertIn(b'name="image"; filename="reference.jpg"\r\nContent-Type: image/jpeg\r\n\r\n' + JPEG, body)
        self.assertNotIn(b'name="size"', body)
        self.assertTrue(body.endswith(b"--" + boundary + b"--\r\n"))

    def test_failures_print_one_error_and_exit_1(self):
        model_msg = ("model `gpt-image-2` is not available on this account. This is a configuration fact, not a "
                     "hiccup \u2014 it will not clear on its own. Set ORVANE_IMAGE_MODEL to another id, or contact "
                     "support.")
        quota_msg = ("quota exhausted or rate-limited. Images come out of the Codex plan's quota at official prices, "
                     "like any other call \u2014 check what's left in the Orvane app.")
        creds_msg = ("the gateway rejected our credentials. Toggle the Orvane switch off and on again, then restart "
                     "this tool.")
        cases = [
            (400, b'{"error":{"code":"model_not_found"}}', model_msg),
            (429, b"slow down", quota_msg),
            (403, b'{"error":"Insufficient balance"}', quota_msg),
            (401, b"nope", creds_msg),
            (500, b"x" * 500, "HTTP 500: " + "x" * 400),
            (200, b"<html>", "gateway returned a non-JSON response: "),
            (200, b'{"data": []}', 'gateway returned no image: {"data": []}'),
            (200, b'{"data": [{"b64_json": "=="}]}', "could not decode the returned image: "),
        ]
        for status, body, message in cases:
            with self.subTest(status=status, body=body[:30]):
                self.answer("/v1/images/generations", status, body)
                r = self.run_script("a fox", "-o", "f.png")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                if message.endswith(": "):
                    self.assertTrue(r.stderr.startswith("error: " + message), r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1)
                else:
                    self.assertEqual(r.stderr, "error: " + message + "\n")
                self.assertFalse((self.dir / "f.png").exists())

    def test_reference_and_argument_errors(self):
        cases = [
            (["a", "-r", "missing.png"], "error: reference image not found: missing.png\n"),
            (["a", "-r", "data:image/png,AAAA"],
             "error: reference data: URI must be base64-encoded (`data:<mime>;base64,...`)\n"),
            (["   "], "error: prompt is empty\n"),
        ]
        (self.dir / "empty.png").write_bytes(b"")
        cases.append((["a", "-r", "empty.png"], "error: reference image is an empty file: empty.png\n"))
        for args, stderr in cases:
            with self.subTest(args=args):
                r = self.run_script(*args)
                self.assertEqual((r.returncode, r.stderr), (1, stderr))
        self.assertEqual(Gateway.requests, [])
        r = self.run_script("a", "-s", "512x512")
        self.assertEqual(r.returncode, 2)  # refused by the argument parser

    def test_config_is_read_as_toml_reads_it(self):
        """Headers with a comment after them and "[" lines inside multi-line strings or arrays."""
        url = "http://127.0.0.1:%d/v1" % self.port
        found = [
            'model = "m"\n[model_providers.gateway] # kept from an older version\nbase_url = "%s"\n' % url,
            'instructions = """\n[always]\nbe brief\n"""\nopenai_base_url = "%s" # managed\n' % url,
            "notes = '''\r\n[x]\r\n'''\r\nopenai_base_url = '%s'\r\n[tui]\r\n" % url,
            'matrix = [\n  [1, 2],\n]\nopenai_base_url = "%s"\n' % url,
        ]
        self.answer("/v1/images/generations", 200, {"data": [{"b64_json": base64.b64encode(PNG).decode()}]})
        for config in found:
            with self.subTest(config=config):
                self.write_config(config)
                r = self.run_script("a fox", "-o", "x.png")
                self.assertEqual(r.returncode, 0, r.stderr)
        # A header that only stands inside a multi-line string is text, not a table.
        self.write_config('openai_base_url = "https://api.example/v1"\nnote = """\n[model_providers.gateway]\n'
                          'base_url = "%s"\n"""\n' % url)
        r = self.run_script("a fox")
        self.assertEqual(r.returncode, 1)
        self.assertIn("not switched on", r.stderr)

    def test_not_switched_on_unreachable_and_hung_up(self):
        not_on = ("error: Orvane is not switched on \u2014 no gateway credentials found.\n"
                  "  Open the Orvane app, turn the switch on for Codex, then restart this session so it picks up "
                  "the new settings.\n")
        for config in ['openai_base_url = "https://api.example/v1"\n',
                       '[model_providers.gateway]\nbase_url = "http://localhost:1/v1"\n', None]:
            with self.subTest(config=config):
                if config is None:
                    (self.home / "config.toml").unlink()
                else:
                    self.write_config(config)
                r = self.run_script("a fox")
                self.assertEqual((r.returncode, r.stderr), (1, not_on))

        self.write_config('openai_base_url = "http://127.0.0.1:%d/v1"\n' % self.port)
        self.answer("/v1/images/generations", None, b"")
        r = self.run_script("a fox")
        self.assertEqual((r.returncode, r.stderr),
                         (1, "error: the connection to the gateway broke mid-response: "
                             "Remote end closed connection without response\n"))

        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        self.write_config('openai_base_url = "http://127.0.0.1:%d/v1"\n' % closed_port)
        r = self.run_script("a fox")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error: could not reach the gateway: "), r.stderr)


    def test_the_key_stays_with_the_gateways_origin(self):
        """Installed for Claude Code, with the key: a redirect off the gateway's origin is the
        answer and the other origin never sees a request; one on the same origin is followed."""
        self.install("claude")
        image = {"data": [{"b64_json": base64.b64encode(PNG).decode()}]}
        own = "http://127.0.0.1:%d" % self.port
        bases = [own]
        if self.tls:
            bases.append("https://127.0.0.1:%d" % self.tls.server_address[1])
        Elsewhere.routes["/v1/images/generations"] = (200, json.dumps(image).encode())
        targets = [self.elsewhere_url, "http://localhost:%d" % self.port,  # another port; another host name
                   "http://127.0.0.2:%d" % self.port]
        for base in bases:
            for status in (301, 302, 303, 307, 308):
                for target in targets + ([own] if base != own else []):  # https to plain http
                    with self.subTest(base=base, status=status, target=target):
                        Gateway.requests = []
                        Elsewhere.requests = []
                        Gateway.routes["/v1/images/generations"] = redirect(status, target + "/v1/images/generations")
                        r = self.run_script("a fox", "-o", "f.png", env={
                            "ANTHROPIC_BASE_URL": base + "/v1", "ANTHROPIC_AUTH_TOKEN": "sk-claude-secret-7Qp",
                            "SSL_CERT_FILE": os.path.join(CA_DIR, "ca.pem")})
                        self.assert_one_error(r, "HTTP %d: " % status)
                        self.assertEqual(Elsewhere.requests, [])
                        self.assertEqual(len(Gateway.requests), 1)
                        self.assertFalse((self.dir / "f.png").exists())
        Gateway.requests = []
        Gateway.routes["/v1/images/generations"] = redirect(302, "/v1/images/moved")
        Gateway.routes["/v1/images/moved"] = (200, json.dumps(image).encode())
        r = self.run_script("a fox", "-o", "f.png", env={"ANTHROPIC_BASE_URL": own,
                                                          "ANTHROPIC_AUTH_TOKEN": "sk-claude-secret-7Qp"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([q["headers"].get("Authorization") for q in Gateway.requests],
                         ["Bearer sk-claude-secret-7Qp"] * 2)

    def test_an_image_url_is_fetched_over_http_or_https_only(self):
        (self.dir / "secret.txt").write_text("not an image")
        for url in [(self.dir / "secret.txt").as_uri(), "data:image/png;base64," + base64.b64encode(PNG).decode(),
                    "ftp://127.0.0.1:%d/img.png" % self.port]:
            with self.subTest(url=url[:40]):
                self.answer("/v1/images/generations", 200, {"data": [{"url": url}]})
                r = self.run_script("a fox", "-o", "f.png")
                self.assert_one_error(r, "gateway returned an image URL we could not fetch: only http and https")
                self.assertFalse((self.dir / "f.png").exists())

    def test_reads_are_bounded(self):
        image_url = "http://127.0.0.1:%d/img.png" % self.port
        cases = [
            ("an endless answer", {"/v1/images/generations": endless(64 * MiB)}, [],
             "the gateway's answer is larger than 48 MiB"),
            ("an endless image", {"/v1/images/generations": (200, json.dumps({"data": [{"url": image_url}]}).encode()),
                                  "/img.png": endless(40 * MiB)}, [],
             "gateway returned an image URL we could not fetch: larger than 32 MiB"),
            ("an endless reference", {"/ref.png": endless(40 * MiB)}, ["-r", image_url.replace("img", "ref")],
             "could not fetch reference image %s: larger than 32 MiB" % image_url.replace("img", "ref")),
            ("an endless error", {"/v1/images/generations": endless(
                64 * MiB, b"HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n")}, [], "HTTP 500: "),
        ]
        for name, routes, args, message in cases:
            with self.subTest(name):
                Gateway.routes = dict(routes)
                r = self.run_script("a fox", "-o", "f.png", *args)
                self.assert_one_error(r, message)
                self.assertFalse((self.dir / "f.png").exists())
        # config.toml that never ends: what is searched of it is bounded too.
        (self.home / "config.toml").unlink()
        (self.home / "config.toml").symlink_to("/dev/zero")
        r = self.run_script("a fox", "-o", "f.png", memory_limit=256 * MiB)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("error: Orvane is not switched on"), r.stderr[:500])

    def test_a_redirects_body_is_not_read(self):
        """A redirect whose body never ends, on the generation request and on the image URL: the
        hop is followed (or, off the gateway's origin, is the answer) without reading that body,
        in a process whose memory is held to 256 MiB."""
        image = {"data": [{"b64_json": base64.b64encode(PNG).decode()}]}
        own = "http://127.0.0.1:%d" % self.port
        cases = [  # name, the path that redirects, where to, the routes beside it, what comes out
            ("generation", "/v1/images/generations", "/v1/images/landed",
             {"/v1/images/landed": (200, json.dumps(image).encode())}, None),
            ("image URL", "/img302", self.elsewhere_url + "/img.png",
             {"/v1/images/generations": (200, json.dumps({"data": [{"url": own + "/img302"}]}).encode())}, None),
            ("generation off its origin", "/v1/images/generations", self.elsewhere_url + "/v1/images/generations",
             {}, "HTTP 302: "),
        ]
        Elsewhere.routes["/img.png"] = (200, PNG)
        Elsewhere.routes["/v1/images/generations"] = (200, json.dumps(image).encode())
        for name, path, location, routes, error in cases:
            for chunked in (True, False):
                with self.subTest(name, chunked=chunked):
                    sent = queue.Queue()
                    Gateway.routes = dict(routes)
                    Gateway.routes[path] = endless_redirect(location, chunked, sent)
                    (self.dir / "f.png").unlink(missing_ok=True)
                    r = self.run_script("a fox", "-o", "f.png", memory_limit=256 * MiB)
                    if error:
                        self.assert_one_error(r, error)
                    else:
                        self.assertEqual(r.returncode, 0, r.stderr[:500])
                        self.assertEqual((self.dir / "f.png").read_bytes(), PNG)
                    # The writer stops once the skill hangs up: what it got out is what the
                    # socket buffers took.
                    self.assertLess(sent.get(timeout=60), 64 * MiB)

    def test_the_time_out_is_one_limit_on_the_whole_request(self):
        self.install("codex", [("REQUEST_TIMEOUT = 300", "REQUEST_TIMEOUT = 2")])
        for head_first in (False, True):
            with self.subTest(head_first=head_first):
                Gateway.routes["/v1/images/generations"] = dripping(head_first)
                r = self.run_script("a fox", "-o", "f.png")
                self.assert_one_error(r, "the gateway did not finish responding within 2s")

    def test_every_failure_is_one_error_line(self):
        nested = b"[" * 100000 + b"]" * 100000
        ref = "data:image/png;base64," + base64.b64encode(PNG).decode()
        self.answer("/v1/images/generations", 200, nested)
        r = self.run_script("a fox", "-o", "f.png")
        self.assert_one_error(r, "gateway returned a non-JSON response: ")
        Gateway.requests = []
        cases = [
            ([b"a \xff fox", "-r", ref], {}, "the prompt is not valid UTF-8 text"),
            ([b"a \xff fox"], {}, "the prompt is not valid UTF-8 text"),
            (["a fox", "-r", ref], {b"ORVANE_IMAGE_MODEL": b"img-\xff"}, "the model id is not valid UTF-8 text"),
        ]
        for args, env, message in cases:
            with self.subTest(args=args, env=env):
                r = self.run_script(*args, env=env)
                self.assertEqual((r.returncode, r.stderr), (1, "error: " + message + "\n"))
        self.assertEqual(Gateway.requests, [])

    def test_a_loopback_url_never_goes_through_a_proxy(self):
        self.answer("/img.png", 200, PNG)
        self.answer("/v1/images/generations", 200, {"data": [{"url": "http://127.0.0.1:%d/img.png" % self.port}]})
        Elsewhere.routes["/v1/images/generations"] = (502, b"proxied")
        proxy = self.elsewhere_url
        for env in [{"HTTP_PROXY": proxy}, {"http_proxy": proxy, "no_proxy": "localhost"},
                    {"http_proxy": proxy, "https_proxy": proxy, "NO_PROXY": ""}]:
            with self.subTest(env=env):
                Gateway.requests = []
                r = self.run_script("a fox", "-o", "f.png", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual((self.dir / "f.png").read_bytes(), PNG)
                self.assertEqual([q["path"] for q in Gateway.requests], ["/v1/images/generations", "/img.png"])
                self.assertEqual(Elsewhere.requests, [])

if __name__ == "__main__":
    unittest.main()

"""The image skill's script, installed for Codex, run with python3 against a loopback server."""
import base64
import http.server
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from pathlib import Path

TEMPLATE = Path(os.environ.get("ORVANE_IMAGE_SCRIPT",
                               Path(__file__).resolve().parent.parent / "skill_templates" / "orvane_image.py"))
PNG = b"\x89PNG\r\n\x1a\nfake-image-bytes"
JPEG = b"\xff\xd8\xff\xe0jpeg-bytes"


class Gateway(http.server.BaseHTTPRequestHandler):
    """Answers each path from `routes` ({path: (status, body bytes)}) and records requests."""
    routes = {}
    requests = []

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        type(self).requests.append({"method": self.command, "path": self.path,
                                    "headers": dict(self.headers), "body": body})
        status, payload = type(self).routes.get(self.path, (404, b"no route"))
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


class ImageScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Gateway)
        cls.port = cls.server.server_address[1]
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        cls.server.server_close()

    def setUp(self):
        Gateway.routes = {}
        Gateway.requests = []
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

    def run_script(self, *args, env=None):
        full_env = {"PATH": os.environ.get("PATH", ""), "HOME": str(self.dir), "CODEX_HOME": str(self.home),
                    "ANTHROPIC_BASE_URL": "https://claude.example", "ANTHROPIC_AUTH_TOKEN": "sk-claude"}
        full_env.update(env or {})
        return subprocess.run([sys.executable, str(self.script), *args], cwd=self.dir, env=full_env,
                              capture_output=True, text=True, timeout=60)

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


if __name__ == "__main__":
    unittest.main()

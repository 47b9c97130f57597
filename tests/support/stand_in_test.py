"""The stand-in's own behaviour that other tests rely on: scripted answers per path and key,
the client configuration's ETag, late and missing answers, the sign-in flow, the log."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CA_DIR = os.environ.get("ORVANE_TEST_CA_DIR", "")


class StandInCase(unittest.TestCase):
    """A stand-in of its own for each test, on plain loopback listeners."""
    SCRIPT = None  # the --script document, if any

    def setUp(self):
        self.started = time.time()
        self.dir = tempfile.TemporaryDirectory()
        info = os.path.join(self.dir.name, "info.json")
        args = [sys.executable, os.path.join(HERE, "stand_in.py"), "--info-file", info,
                "--listen", "gateway=http:0", "--listen", "portal=http:0"]
        if self.SCRIPT is not None:
            script = os.path.join(self.dir.name, "script.json")
            with open(script, "w") as f:
                json.dump(self.SCRIPT, f)
            args += ["--script", script]
        if CA_DIR:
            args += ["--listen", "secure=https:0", "--cert-dir", CA_DIR]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL)
        for _ in range(2400):
            if os.path.exists(info):
                break
            time.sleep(0.025)
        with open(info) as f:
            self.info = json.load(f)

    def tearDown(self):
        self.proc.terminate()
        self.proc.wait()
        self.dir.cleanup()

    def port(self, name):
        return self.info["listeners"][name]["port"]

    def request(self, name, method, path, headers=None, body=None, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port(name), timeout=timeout)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, dict(r.getheaders()), r.read()
        finally:
            c.close()

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.info["control"], timeout=10)
        c.request(method, path, body=json.dumps(body) if body is not None else None)
        r = c.getresponse()
        data = json.loads(r.read())
        c.close()
        self.assertEqual(r.status, 200, data)
        return data

    def post(self, name, path, body=None):
        status, _, data = self.request(name, "POST", path, {"Content-Type": "application/json"},
                                       json.dumps(body) if body is not None else None)
        return status, (json.loads(data) if data else None)


class StandInTest(StandInCase):
    def test_rules_match_by_path_key_and_listener_newest_first(self):
        self.control("POST", "/rules", [
            {"path": "/api/usage/token/", "status": 503, "body": "down"},
            {"path": "/api/usage/token/", "key": "sk-b", "status": 429, "times": 1},
            {"path": "/api/usage/token/", "on": "portal", "status": 418},
        ])
        auth = lambda k: {"Authorization": "Bearer " + k}
        self.assertEqual(self.request("gateway", "GET", "/api/usage/token/?x", auth("sk-a"))[0], 503)
        self.assertEqual(self.request("gateway", "GET", "/api/usage/token/", auth("sk-b"))[0], 429)
        self.assertEqual(self.request("gateway", "GET", "/api/usage/token/", auth("sk-b"))[0], 503)  # used up
        self.assertEqual(self.request("portal", "GET", "/api/usage/token/", auth("sk-a"))[0], 418)
        log = self.control("GET", "/log")["requests"]
        self.assertEqual([e["status"] for e in log], [503, 429, 503, 418])
        self.assertEqual(log[0]["path"], "/api/usage/token/?x")
        self.assertEqual(log[1]["headers"]["authorization"], "Bearer sk-b")
        self.assertLessEqual(log[0]["time"], log[3]["time"])
        self.control("POST", "/reset", {})
        self.assertEqual(self.request("gateway", "GET", "/api/usage/token/", auth("sk-a"))[0], 401)
        self.assertEqual(len(self.control("GET", "/log")["requests"]), 1)

    def test_registered_keys_get_usage_and_their_vendors_models(self):
        usage = {"name": "team", "total_granted": 1, "total_used": 0, "total_available": 1,
                 "unlimited_quota": False, "expires_at": 0}
        self.control("POST", "/keys", {"sk-codex": {"vendor": "codex", "usage": usage},
                                       "sk-claude": {"vendor": "claude"}, "sk-gone": {"vendor": "invalid"}})
        status, _, body = self.request("gateway", "GET", "/api/usage/token/", {"Authorization": "Bearer sk-codex"})
        self.assertEqual((status, json.loads(body)), (200, {"code": True, "message": "", "data": usage}))
        _, _, body = self.request("gateway", "GET", "/v1/models", {"Authorization": "Bearer sk-claude"})
        self.assertTrue(all(m["id"].startswith("claude") for m in json.loads(body)["data"]))
        self.assertEqual(self.request("gateway", "GET", "/v1/models", {"Authorization": "Bearer sk-gone"})[0], 401)

    def test_client_config_answers_304_to_its_etag(self):
        self.control("POST", "/client-config", {"on": "portal", "document": {"base_url": "https://x"}, "etag": '"v7"'})
        status, headers, body = self.request("portal", "GET", "/clients/orvane.json")
        self.assertEqual((status, headers["ETag"], json.loads(body)), (200, '"v7"', {"base_url": "https://x"}))
        status, _, body = self.request("portal", "GET", "/clients/orvane.json", {"If-None-Match": '"v7"'})
        self.assertEqual((status, body), (304, b""))
        # the gateway listener serves its own document, naming itself
        _, headers, body = self.request("gateway", "GET", "/clients/orvane.json")
        self.assertEqual(json.loads(body)["base_url"], self.info["listeners"]["gateway"]["base_url"])
        self.assertEqual(self.request("gateway", "GET", "/clients/orvane.json", {"If-None-Match": headers["ETag"]})[0], 304)

    def test_late_body_and_no_answer(self):
        self.control("POST", "/rules", [{"path": "/late", "status": 200, "body": "done", "body_delay": 3},
                                        {"path": "/never", "never": True}])
        c = http.client.HTTPConnection("127.0.0.1", self.port("gateway"), timeout=10)
        start = time.monotonic()
        c.request("GET", "/late")
        r = c.getresponse()
        head_at = time.monotonic() - start
        self.assertEqual(r.read(), b"done")
        c.close()
        # the head comes at once, the body only after its delay (generous: busy machines)
        self.assertLess(head_at, 2.0)
        self.assertGreater(time.monotonic() - start, 2.9)
        with self.assertRaises(socket.timeout):
            self.request("gateway", "GET", "/never", timeout=0.5)

    def test_sign_in_flow(self):
        def post(path, body=None):
            status, _, data = self.request("portal", "POST", path, {"Content-Type": "application/json"},
                                           json.dumps(body) if body is not None else None)
            return status, (json.loads(data) if data else None)
        status, start = post("/api/desktop-auth/start")
        self.assertEqual(status, 200)
        self.assertEqual(set(start), {"login_id", "poll_secret", "user_code", "expires_in", "interval"})
        poll = {"login_id": start["login_id"], "poll_secret": start["poll_secret"]}
        self.assertEqual(post("/api/desktop-auth/poll", poll), (200, {"status": "pending"}))
        self.assertEqual(post("/api/desktop-auth/poll", dict(poll, poll_secret="wrong"))[0], 403)
        self.assertEqual(post("/api/desktop-auth/poll", dict(poll, login_id="nope"))[0], 404)
        self.control("POST", "/approve", {"email": "a@b.c", "keys": {"codex": "sk-1", "claude": "sk-2"}})
        self.assertEqual(post("/api/desktop-auth/poll", poll),
                         (200, {"status": "approved", "email": "a@b.c", "keys": {"codex": "sk-1", "claude": "sk-2"}}))
        log = self.control("GET", "/log")["requests"]
        self.assertIn(start["poll_secret"], log[1]["body"])

    @unittest.skipUnless(CA_DIR, "the test CA exists only in the test build")
    def test_tls_with_the_test_ca(self):
        ctx = ssl.create_default_context(cafile=os.path.join(CA_DIR, "ca.pem"))
        for host in ("api.gateway.localhost", "portal.localhost"):
            c = http.client.HTTPSConnection("127.0.0.1", self.port("secure"), context=ctx, timeout=10)
            c.sock = ctx.wrap_socket(socket.create_connection(("127.0.0.1", self.port("secure"))), server_hostname=host)
            c.request("GET", "/v1/models")
            self.assertEqual(c.getresponse().status, 200)
            c.close()


class ScriptedAccountTest(StandInCase):
    SCRIPT = {
        "keys": {"sk-w": {"vendor": "codex", "usage": {
            "name": "w", "expires_at": "now+2d", "note": "now-", "plans": [{"end_time": "now-90m"}, "nowhere"]}}},
        "sign_in": {"approve_after_polls": 3, "email": "ada@example.com", "keys": {"codex": "sk-w"}},
    }

    def test_a_sign_in_approves_itself_at_its_third_poll_and_again_after_a_reset(self):
        for _ in range(2):
            _, start = self.post("portal", "/api/desktop-auth/start")
            poll = {"login_id": start["login_id"], "poll_secret": start["poll_secret"]}
            self.assertEqual(self.post("portal", "/api/desktop-auth/poll", dict(poll, poll_secret="x"))[0], 403)
            answers = [self.post("portal", "/api/desktop-auth/poll", poll)[1] for _ in range(4)]
            approved = {"status": "approved", "email": "ada@example.com", "keys": {"codex": "sk-w"}}
            self.assertEqual(answers, [{"status": "pending"}] * 2 + [approved] * 2)
            self.control("POST", "/reset", {})

    def test_relative_times_in_usage_are_taken_when_the_key_is_registered(self):
        def usage(key):
            _, _, body = self.request("gateway", "GET", "/api/usage/token/", {"Authorization": "Bearer " + key})
            return json.loads(body)["data"]
        first = usage("sk-w")
        self.assertTrue(self.started - 1 + 2 * 86400 <= first["expires_at"] <= time.time() + 2 * 86400)
        self.assertEqual(first["plans"][0]["end_time"], first["expires_at"] - 2 * 86400 - 5400)
        self.assertEqual((first["note"], first["plans"][1]), ("now-", "nowhere"))
        time.sleep(1.1)
        self.assertEqual(usage("sk-w"), first, "the dates stand still between requests")
        self.control("POST", "/keys", {"sk-v": {"vendor": "claude", "usage": {"expires_at": "now+10s"}}})
        self.assertGreater(usage("sk-v")["expires_at"], first["expires_at"] - 2 * 86400 + 10)

if __name__ == "__main__":
    unittest.main()

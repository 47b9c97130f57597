#!/usr/bin/env python3
"""A deliberately small double of orvane-invoke, used only by selftest.sh to show that
switch_e2e.sh passes a correct switch and catches the faults it is meant to catch.

It speaks the same line protocol (one JSON command per line in, "ok <json>" / "err <text>"
out), switches by saving the tools' files whole and writing them back, and runs a tiny proxy
on 127.0.0.1:18737 that swaps in the stored Codex key. FAKE_INVOKE_FAULT picks one fault.
"""

import http.client
import json
import os
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FAULT = os.environ.get("FAKE_INVOKE_FAULT", "")
DATA = os.environ["ORVANE_DATA_DIR"]
HOME = os.environ["ORVANE_TEST_HOME"]
CLAUDE_HOME = os.path.join(HOME, ".claude")
PROXY_PORT = 18737
STUB_KEY = "sk-proj-fakeinvokeplaceholder"
HOP = {"te", "trailer", "upgrade", "connection", "keep-alive", "content-length",
       "transfer-encoding", "proxy-authenticate", "proxy-authorization"}
SKIP = HOP | {"host", "authorization", "accept-encoding"}
MODEL_OVERRIDES = ["ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                   "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL"]

upstream = {"base": None}
proxy_started = False
saved = {}  # path -> bytes or None (absent)


def read_key(vendor):
    try:
        with open(os.path.join(DATA, f"secret-{vendor}")) as f:
            return f.read().strip() or None
    except FileNotFoundError:
        return None


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class Proxy(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _handle(self):
        ws = "websocket" in self.headers.get("Upgrade", "").lower()
        if ws and FAULT != "forward_websocket":
            body = b"proxy: WebSocket not supported here; use HTTP"
            self.send_response(426)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        key = read_key("codex")
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        base = urllib.parse.urlsplit(upstream["base"])
        headers = {k: v for k, v in self.headers.items() if k.lower() not in SKIP}
        if FAULT == "forward_client_auth":
            headers["Authorization"] = self.headers.get("Authorization", "")
        else:
            headers["Authorization"] = f"Bearer {key}"
        conn = http.client.HTTPConnection(base.hostname, base.port, timeout=60)
        conn.putrequest(self.command, base.path.rstrip("/") + self.path, skip_accept_encoding=True)
        for k, v in headers.items():
            conn.putheader(k, v)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        self.send_response(resp.status)
        for k, v in resp.getheaders():
            if k.lower() not in HOP:
                self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        while True:
            chunk = resp.read1(65536)
            if not chunk:
                break
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        conn.close()

    do_GET = do_POST = _handle


def start_proxy(base):
    global proxy_started
    upstream["base"] = base
    if not proxy_started:
        ThreadingHTTPServer.allow_reuse_address = True
        server = ThreadingHTTPServer(("127.0.0.1", PROXY_PORT), Proxy)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        proxy_started = True


state = {"codex": {"active": False, "base_url": None}, "claude": {"active": False, "base_url": None}}


def status():
    def suffix(v):
        k = read_key(v)
        return k[-4:] if k else None
    tool = lambda t: {"installed": True, "active": state[t]["active"], "base_url": state[t]["base_url"],
                      "active_since": None}
    keys = {"claude": suffix("claude"), "codex": suffix("codex")}
    return {"has_key": any(keys.values()), "key_suffix": keys["codex"] or keys["claude"], "keys": keys,
            "account_email": None, "codex": tool("codex"), "claude": tool("claude"),
            "drift_recovered_tools": []}


def codex_on(base):
    if not read_key("codex"):
        raise RuntimeError("no_codex_key")
    start_proxy(base)
    cfg, auth = os.path.join(HOME, "config.toml"), os.path.join(HOME, "auth.json")
    saved[cfg], saved[auth] = read_bytes(cfg), read_bytes(auth)
    text = (saved[cfg] or b"").decode()
    kept = [l for l in text.splitlines(True)
            if not l.startswith("openai_base_url") and not l.startswith("model_provider ")]
    # the managed line goes above the first table, as a top-level key
    first_table = next((i for i, l in enumerate(kept) if l.startswith("[")), len(kept))
    line = f'openai_base_url = "http://127.0.0.1:{PROXY_PORT}/v1" # managed\n'
    write_bytes(cfg, "".join(kept[:first_table] + [line] + kept[first_table:]).encode())
    if saved[auth] is None:
        write_bytes(auth, json.dumps({"OPENAI_API_KEY": STUB_KEY}, separators=(",", ":")).encode() + b"\n")
    skill = os.path.join(HOME, "skills", "orvane-image-api", "SKILL.md")
    write_bytes(skill, b"managed skill\n")
    state["codex"] = {"active": True, "base_url": base}


def codex_off():
    for path, data in saved.items():
        if os.path.dirname(path) != HOME:
            continue
        if data is None:
            if os.path.exists(path):
                os.remove(path)
        elif FAULT == "lose_auth" and path.endswith("auth.json"):
            os.remove(path)
        else:
            write_bytes(path, data)
            if FAULT == "config_mode" and path.endswith("config.toml"):
                os.chmod(path, 0o600)
    if FAULT != "leave_skill":
        skill_dir = os.path.join(HOME, "skills", "orvane-image-api")
        os.remove(os.path.join(skill_dir, "SKILL.md"))
        os.rmdir(skill_dir)
    state["codex"] = {"active": False, "base_url": None}


def claude_on(base):
    key = read_key("claude")
    if not key:
        raise RuntimeError("no_claude_key")
    path = os.path.join(CLAUDE_HOME, "settings.json")
    saved[path] = read_bytes(path)
    doc = json.loads(saved[path]) if saved[path] else {}
    env = doc.setdefault("env", {})
    env["ANTHROPIC_BASE_URL"], env["ANTHROPIC_AUTH_TOKEN"] = base, key
    if FAULT != "keep_model_override":
        for m in MODEL_OVERRIDES:
            env.pop(m, None)
    write_bytes(path, (json.dumps(doc, indent=2) + "\n").encode())
    state["claude"] = {"active": True, "base_url": base}


def claude_off():
    path = os.path.join(CLAUDE_HOME, "settings.json")
    if saved.get(path) is None:
        os.remove(path)
    elif FAULT == "reformat_settings":
        write_bytes(path, json.dumps(json.loads(saved[path])).encode())
    else:
        write_bytes(path, saved[path])
    state["claude"] = {"active": False, "base_url": None}


COMMANDS = {
    "deduzi_codex_on": lambda a: codex_on(a["baseUrl"]),
    "deduzi_codex_off": lambda a: codex_off(),
    "deduzi_claude_on": lambda a: claude_on(a["baseUrl"]),
    "deduzi_claude_off": lambda a: claude_off(),
    "get_status": lambda a: None,
}


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        call = json.loads(line)
        name = call.get("cmd")
        if name not in COMMANDS or (FAULT == "no_switch" and name.startswith("deduzi_")):
            print(f"err Command {name} not found", flush=True)
            continue
        try:
            COMMANDS[name](call.get("args") or {})
        except Exception as e:  # noqa: BLE001 - every failure is an answer line
            print(f"err {e}", flush=True)
            continue
        print("ok " + json.dumps(status(), separators=(",", ":")), flush=True)


if __name__ == "__main__":
    main()

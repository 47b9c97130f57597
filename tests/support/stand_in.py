#!/usr/bin/env python3
"""The stand-in for the company's gateway and portal, for every test that talks to them.

Real HTTP/1.1 on 127.0.0.1, over TLS with the test CA's server certificate or in plain text,
on one or more named listeners (say "gateway" and "portal"). Every request is logged with its
method, path, headers and arrival time; answers are scripted per path and per key.

Without a script it answers:
  GET  /clients/orvane.json          the client configuration of that listener, with an ETag;
                                     304 to a matching If-None-Match
  GET  /api/usage/token/             {"code": true, "data": <usage>} for a registered key, else 401
  GET  /v1/models                    the registered key's vendor's models (401 for a key
                                     registered as "invalid"); an unknown key gets both lists
  POST /api/desktop-auth/start       a new sign-in {login_id, poll_secret, user_code, expires_in, interval}
  POST /api/desktop-auth/poll        {"status": "pending"} until approved or expired through the
                                     control port; 404 for an unknown login, 403 for a wrong secret
  POST /v1/responses, /v1/messages   one streamed turn of each coding tool with a marker text

A rule (JSON object) replaces the answer for the requests it matches; the newest matching rule wins:
  match:  "path" (without the query, unless the rule's path has one), "method", "on" (listener
          name), "key" (the Bearer token or x-api-key; "" for a request without one)
  answer: "status", "reason", "headers" ({name: value} or [[name, value], ...]), "body" (text),
          "body_base64" (bytes, such as a package) or
          "json" (any JSON value), "etag" (answers 304 to a matching If-None-Match),
          "delay" (seconds before the head), "body_delay" (seconds between head and body),
          "never" (accept the request and never answer), "close" (close after the answer)
  "times": the rule is dropped after matching this many requests.

A script (--script, applied at start and on reset) holds "rules", "keys", "client_config" and
optionally "sign_in": {"approve_after_polls": N, "email": text, "keys": {vendor: key}}, which
approves every sign-in by itself at its Nth poll, as a person at the portal would.
In a key's usage, a text "now", "now+N<unit>" or "now-N<unit>" (unit s, m, h or d) stands for
the Unix seconds that far from the moment the key was registered (the start, a reset, POST /keys),
so a scripted plan's dates are never already past, and a plan set to end soon does end.

Control, plain HTTP on 127.0.0.1 (--control-port):
  GET  /info             listeners with their ports and base URLs
  GET  /log[?since=N]    {"requests": [...]} with seq, time (arrival, Unix seconds), connected (when its
                         connection was accepted), listener, method, path,
                         host, headers ({lower-case name: value}), header_list ([[name, value],
                         ...] as sent), body, status
  POST /rules            one rule or a list of them
  POST /keys             {key: {"vendor": "codex"|"claude"|"invalid", "usage": {...}}}
  POST /client-config    {"on": listener, "document": {...}} or {"on", "raw": text}; "etag" optional
  POST /approve          {"login_id"?: (the newest), "email"?: text, "keys"?: {...}}
  POST /expire           {"login_id"?: (the newest)}
  POST /reset            back to the start (rules, keys, logins, log)

usage: stand_in.py [--listen NAME=SCHEME:PORT ...] [--cert-dir DIR] [--host NAME=HOSTNAME ...]
                   [--control-port N] [--info-file FILE] [--log FILE] [--port-file FILE]
                   [--script FILE]
Without --listen: one plain listener "gateway" on any free port ("PORT <n>" on stdout, and the
number in --port-file), as the real-tool tests use it.
"""

import argparse
import base64
import copy
import hashlib
import json
import os
import secrets
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CODEX_MARKER = "ORVANE-E2E-CODEX-OK"
CLAUDE_MARKER = "ORVANE-E2E-CLAUDE-OK"

# Bodies above this are refused rather than read into memory.
MAX_BODY = 64 * 1024 * 1024
# The body kept in the log, per request.
LOGGED_BODY = 64 * 1024
# How long a "never" answer holds the connection at most.
NEVER_LIMIT = 600.0

CODEX_MODELS = [
    {"id": "gpt-5-codex", "object": "model", "created": 0, "owned_by": "stand-in"},
    {"id": "gpt-5", "object": "model", "created": 0, "owned_by": "stand-in"},
]
CLAUDE_MODELS = [
    {"id": "claude-sonnet-4-5", "object": "model", "created": 0, "owned_by": "stand-in",
     "type": "model", "display_name": "Claude Sonnet"},
]


def models_body(models):
    return {"object": "list", "data": models, "has_more": False}


def default_usage(name):
    return {
        "name": name, "total_granted": 5000000, "total_used": 1250000, "total_available": 3750000,
        "unlimited_quota": False, "expires_at": 0, "subscriptions": [],
    }


RELATIVE_UNITS = {"s": 1, "m": 60, "h": 3600, "d": 86400}


def relative_time(text, now):
    """The Unix seconds a "now[+-]N<unit>" text stands for, or None for any other text."""
    if not text.startswith("now"):
        return None
    rest = text[3:]
    if not rest:
        return int(now)
    sign, number, unit = rest[0], rest[1:-1], rest[-1:]
    if sign not in "+-" or not number.isdigit() or unit not in RELATIVE_UNITS:
        return None
    delta = int(number) * RELATIVE_UNITS[unit]
    return int(now) + (delta if sign == "+" else -delta)


def resolve_times(value, now):
    if isinstance(value, dict):
        return {k: resolve_times(v, now) for k, v in value.items()}
    if isinstance(value, list):
        return [resolve_times(v, now) for v in value]
    if isinstance(value, str):
        t = relative_time(value, now)
        return value if t is None else t
    return value


class State:
    """Everything the control port changes, behind one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.listeners = {}  # name -> {"scheme", "port", "base_url"}
        self.log_file = None
        self.initial = {}
        self.reset()

    def reset(self):
        self.rules = []
        self.keys = {}
        self.client_config = {}  # listener -> {"raw": bytes, "etag": text}
        self.logins = {}  # login_id -> {"poll_secret", "user_code", "status", "email", "keys"}
        self.newest_login = None
        self.sign_in = None  # the scripted approval, if any
        self.log = []
        self.seq = 0
        self.apply_script(copy.deepcopy(self.initial))

    def apply_script(self, script):
        for rule in script.get("rules", []):
            self.add_rule(rule)
        self.add_keys(script.get("keys", {}))
        for on, cfg in script.get("client_config", {}).items():
            self.set_client_config(dict(cfg, on=on))
        sign_in = script.get("sign_in")
        if sign_in is not None:
            if not isinstance(sign_in, dict) or not isinstance(sign_in.get("approve_after_polls", 1), int):
                raise ValueError("sign_in is {approve_after_polls, email, keys}")
            self.sign_in = sign_in

    def add_rule(self, rule):
        if not isinstance(rule, dict):
            raise ValueError("a rule is a JSON object")
        self.rules.append(dict(rule))

    def add_keys(self, keys):
        self.keys.update(resolve_times(keys, time.time()))

    def set_client_config(self, cfg):
        on = cfg.get("on", "gateway")
        if "raw" in cfg:
            raw = cfg["raw"].encode()
        else:
            raw = json.dumps(cfg.get("document", {})).encode()
        etag = cfg.get("etag")
        if etag is None:
            etag = '"' + hashlib.sha256(raw).hexdigest()[:16] + '"'
        self.client_config[on] = {"raw": raw, "etag": etag}

    def config_for(self, on):
        cfg = self.client_config.get(on)
        if cfg is None:
            gateway = self.listeners.get("gateway") or self.listeners.get(on)
            doc = {"schema_version": 1, "base_url": gateway["base_url"] if gateway else ""}
            self.set_client_config({"on": on, "document": doc})
            cfg = self.client_config[on]
        return cfg

    def take_rule(self, req):
        for i in range(len(self.rules) - 1, -1, -1):
            rule = self.rules[i]
            if not rule_matches(rule, req):
                continue
            if "times" in rule:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    del self.rules[i]
            return rule
        return None

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)
            if self.log_file:
                self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self.log_file.flush()


STATE = State()


def bearer_key(headers):
    auth = headers.get("Authorization")
    if auth is not None and auth.startswith("Bearer "):
        return auth[len("Bearer "):]
    if headers.get("x-api-key") is not None:
        return headers.get("x-api-key")
    return ""


def rule_matches(rule, req):
    if "path" in rule:
        path = req["target"] if "?" in rule["path"] else req["path"]
        if rule["path"] != path:
            return False
    if "method" in rule and rule["method"] != req["method"]:
        return False
    if "on" in rule and rule["on"] != req["listener"]:
        return False
    if "key" in rule and rule["key"] != req["key"]:
        return False
    return True


def _sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n".encode()


def responses_events(model):
    """One assistant message holding CODEX_MARKER, as the Responses API streams it."""
    resp_id = "resp_" + uuid.uuid4().hex
    msg_id = "msg_" + uuid.uuid4().hex
    created = int(time.time())
    base = {
        "id": resp_id,
        "object": "response",
        "created_at": created,
        "model": model,
        "output": [],
        "status": "in_progress",
    }
    part = {"type": "output_text", "text": "", "annotations": []}
    item_open = {"id": msg_id, "type": "message", "status": "in_progress", "role": "assistant", "content": []}
    done_part = {"type": "output_text", "text": CODEX_MARKER, "annotations": []}
    item_done = dict(item_open, status="completed", content=[done_part])
    usage = {
        "input_tokens": 12,
        "input_tokens_details": {"cached_tokens": 0},
        "output_tokens": 5,
        "output_tokens_details": {"reasoning_tokens": 0},
        "total_tokens": 17,
    }
    seq = iter(range(1_000))
    yield _sse("response.created", {"type": "response.created", "sequence_number": next(seq), "response": base})
    yield _sse("response.in_progress", {"type": "response.in_progress", "sequence_number": next(seq), "response": base})
    yield _sse("response.output_item.added", {"type": "response.output_item.added", "sequence_number": next(seq),
                                              "output_index": 0, "item": item_open})
    yield _sse("response.content_part.added", {"type": "response.content_part.added", "sequence_number": next(seq),
                                               "item_id": msg_id, "output_index": 0, "content_index": 0, "part": part})
    # Two deltas, so a client that keeps only the last piece shows a broken marker.
    half = len(CODEX_MARKER) // 2
    for piece in (CODEX_MARKER[:half], CODEX_MARKER[half:]):
        yield _sse("response.output_text.delta", {"type": "response.output_text.delta", "sequence_number": next(seq),
                                                  "item_id": msg_id, "output_index": 0, "content_index": 0,
                                                  "delta": piece})
    yield _sse("response.output_text.done", {"type": "response.output_text.done", "sequence_number": next(seq),
                                             "item_id": msg_id, "output_index": 0, "content_index": 0,
                                             "text": CODEX_MARKER})
    yield _sse("response.content_part.done", {"type": "response.content_part.done", "sequence_number": next(seq),
                                              "item_id": msg_id, "output_index": 0, "content_index": 0,
                                              "part": done_part})
    yield _sse("response.output_item.done", {"type": "response.output_item.done", "sequence_number": next(seq),
                                             "output_index": 0, "item": item_done})
    completed = dict(base, status="completed", output=[item_done], usage=usage)
    yield _sse("response.completed", {"type": "response.completed", "sequence_number": next(seq),
                                      "response": completed})


def messages_events(model):
    """One assistant text block holding CLAUDE_MARKER, as the Messages API streams it."""
    msg_id = "msg_" + uuid.uuid4().hex
    start = {
        "id": msg_id, "type": "message", "role": "assistant", "model": model, "content": [],
        "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 12, "output_tokens": 1, "cache_creation_input_tokens": 0,
                  "cache_read_input_tokens": 0},
    }
    yield _sse("message_start", {"type": "message_start", "message": start})
    yield _sse("content_block_start", {"type": "content_block_start", "index": 0,
                                       "content_block": {"type": "text", "text": ""}})
    yield _sse("ping", {"type": "ping"})
    half = len(CLAUDE_MARKER) // 2
    for piece in (CLAUDE_MARKER[:half], CLAUDE_MARKER[half:]):
        yield _sse("content_block_delta", {"type": "content_block_delta", "index": 0,
                                           "delta": {"type": "text_delta", "text": piece}})
    yield _sse("content_block_stop", {"type": "content_block_stop", "index": 0})
    yield _sse("message_delta", {"type": "message_delta",
                                 "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                 "usage": {"output_tokens": 5}})
    yield _sse("message_stop", {"type": "message_stop"})


def message_json(model):
    return {
        "id": "msg_" + uuid.uuid4().hex, "type": "message", "role": "assistant", "model": model,
        "content": [{"type": "text", "text": CLAUDE_MARKER}],
        "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 12, "output_tokens": 5, "cache_creation_input_tokens": 0,
                  "cache_read_input_tokens": 0},
    }


class Answer:
    """One answer to send: status, headers, body and its timing."""

    def __init__(self, status, body=b"", headers=None, reason=None):
        self.status = status
        self.reason = reason
        self.headers = list(headers or [])
        self.body = body
        self.events = None  # an iterable of chunks: sent chunked
        self.delay = 0.0
        self.body_delay = 0.0
        self.never = False
        self.close = False
        self.note = None

    @staticmethod
    def json(status, obj, headers=None):
        return Answer(status, json.dumps(obj).encode(), [("Content-Type", "application/json")] + list(headers or []))


def header_pairs(headers):
    if isinstance(headers, dict):
        return [(str(k), str(v)) for k, v in headers.items()]
    return [(str(k), str(v)) for k, v in headers or []]


def answer_from_rule(rule, req):
    etag = rule.get("etag")
    if etag is not None and req["headers"].get("If-None-Match") == etag:
        a = Answer(304, b"", [("ETag", etag)])
    else:
        status = int(rule.get("status", 200))
        headers = header_pairs(rule.get("headers", []))
        if "json" in rule:
            body = json.dumps(rule["json"]).encode()
            if not any(k.lower() == "content-type" for k, _ in headers):
                headers.insert(0, ("Content-Type", "application/json"))
        elif "body_base64" in rule:
            body = base64.b64decode(rule["body_base64"])
        else:
            body = rule.get("body", "").encode()
        if etag is not None:
            headers.append(("ETag", etag))
        a = Answer(status, body, headers, rule.get("reason"))
    a.delay = float(rule.get("delay", 0))
    a.body_delay = float(rule.get("body_delay", 0))
    a.never = bool(rule.get("never", False))
    a.close = bool(rule.get("close", False))
    a.note = "scripted"
    return a


def builtin_answer(req, payload):
    path, method, on, key = req["path"], req["method"], req["listener"], req["key"]
    if path == "/clients/orvane.json" and method in ("GET", "HEAD"):
        with STATE.lock:
            cfg = STATE.config_for(on)
        if req["headers"].get("If-None-Match") == cfg["etag"]:
            return Answer(304, b"", [("ETag", cfg["etag"])])
        return Answer(200, cfg["raw"], [("Content-Type", "application/json"), ("ETag", cfg["etag"])])
    if path == "/api/usage/token/" and method == "GET":
        entry = STATE.keys.get(key)
        if not key or entry is None or entry.get("vendor") == "invalid":
            return Answer.json(401, {"code": False, "message": "invalid token", "data": None})
        usage = entry.get("usage") or default_usage("key-" + key[-4:])
        return Answer.json(200, {"code": True, "message": "", "data": usage})
    if path == "/v1/models" and method in ("GET", "HEAD"):
        entry = STATE.keys.get(key)
        if entry is None:
            return Answer.json(200, models_body(CODEX_MODELS[:1] + CLAUDE_MODELS))
        vendor = entry.get("vendor")
        if vendor == "codex":
            return Answer.json(200, models_body(CODEX_MODELS))
        if vendor == "claude":
            return Answer.json(200, models_body(CLAUDE_MODELS))
        return Answer.json(401, {"error": {"type": "authentication_error", "message": "invalid api key"}})
    if path == "/api/desktop-auth/start" and method == "POST":
        login_id = "login-" + secrets.token_hex(8)
        login = {"poll_secret": "poll-" + secrets.token_hex(16), "user_code": secrets.token_hex(3).upper(),
                 "status": "pending", "email": None, "keys": {}, "polls": 0}
        with STATE.lock:
            STATE.logins[login_id] = login
            STATE.newest_login = login_id
        return Answer.json(200, {"login_id": login_id, "poll_secret": login["poll_secret"],
                                 "user_code": login["user_code"], "expires_in": 600, "interval": 1})
    if path == "/api/desktop-auth/poll" and method == "POST":
        if not isinstance(payload, dict):
            return Answer.json(400, {"error": "body is not a JSON object"})
        with STATE.lock:
            login = STATE.logins.get(payload.get("login_id"))
            if login is None:
                return Answer.json(404, {"error": "unknown login"})
            if payload.get("poll_secret") != login["poll_secret"]:
                return Answer.json(403, {"error": "wrong poll secret"})
            login["polls"] += 1
            scripted = STATE.sign_in
            if (scripted is not None and login["status"] == "pending"
                    and login["polls"] >= scripted.get("approve_after_polls", 1)):
                login.update(status="approved", email=scripted.get("email"), keys=dict(scripted.get("keys", {})))
            if login["status"] == "approved":
                return Answer.json(200, {"status": "approved", "email": login["email"], "keys": login["keys"]})
            return Answer.json(200, {"status": login["status"]})
    if path == "/v1/responses" and method == "GET":
        # The Codex CLI tries a WebSocket first; refusing it makes it fall back to POST + SSE.
        a = Answer.json(426, {"error": {"message": "websocket not supported here"}})
        a.note = "websocket refused"
        return a
    if path == "/v1/responses" and method == "POST":
        if not isinstance(payload, dict):
            a = Answer.json(400, {"error": {"message": "body is not a JSON object"}})
            a.note = "body is not a JSON object"
            return a
        a = Answer(200, b"", [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")])
        a.events = responses_events(payload.get("model", "stand-in"))
        return a
    if path == "/v1/messages" and method == "POST":
        if not isinstance(payload, dict):
            a = Answer.json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                             "message": "body is not a JSON object"}})
            a.note = "body is not a JSON object"
            return a
        req_id = [("request-id", "req_" + uuid.uuid4().hex)]
        model = payload.get("model", "stand-in")
        if payload.get("stream"):
            a = Answer(200, b"", [("Content-Type", "text/event-stream"), ("Cache-Control", "no-cache")] + req_id)
            a.events = messages_events(model)
            return a
        return Answer.json(200, message_json(model), req_id)
    if path == "/v1/messages/count_tokens" and method == "POST":
        return Answer.json(200, {"input_tokens": 12})
    # Claude Code's reachability probe (sent unless nonessential traffic is off).
    if method in ("GET", "HEAD") and path in ("/", "/v1", "/api/hello"):
        return Answer.json(200, {})
    a = Answer.json(404, {"error": {"type": "not_found_error", "message": f"no route for {method} {path}"}})
    a.note = "not handled"
    return a


def peer_gone(sock, seconds):
    """Waits up to `seconds`; True when the client closed its side meanwhile."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return False
        r, _, _ = select.select([sock], [], [], min(left, 0.2))
        if r:
            try:
                if isinstance(sock, ssl.SSLSocket):
                    data = sock.recv(1)  # TLS has no peek; anything read here is dropped
                else:
                    data = sock.recv(1, socket.MSG_PEEK)
            except (OSError, ssl.SSLError):
                return True
            if not data:
                return True
            if not isinstance(sock, ssl.SSLSocket):
                time.sleep(min(left, 0.2))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in"

    def log_message(self, fmt, *args):  # the JSON log is the record; keep stderr quiet
        pass

    def setup(self):
        self.connected = time.time()
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            self.connection.settimeout(10)
            self.connection.do_handshake()
            self.connection.settimeout(None)

    def _read_body(self):
        te = self.headers.get("Transfer-Encoding", "")
        if "chunked" in te.lower():
            chunks = []
            total = 0
            while True:
                size_line = self.rfile.readline(1024)
                if not size_line:
                    raise ValueError("connection closed inside a chunked body")
                size = int(size_line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline(8192) not in (b"\r\n", b"\n", b""):
                        pass
                    break
                total += size
                if total > MAX_BODY:
                    raise ValueError("body too large")
                chunks.append(self.rfile.read(size))
                self.rfile.readline(8)
            return b"".join(chunks)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        n = int(length)
        if n < 0 or n > MAX_BODY:
            raise ValueError("bad Content-Length")
        return self.rfile.read(n)

    def _request(self, arrival):
        target = self.path
        host = self.headers.get("Host", "")
        return {
            "time": arrival,
            "listener": self.server.listener_name,
            "scheme": self.server.scheme,
            "method": self.command,
            "target": target,
            "path": urllib.parse.urlsplit(target).path if target.startswith("/") else target,
            "host": host,
            "headers": self.headers,
            "key": bearer_key(self.headers),
        }

    def _log(self, req, body, status, note):
        text = body[:LOGGED_BODY].decode("utf-8", errors="replace")
        entry = {
            "time": req["time"],
            "connected": self.connected,
            "listener": req["listener"],
            "scheme": req["scheme"],
            "method": req["method"],
            "path": req["target"],
            "host": req["host"],
            "authorization": req["headers"].get("Authorization"),
            "x_api_key": req["headers"].get("x-api-key"),
            "headers": {k.lower(): v for k, v in req["headers"].items()},
            "header_list": [[k, v] for k, v in req["headers"].items()],
            "body_size": len(body),
            "body": text,
            "status": status,
        }
        try:
            payload = json.loads(body) if body else None
        except (ValueError, UnicodeDecodeError):
            payload = None
        if isinstance(payload, dict):
            entry["model"] = payload.get("model")
            entry["stream"] = payload.get("stream")
        if note:
            entry["note"] = note
        STATE.record(entry)

    def _send(self, a):
        if a.delay and peer_gone(self.connection, a.delay):
            self.close_connection = True
            return
        if a.never:
            peer_gone(self.connection, NEVER_LIMIT)
            self.close_connection = True
            return
        if a.reason is not None:
            self.send_response_only(a.status, a.reason)
            self.send_header("Server", self.version_string())
            self.send_header("Date", self.date_time_string())
        else:
            self.send_response(a.status)
        for k, v in a.headers:
            self.send_header(k, v)
        if a.events is not None:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for chunk in a.events:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        bodiless = self.command == "HEAD" or a.status in (204, 304) or 100 <= a.status < 200
        if not bodiless and not any(k.lower() == "content-length" for k, _ in a.headers):
            self.send_header("Content-Length", str(len(a.body)))
        if a.close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.flush()
        if bodiless:
            return
        if a.body_delay and peer_gone(self.connection, a.body_delay):
            self.close_connection = True
            return
        self.wfile.write(a.body)
        self.wfile.flush()

    def _handle(self):
        req = self._request(time.time())
        try:
            body = self._read_body()
        except ValueError as e:
            self._log(req, b"", 400, f"unreadable body: {e}")
            self.close_connection = True
            self._send(Answer.json(400, {"error": {"type": "invalid_request_error", "message": str(e)}}))
            return
        with STATE.lock:
            rule = STATE.take_rule(req)
        if rule is not None:
            a = answer_from_rule(rule, req)
        else:
            try:
                payload = json.loads(body) if body else None
            except (ValueError, UnicodeDecodeError):
                payload = None
            a = builtin_answer(req, payload)
        note = a.note
        if a.never:
            note = "never answered"
        self._log(req, body, a.status, note)
        try:
            self._send(a)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


class ControlHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in-control"

    def log_message(self, fmt, *args):
        pass

    def _reply(self, status, obj):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/info":
            self._reply(200, info())
        elif url.path == "/log":
            since = int(urllib.parse.parse_qs(url.query).get("since", ["0"])[0])
            with STATE.lock:
                entries = [e for e in STATE.log if e["seq"] > since]
            self._reply(200, {"requests": entries})
        else:
            self._reply(404, {"error": "no such control path"})

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        try:
            body = json.loads(self.rfile.read(n) or b"{}")
            with STATE.lock:
                if self.path == "/rules":
                    for rule in body if isinstance(body, list) else [body]:
                        STATE.add_rule(rule)
                elif self.path == "/keys":
                    STATE.add_keys(body)
                elif self.path == "/client-config":
                    STATE.set_client_config(body)
                elif self.path in ("/approve", "/expire"):
                    login_id = body.get("login_id") or STATE.newest_login
                    login = STATE.logins.get(login_id)
                    if login is None:
                        raise ValueError("no such login")
                    if self.path == "/approve":
                        login.update(status="approved", email=body.get("email"), keys=body.get("keys", {}))
                    else:
                        login["status"] = "expired"
                elif self.path == "/reset":
                    STATE.reset()
                else:
                    self._reply(404, {"error": "no such control path"})
                    return
        except (ValueError, TypeError, AttributeError) as e:
            self._reply(400, {"error": str(e)})
            return
        self._reply(200, {"ok": True})


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # A client that does not trust the test CA is expected now and then: one line, no trace.
        err = sys.exc_info()[1]
        if isinstance(err, (ssl.SSLError, ConnectionError, TimeoutError)):
            print(f"stand-in: connection from port {client_address[1]} failed: {err}", file=sys.stderr, flush=True)
            return
        super().handle_error(request, client_address)


def info():
    return {"listeners": STATE.listeners, "control": CONTROL_PORT[0]}


CONTROL_PORT = [0]


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def parse_listen(arg):
    name, _, rest = arg.partition("=")
    scheme, _, port = rest.partition(":")
    if not name or scheme not in ("http", "https") or not port.isdigit():
        raise argparse.ArgumentTypeError(f"--listen NAME=http|https:PORT, not {arg!r}")
    return name, scheme, int(port)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--listen", action="append", type=parse_listen, default=[],
                    help="NAME=http|https:PORT (0 = any free port); repeatable")
    ap.add_argument("--host", action="append", default=[],
                    help="NAME=HOSTNAME: the host of that listener's base URL (default 127.0.0.1)")
    ap.add_argument("--cert-dir", help="folder with server.pem and server.key (for https listeners)")
    ap.add_argument("--control-port", type=int, default=0)
    ap.add_argument("--info-file", help="the listeners and the control port as JSON, once all listen")
    ap.add_argument("--log", help="JSON-lines request log (appended)")
    ap.add_argument("--port-file", help="the first listener's port, once listening")
    ap.add_argument("--script", help="JSON {rules, keys, client_config, sign_in} applied at start and on reset")
    args = ap.parse_args()

    listens = args.listen or [("gateway", "http", 0)]
    hosts = dict(h.partition("=")[::2] for h in args.host)
    if args.log:
        STATE.log_file = open(args.log, "a", encoding="utf-8")
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            STATE.initial = json.load(f)

    tls = None
    if any(scheme == "https" for _, scheme, _ in listens):
        if not args.cert_dir:
            ap.error("https listeners need --cert-dir")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(os.path.join(args.cert_dir, "server.pem"), os.path.join(args.cert_dir, "server.key"))

    servers = []
    for name, scheme, port in listens:
        server = Server(("127.0.0.1", port), Handler)
        server.listener_name = name
        server.scheme = scheme
        if scheme == "https":
            server.socket = tls.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
        bound = server.server_address[1]
        host = hosts.get(name, "127.0.0.1")
        STATE.listeners[name] = {"scheme": scheme, "port": bound, "base_url": f"{scheme}://{host}:{bound}"}
        servers.append(server)
    control = Server(("127.0.0.1", args.control_port), ControlHandler)
    CONTROL_PORT[0] = control.server_address[1]
    with STATE.lock:
        STATE.reset()

    for server in servers + [control]:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    first = servers[0].server_address[1]
    if args.port_file:
        write_atomically(args.port_file, f"{first}\n")
    if args.info_file:
        write_atomically(args.info_file, json.dumps(info()))
    print(f"PORT {first}", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

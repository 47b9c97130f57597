#!/usr/bin/env python3
"""A stand-in for the company's API gateway, for the end-to-end switch test.

Answers just enough of the two vendor APIs for one non-interactive turn of each
coding tool, with fixed marker texts, and records every request as one JSON
line so the test can see which key reached it and along which road.

usage: stand_in_gateway.py --log FILE [--port N] [--port-file FILE]
The port (0 = any free one) is printed on stdout as "PORT <n>" once listening.
Binds 127.0.0.1 only.
"""

import argparse
import json
import os
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CODEX_MARKER = "ORVANE-E2E-CODEX-OK"
CLAUDE_MARKER = "ORVANE-E2E-CLAUDE-OK"

# Bodies above this are refused rather than read into memory.
MAX_BODY = 64 * 1024 * 1024

_log_lock = threading.Lock()
_log_file = None


def log_request(entry):
    with _log_lock:
        _log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
        _log_file.flush()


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


MODELS = {
    "object": "list",
    "data": [
        {"id": "gpt-5-codex", "object": "model", "created": 0, "owned_by": "stand-in"},
        {"id": "claude-sonnet-4-5", "object": "model", "created": 0, "owned_by": "stand-in",
         "type": "model", "display_name": "Claude Sonnet"},
    ],
    "has_more": False,
}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "stand-in-gateway"

    def log_message(self, fmt, *args):  # the JSON log is the record; keep stderr quiet
        pass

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

    def _entry(self, body, status, note=None):
        body_json = None
        if body:
            try:
                body_json = json.loads(body)
            except (ValueError, UnicodeDecodeError):
                body_json = None
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "authorization": self.headers.get("Authorization"),
            "x_api_key": self.headers.get("x-api-key"),
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body_size": len(body),
            "status": status,
        }
        if isinstance(body_json, dict):
            entry["model"] = body_json.get("model")
            entry["stream"] = body_json.get("stream")
        if note:
            entry["note"] = note
        return entry

    def _send_json(self, status, obj, extra_headers=()):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _send_sse(self, events, extra_headers=()):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        for k, v in extra_headers:
            self.send_header(k, v)
        self.end_headers()
        for chunk in events:
            self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def _handle(self):
        try:
            body = self._read_body()
        except ValueError as e:
            log_request(self._entry(b"", 400, f"unreadable body: {e}"))
            self.close_connection = True
            self._send_json(400, {"error": {"type": "invalid_request_error", "message": str(e)}})
            return

        path = self.path.split("?", 1)[0]
        method = self.command
        payload = None
        if body:
            try:
                payload = json.loads(body)
            except (ValueError, UnicodeDecodeError):
                payload = None
        model = payload.get("model", "stand-in") if isinstance(payload, dict) else "stand-in"

        if path == "/v1/responses" and method == "GET":
            # The Codex CLI tries a WebSocket first; refusing it makes it fall back to POST + SSE.
            log_request(self._entry(body, 426, "websocket refused"))
            self._send_json(426, {"error": {"message": "websocket not supported here"}})
            return
        if path == "/v1/responses" and method == "POST":
            if not isinstance(payload, dict):
                log_request(self._entry(body, 400, "body is not a JSON object"))
                self._send_json(400, {"error": {"message": "body is not a JSON object"}})
                return
            log_request(self._entry(body, 200))
            self._send_sse(responses_events(model))
            return
        if path == "/v1/messages" and method == "POST":
            if not isinstance(payload, dict):
                log_request(self._entry(body, 400, "body is not a JSON object"))
                self._send_json(400, {"type": "error",
                                      "error": {"type": "invalid_request_error",
                                                "message": "body is not a JSON object"}})
                return
            log_request(self._entry(body, 200))
            req_id = [("request-id", "req_" + uuid.uuid4().hex)]
            if payload.get("stream"):
                self._send_sse(messages_events(model), req_id)
            else:
                self._send_json(200, message_json(model), req_id)
            return
        if path == "/v1/messages/count_tokens" and method == "POST":
            log_request(self._entry(body, 200))
            self._send_json(200, {"input_tokens": 12})
            return
        if path == "/v1/models" and method in ("GET", "HEAD"):
            log_request(self._entry(body, 200))
            self._send_json(200, MODELS)
            return
        # Claude Code's reachability probe (sent unless nonessential traffic is off).
        if method in ("GET", "HEAD") and path in ("/", "/v1", "/api/hello"):
            log_request(self._entry(body, 200))
            self._send_json(200, {})
            return
        log_request(self._entry(body, 404, "not handled"))
        self._send_json(404, {"error": {"type": "not_found_error", "message": f"no route for {method} {path}"}})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _handle


def main():
    global _log_file
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--log", required=True, help="JSON-lines request log (appended)")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", help="also write the port here once listening")
    args = ap.parse_args()
    _log_file = open(args.log, "a", encoding="utf-8")
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    port = server.server_address[1]
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as f:
            f.write(f"{port}\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    print(f"PORT {port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
# managed by Orvane (velmora-switch) — removed when the switch is turned off.
"""Generate or edit one image through the Orvane gateway and save it as a PNG.

Standard library only. Every failure prints "error: ..." to standard error and exits
with code 1; success prints the saved file's absolute path.
"""
import argparse
import base64
import binascii
import http.client
import ipaddress
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

INSTALLED_FOR = "{{TOOL}}"

DEFAULT_MODEL = "gpt-image-2"
SIZES = ("1024x1024", "1024x1536", "1536x1024")
REQUEST_TIMEOUT = 300
REFERENCE_TIMEOUT = 60
MiB = 1024 * 1024
# What is read of an image, of the gateway's answer (an image in base64 and a little more) and
# of an error's body; an answer that goes on past it is not read on.
MAX_IMAGE = 32 * MiB
MAX_ANSWER = 48 * MiB
MAX_ERROR_BODY = 64 * 1024
# What is searched of config.toml: the entries looked for stand near its top.
MAX_CONFIG = 4 * MiB
MAX_REDIRECTS = 10

LOCAL_URL = re.compile(r"http://127\.0\.0\.1:[0-9]+/")
QUOTED_VALUE = re.compile(r"""[ \t]*(?:"([^"\\\r\n]*)"|'([^'\r\n]*)')""")
BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
GATEWAY_TABLE = ["model_providers", "gateway"]


class Failure(Exception):
    pass


# --- endpoint and credentials -------------------------------------------------------

def _codex_config_path():
    home = os.environ.get("CODEX_HOME")
    if home:
        return Path(home) / "config.toml"
    return Path.home() / ".codex" / "config.toml"


def _statements(text):
    """The lines of a TOML text that start a header or an entry, as TOML reads them: a line
    inside a multi-line string or a multi-line array is part of the entry before it."""
    i, n = 0, len(text)
    while i < n:
        start, depth = i, 0
        while i < n:
            c = text[i]
            if text.startswith('"""', i) or text.startswith("'''", i):
                quote, j = text[i:i + 3], i + 3
                while True:
                    k = text.find(quote, j)
                    if k < 0:
                        i = n
                        break
                    if quote == '"""' and _escaped(text, k):
                        j = k + 1
                        continue
                    extra = 0  # up to two quotes before the closing ones belong to the string
                    while extra < 2 and text.startswith(quote[0], k + 3 + extra):
                        extra += 1
                    i = k + 3 + extra
                    break
                continue
            if c in "\"'":
                j = i + 1
                while j < n and text[j] not in (c, "\n"):
                    j += 2 if c == '"' and text[j] == "\\" else 1
                i = j + 1 if j < n and text[j] == c else j
                continue
            if c == "#":
                k = text.find("\n", i)
                i = n if k < 0 else k
                continue
            if c in "[{":
                depth += 1
            elif c in "]}":
                depth = max(depth - 1, 0)
            elif c == "\n" and depth == 0:
                i += 1
                break
            i += 1
        yield text[start:i]


def _escaped(text, k):
    backslashes = 0
    while k - backslashes - 1 >= 0 and text[k - backslashes - 1] == "\\":
        backslashes += 1
    return backslashes % 2 == 1


def _key(text):
    """A dotted key at the start of `text` as its list of parts, and the rest; None if none."""
    parts, i = [], 0
    while True:
        while i < len(text) and text[i] in " \t":
            i += 1
        if i < len(text) and text[i] in "\"'":
            end = text.find(text[i], i + 1)
            if end < 0:
                return None
            parts.append(text[i + 1:end])
            i = end + 1
        else:
            m = BARE_KEY.match(text, i)
            if not m:
                return None
            parts.append(m.group(0))
            i = m.end()
        while i < len(text) and text[i] in " \t":
            i += 1
        if i < len(text) and text[i] == ".":
            i += 1
            continue
        return parts, text[i:]


def _header(statement):
    """The table a header line names, or None when the line is no header."""
    line = statement.lstrip(" \t")
    if not line.startswith("["):
        return None
    found = _key(line[2:] if line.startswith("[[") else line[1:])
    return found[0] if found and found[1].startswith("]") else []


def _string_entry(statement, name):
    """The quoted string value of the entry `name` on this line, or None."""
    found = _key(statement)
    if not found or found[0] != [name] or not found[1].startswith("="):
        return None
    m = QUOTED_VALUE.match(found[1], 1)
    if not m:
        return None
    return m.group(1) if m.group(1) is not None else m.group(2)


def _codex_url_in(text):
    url, table = None, []
    for statement in _statements(text):
        header = _header(statement)
        if header is not None:
            table = header
            continue
        if not table and url is None:
            url = _string_entry(statement, "openai_base_url")
    if url is None:
        table = []
        for statement in _statements(text):
            header = _header(statement)
            if header is not None:
                if table == GATEWAY_TABLE:
                    break
                table = header
            elif table == GATEWAY_TABLE:
                url = _string_entry(statement, "base_url")
                if url is not None:
                    break
    if url is None or not LOCAL_URL.match(url):
        return None
    return url


def codex_endpoint():
    """The local proxy URL from Codex's config.toml; no key, the proxy adds it."""
    try:
        with _codex_config_path().open("rb") as f:
            text = f.read(MAX_CONFIG).decode("utf-8", "replace")
    except OSError:
        return None
    url = _codex_url_in(text)
    return (url, None) if url else None


def claude_endpoint():
    url = os.environ.get("ANTHROPIC_BASE_URL", "").strip()
    key = os.environ.get("ANTHROPIC_AUTH_TOKEN", "").strip()
    return (url, key) if url and key else None


def find_endpoint():
    if INSTALLED_FOR == "codex":
        found, how = codex_endpoint(), "Codex"
    elif INSTALLED_FOR == "claude":
        found, how = claude_endpoint(), "Claude Code"
    else:
        found, how = claude_endpoint() or codex_endpoint(), "Claude Code or Codex"
    if not found:
        raise Failure(
            "Orvane is not switched on \u2014 no gateway credentials found.\n"
            "  Open the Orvane app, turn the switch on for %s, then restart this session "
            "so it picks up the new settings." % how)
    url, key = found
    base = url.strip().rstrip("/")
    if base.endswith("/v1"):
        base = base[: -len("/v1")]
    return base, key


# --- fetching --------------------------------------------------------------------------

class TooLarge(Exception):
    pass


class TimedOut(Exception):
    pass


def _origin(url):
    parts = urllib.parse.urlsplit(url)
    scheme = parts.scheme.lower()
    try:
        port = parts.port
    except ValueError:
        return None
    return scheme, (parts.hostname or "").lower(), port or {"http": 80, "https": 443}.get(scheme)


def _is_loopback(host):
    host = (host or "").lower()
    if host.startswith("["):
        host = host[1:].partition("]")[0]
    elif host.count(":") == 1:
        host = host.partition(":")[0]
    if host == "localhost" or host.endswith(".localhost"):
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class _Proxies(urllib.request.ProxyHandler):
    """The user's proxy settings, except for this machine: no_proxy rarely names 127.0.0.1."""

    def proxy_open(self, req, proxy, type):
        if _is_loopback(req.host):
            return None
        return super().proxy_open(req, proxy, type)


class _Redirects(urllib.request.HTTPRedirectHandler):
    """Follows http and https only; a request that carries the key or the user's data follows
    its own origin only, so that neither reaches another host or goes out in clear. A redirect
    that is not followed is the answer (an HTTP error)."""
    max_redirections = MAX_REDIRECTS

    def __init__(self, same_origin_only):
        super().__init__()
        self.same_origin_only = same_origin_only

    def redirect_request(self, req, fp, code, msg, headers, newurl):
        if urllib.parse.urlsplit(newurl).scheme.lower() not in ("http", "https"):
            return None
        if self.same_origin_only and _origin(newurl) != _origin(req.full_url):
            return None
        new = super().redirect_request(req, fp, code, msg, headers, newurl)
        if new is not None:
            # The standard handler reads a followed redirect's body whole before the next hop,
            # and that body may never end; nothing of it is wanted, so it is not read at all.
            fp.close()
        return new


class _Deadline:
    """One limit for the whole request, connection to last byte: when it passes, every socket
    the request opened is shut, which ends whatever read is waiting."""

    def __init__(self, seconds):
        self.end = time.monotonic() + seconds
        self.expired = False
        self._sockets = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def remaining(self):
        return max(0.05, self.end - time.monotonic())

    def watch(self, sock):
        with self._lock:
            self._sockets.append(sock)
            if self.expired:
                self._shut(sock)

    @staticmethod
    def _shut(sock):
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _expire(self):
        with self._lock:
            self.expired = True
            for sock in self._sockets:
                self._shut(sock)

    def cancel(self):
        self._timer.cancel()


def _watched(base, deadline):
    class Connection(base):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            create = self._create_connection

            def create_watched(*a, **kw):
                sock = create(*a, **kw)
                deadline.watch(sock)
                return sock

            self._create_connection = create_watched

        def connect(self):
            self.timeout = deadline.remaining()
            super().connect()

    return Connection


def _opener(deadline, same_origin_only):
    class Http(urllib.request.HTTPHandler):
        def http_open(self, req):
            return self.do_open(_watched(http.client.HTTPConnection, deadline), req)

    class Https(urllib.request.HTTPSHandler):
        def https_open(self, req):
            return self.do_open(_watched(http.client.HTTPSConnection, deadline), req, context=self._context)

    opener = urllib.request.OpenerDirector()
    for handler in (_Proxies(), urllib.request.UnknownHandler(), Http(), Https(),
                    urllib.request.HTTPDefaultErrorHandler(), _Redirects(same_origin_only),
                    urllib.request.HTTPErrorProcessor()):
        opener.add_handler(handler)
    return opener


def _read(resp, limit):
    data = resp.read(limit + 1)
    if len(data) > limit:
        raise TooLarge("larger than %d MiB" % (limit // MiB))
    return data


def fetch(url, timeout, limit, same_origin_only, data=None, headers=None, method=None):
    """The body of a successful answer from an http or https URL, read whole within `timeout`
    seconds and `limit` bytes. An HTTP error is raised with its body (bounded) read into
    `body`; a request that runs out of time raises TimedOut, an answer past the limit TooLarge."""
    if urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
        raise urllib.error.URLError("only http and https URLs are fetched")
    deadline = _Deadline(timeout)
    try:
        request = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
        try:
            with _opener(deadline, same_origin_only).open(request, timeout=deadline.remaining()) as resp:
                body = _read(resp, limit)
        except urllib.error.HTTPError as e:
            try:
                e.body = e.read(MAX_ERROR_BODY).decode("utf-8", "replace")
            except Exception:
                e.body = ""
            if deadline.expired:
                raise TimedOut("timed out")
            raise
        except TooLarge:  # not a failure of the request: past the limit
            raise
        except Exception:
            if deadline.expired:
                raise TimedOut("timed out")
            raise
        if deadline.expired:  # a body that ends with the connection may have been cut short
            raise TimedOut("timed out")
        return body
    finally:
        deadline.cancel()


# --- the reference image ------------------------------------------------------------

def load_reference(ref):
    if ref.startswith("data:"):
        header, _, payload = ref.partition(",")
        if ";base64" not in header:
            raise Failure("reference data: URI must be base64-encoded (`data:<mime>;base64,...`)")
        try:
            data = base64.b64decode(payload, validate=True)
        except (binascii.Error, ValueError) as e:
            raise Failure("could not decode data: URI reference image: %s" % e)
    elif ref.startswith("http://") or ref.startswith("https://"):
        try:
            data = fetch(ref, REFERENCE_TIMEOUT, MAX_IMAGE, False)
        except Exception as e:  # any failure of the fetch ends the run the same way
            raise Failure("could not fetch reference image %s: %s" % (ref, e))
    else:
        path = Path(ref)
        if not path.is_file():
            raise Failure("reference image not found: %s" % ref)
        try:
            with path.open("rb") as f:
                data = f.read(MAX_IMAGE + 1)
        except OSError:
            raise Failure("reference image not found: %s" % ref)
        if len(data) > MAX_IMAGE:
            raise Failure("reference image is larger than %d MiB: %s" % (MAX_IMAGE // MiB, ref))
    if not data:
        raise Failure("reference image is an empty file: %s" % ref)
    return data


def image_type(data):
    if data[:3] == b"\xff\xd8\xff":
        return "jpg", "image/jpeg"
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "webp", "image/webp"
    return "png", "image/png"


def multipart(fields, image):
    boundary = "----orvane" + secrets.token_hex(16)
    ext, mime = image_type(image)
    out = bytearray()
    for name, value in fields:
        out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                % (boundary, name, value)).encode("utf-8")
    out += ("--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"reference.%s\"\r\n"
            "Content-Type: %s\r\n\r\n" % (boundary, ext, mime)).encode("utf-8")
    out += image
    out += ("\r\n--%s--\r\n" % boundary).encode("utf-8")
    return bytes(out), "multipart/form-data; boundary=" + boundary


# --- the request ----------------------------------------------------------------------

def http_failure(status, body, model):
    lowered = body.lower()
    if "model_not_found" in body or "not in your currently available list" in body:
        return ("model `%s` is not available on this account. This is a configuration fact, "
                "not a hiccup \u2014 it will not clear on its own. Set ORVANE_IMAGE_MODEL to "
                "another id, or contact support." % model)
    if status == 429 or "quota" in lowered or "insufficient" in lowered:
        return ("quota exhausted or rate-limited. Images come out of the Codex plan's quota at "
                "official prices, like any other call \u2014 check what's left in the Orvane app.")
    if status in (401, 403):
        return ("the gateway rejected our credentials. Toggle the Orvane switch off and on "
                "again, then restart this tool.")
    return "HTTP %d: %s" % (status, body[:400])


def post(url, body, content_type, key, model):
    headers = {"Content-Type": content_type}
    if key:
        headers["Authorization"] = "Bearer " + key
    try:
        raw = fetch(url, REQUEST_TIMEOUT, MAX_ANSWER, True, data=body, headers=headers, method="POST")
    except urllib.error.HTTPError as e:
        raise Failure(http_failure(e.code, getattr(e, "body", ""), model))
    except TimedOut as e:
        raise Failure("the gateway did not finish responding within %ds: %s" % (REQUEST_TIMEOUT, e))
    except TooLarge as e:
        raise Failure("the gateway's answer is %s \u2014 not read on" % e)
    except urllib.error.URLError as e:
        raise Failure("could not reach the gateway: %s" % (e.reason,))
    # Once connected, waiting for the answer is reading it.
    except (socket.timeout, TimeoutError) as e:
        raise Failure("the gateway did not finish responding within %ds: %s" % (REQUEST_TIMEOUT, e))
    except (ConnectionError, http.client.HTTPException, OSError) as e:
        raise Failure("the connection to the gateway broke mid-response: %s" % e)
    try:
        return json.loads(raw.decode("utf-8", "replace"))
    except (ValueError, RecursionError) as e:
        raise Failure("gateway returned a non-JSON response: %s" % e)


def image_bytes(answer):
    items = answer.get("data") if isinstance(answer, dict) else None
    item = items[0] if isinstance(items, list) and items and isinstance(items[0], dict) else {}
    b64 = item.get("b64_json")
    if isinstance(b64, str) and b64.strip():
        try:
            data = base64.b64decode(b64, validate=True)
        except (binascii.Error, ValueError) as e:
            raise Failure("could not decode the returned image: %s" % e)
        what = "decoded to zero bytes"
    else:
        url = item.get("url")
        if not (isinstance(url, str) and url.strip()):
            raise Failure("gateway returned no image: " + json.dumps(answer)[:400])
        url = url.strip()
        if urllib.parse.urlsplit(url).scheme.lower() not in ("http", "https"):
            raise Failure("gateway returned an image URL we could not fetch: only http and https URLs "
                          "are fetched, not %s" % url[:200])
        try:
            data = fetch(url, REQUEST_TIMEOUT, MAX_IMAGE, False)
        except Exception as e:  # any failure of the fetch ends the run the same way
            raise Failure("gateway returned an image URL we could not fetch: %s" % e)
        what = "fetched zero bytes from %s" % url
    if not data:
        raise Failure("gateway returned an empty image (%s) \u2014 nothing was saved" % what)
    return data


def default_model():
    value = os.environ.get("ORVANE_IMAGE_MODEL", "").strip()
    return value or DEFAULT_MODEL


def run(argv):
    parser = argparse.ArgumentParser(prog="orvane_image",
                                     description="Generate or edit an image through the Orvane gateway.")
    parser.add_argument("prompt", help="what to draw")
    parser.add_argument("-o", "--out", help="where to save the PNG")
    parser.add_argument("-r", "--reference", help="an image to edit: a path, an http(s) URL or a data: URI")
    parser.add_argument("-s", "--size", choices=SIZES, default=SIZES[0])
    parser.add_argument("-m", "--model", default=default_model())
    args = parser.parse_args(argv)

    prompt = args.prompt.strip()
    if not prompt:
        raise Failure("prompt is empty")
    # Undecodable bytes reach us as lone surrogates, which no request can carry as text.
    for what, value in (("the prompt", prompt), ("the model id", args.model)):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            raise Failure("%s is not valid UTF-8 text" % what)
    base, key = find_endpoint()
    out = Path(os.path.expanduser(args.out)) if args.out else Path("orvane-%d.png" % int(time.time()))

    if args.reference:
        reference = load_reference(args.reference)
        body, content_type = multipart([("model", args.model), ("prompt", prompt), ("n", "1")], reference)
        answer = post(base + "/v1/images/edits", body, content_type, key, args.model)
    else:
        body = json.dumps({"model": args.model, "prompt": prompt, "size": args.size, "n": 1}).encode("utf-8")
        answer = post(base + "/v1/images/generations", body, "application/json", key, args.model)

    data = image_bytes(answer)
    out = out.absolute()
    try:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_bytes(data)
    except OSError as e:
        raise Failure("could not save the image to %s: %s" % (out, e))
    print(out)
    return 0


def main():
    try:
        return run(sys.argv[1:])
    except Failure as e:
        print("error: %s" % e, file=sys.stderr)
        return 1
    except Exception as e:  # whatever else goes wrong still ends as the skill promises
        print("error: %s: %s" % (type(e).__name__, e), file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks for the end-to-end switch test: home snapshots and the stand-in gateway's log.

  e2e_check.py snapshot HOME OUT.json      record every file, link and folder under HOME
  e2e_check.py compare HOME OUT.json       HOME must match the record, less the tools' run files
  e2e_check.py lines LOG                   number of lines in the gateway log (0 when missing)
  e2e_check.py request LOG --from N --method M --path P [--auth A] [--never-auth A ...]
               [--absent-header H ...] [--model X] [--model-not X] [--forbid METHOD:PATH ...]
                                           some request after line N matches; the rest hold too
  e2e_check.py status JSON --tool T --active true|false [--base-url U] [--key-suffix S]

Every failure prints one line per problem on stderr and exits 1.
"""

import argparse
import fnmatch
import hashlib
import json
import os
import stat
import sys

# Files the coding tools write for themselves while they run: sessions, logs, caches and
# their own databases. They say nothing about what a switch did to the user's settings, so the
# before/after comparison skips them. Patterns are relative to the test home, which is the
# Codex home and also HOME for Claude Code (whose home is then HOME/.claude); "*" crosses "/".
TOOL_RUN_FILES = [
    # Codex CLI
    ".sandbox_migration",
    "installation_id",
    "*.sqlite", "*.sqlite-shm", "*.sqlite-wal", "*.sqlite-journal",
    ".tmp/*", "tmp/*",
    "sessions/*",
    "shell_snapshots/*",
    "thread-writer-locks/*",
    "skills/.system/*",
    "log/*",
    # Claude Code
    ".claude.json", ".claude.json.backup*",
    ".claude/backups/*",
    ".claude/plugins/*",
    ".claude/projects/*",
    ".claude/sessions/*",
    ".claude/session-env/*",
    ".claude/shell-snapshots/*",
    ".claude/todos/*",
    ".claude/statsig/*",
    ".claude/debug/*",
]

# Folders the tools create to hold the files above; an empty one of these is no finding.
TOOL_RUN_DIRS = [
    ".tmp", "tmp", "sessions", "shell_snapshots", "thread-writer-locks", "skills", "skills/.system", "log",
    ".claude", ".claude/backups", ".claude/plugins", ".claude/projects", ".claude/sessions",
    ".claude/session-env", ".claude/shell-snapshots", ".claude/todos", ".claude/statsig", ".claude/debug",
]


def fail(problems):
    for p in problems:
        print(f"e2e_check: {p}", file=sys.stderr)
    sys.exit(1)


# Files that carry the gateway key while switched on: the switch drops their group and
# other permission bits, and they stay dropped after switch-off.
KEY_FILES = {".claude/settings.json"}


def is_run_file(rel):
    return any(fnmatch.fnmatchcase(rel, pat) for pat in TOOL_RUN_FILES)


def is_run_dir(rel):
    return rel in TOOL_RUN_DIRS or any(fnmatch.fnmatchcase(rel, pat) for pat in TOOL_RUN_FILES)


def scan(home):
    """relative path -> (kind, mode, digest or link target or None)"""
    entries = {}
    for root, dirs, files in os.walk(home):
        for name in dirs + files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, home)
            st = os.lstat(full)
            mode = stat.S_IMODE(st.st_mode)
            if stat.S_ISLNK(st.st_mode):
                entries[rel] = ("link", mode, os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                entries[rel] = ("dir", mode, None)
            elif stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    entries[rel] = ("file", mode, hashlib.sha256(f.read()).hexdigest())
            else:
                entries[rel] = ("other", mode, None)
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(root, d))]
    return entries


def cmd_snapshot(args):
    entries = scan(args.home)
    with open(args.out, "w") as f:
        json.dump({k: list(v) for k, v in sorted(entries.items())}, f, indent=1)


def cmd_compare(args):
    with open(args.snapshot) as f:
        before = {k: tuple(v) for k, v in json.load(f).items()}
    after = scan(args.home)
    problems = []
    for rel, (kind, mode, digest) in sorted(before.items()):
        now = after.get(rel)
        if kind == "dir":
            if now is None:
                problems.append(f"{rel}/: folder is gone")
            elif now[0] != "dir":
                problems.append(f"{rel}/: folder became a {now[0]}")
            elif now[1] != mode:
                problems.append(f"{rel}/: mode {now[1]:o}, was {mode:o}")
            continue
        if is_run_file(rel):
            continue
        if now is None:
            problems.append(f"{rel}: deleted")
        elif now[0] != kind:
            problems.append(f"{rel}: became a {now[0]}, was a {kind}")
        elif now[2] != digest:
            problems.append(f"{rel}: content differs from before")
        elif now[1] != mode and not (rel in KEY_FILES and now[1] == mode & 0o700):
            problems.append(f"{rel}: mode {now[1]:o}, was {mode:o}")
    for rel, (kind, mode, _) in sorted(after.items()):
        if rel in before:
            continue
        if kind == "dir":
            # A new folder matters only when it is empty: one with files shows up through them.
            full = os.path.join(args.home, rel)
            if not os.listdir(full) and not is_run_dir(rel):
                problems.append(f"{rel}/: new empty folder left behind")
        elif not is_run_file(rel):
            problems.append(f"{rel}: new {kind} left behind")
    if problems:
        fail(problems)


def read_log(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def cmd_lines(args):
    print(len(read_log(args.log)))


def cmd_request(args):
    entries = read_log(args.log)[args.from_line:]
    method_path = f"{args.method} {args.path}"
    problems = []
    for forbidden in args.forbid:
        m, _, p = forbidden.partition(":")
        for e in entries:
            if e["method"] == m and e["path"].split("?", 1)[0] == p:
                problems.append(f"gateway received {m} {p}, which must not reach it here")
                break
    for e in entries:
        for never in args.never_auth:
            if never and never in (e.get("authorization") or "") + (e.get("x_api_key") or ""):
                problems.append(f"gateway saw the credential {never!r} on {e['method']} {e['path']}")
    matching = [e for e in entries if e["method"] == args.method and e["path"].split("?", 1)[0] == args.path]
    if not matching:
        seen = ", ".join(f"{e['method']} {e['path']}" for e in entries) or "nothing"
        problems.append(f"gateway never received {method_path} (it received: {seen})")
    for e in matching:
        if args.auth is not None and e.get("authorization") != args.auth:
            problems.append(f"{method_path} carried authorization {e.get('authorization')!r}, expected {args.auth!r}")
        for h in args.absent_header:
            if h.lower() in e["headers"]:
                problems.append(f"{method_path} carried header {h}: {e['headers'][h.lower()]!r}")
        if args.model is not None and e.get("model") != args.model:
            problems.append(f"{method_path} asked for model {e.get('model')!r}, expected {args.model!r}")
        if args.model_not is not None and e.get("model") == args.model_not:
            problems.append(f"{method_path} asked for model {args.model_not!r}, which should have been removed")
    if problems:
        fail(sorted(set(problems), key=problems.index))


def cmd_status(args):
    try:
        status = json.loads(args.json)
    except ValueError as e:
        fail([f"status is not JSON ({e}): {args.json[:200]}"])
    problems = []
    tool = status.get(args.tool) if isinstance(status, dict) else None
    if not isinstance(tool, dict):
        fail([f"status has no object {args.tool!r}: {args.json[:300]}"])
    want_active = args.active == "true"
    if tool.get("active") is not want_active:
        problems.append(f"status says {args.tool}.active = {tool.get('active')!r}, expected {want_active}")
    if tool.get("installed") is not True:
        problems.append(f"status says {args.tool}.installed = {tool.get('installed')!r}, expected true")
    if args.base_url is not None and tool.get("base_url") != args.base_url:
        problems.append(f"status says {args.tool}.base_url = {tool.get('base_url')!r}, expected {args.base_url!r}")
    if args.key_suffix is not None:
        keys = status.get("keys") or {}
        if keys.get(args.tool) != args.key_suffix:
            problems.append(f"status says keys.{args.tool} = {keys.get(args.tool)!r}, expected {args.key_suffix!r}")
    if problems:
        fail(problems)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("snapshot"); p.add_argument("home"); p.add_argument("out"); p.set_defaults(fn=cmd_snapshot)
    p = sub.add_parser("compare"); p.add_argument("home"); p.add_argument("snapshot"); p.set_defaults(fn=cmd_compare)
    p = sub.add_parser("lines"); p.add_argument("log"); p.set_defaults(fn=cmd_lines)
    p = sub.add_parser("request")
    p.add_argument("log")
    p.add_argument("--from", dest="from_line", type=int, default=0)
    p.add_argument("--method", required=True)
    p.add_argument("--path", required=True)
    p.add_argument("--auth")
    p.add_argument("--never-auth", action="append", default=[])
    p.add_argument("--absent-header", action="append", default=[])
    p.add_argument("--model")
    p.add_argument("--model-not")
    p.add_argument("--forbid", action="append", default=[])
    p.set_defaults(fn=cmd_request)
    p = sub.add_parser("status")
    p.add_argument("json")
    p.add_argument("--tool", required=True, choices=["codex", "claude"])
    p.add_argument("--active", required=True, choices=["true", "false"])
    p.add_argument("--base-url")
    p.add_argument("--key-suffix")
    p.set_defaults(fn=cmd_status)
    args = ap.parse_args()
    args.fn(args)


if __name__ == "__main__":
    main()

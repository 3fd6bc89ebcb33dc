"""Fake simulator and package tools for the device tests: xcrun (simctl), xcode-select and bun.

Run as: python3 fake_devices.py <program> <state.json> <log.jsonl> [arguments...]
The tests write small sh wrappers named after the programs that pass the first three.

Every call appends one JSON line to the log: {"program", "args", "cwd", "stdin"}.
The state file is one JSON object the test writes; every part is optional:
  "list"          the simulator list printed by "simctl list devices available --json"; "boot" and
                  "shutdown" change the "state" of the device they name in it
  "listText"      raw text printed in place of "list"
  "listBytes"     print this many bytes (a JSON list padded with spaces) in place of "list"
  "exit"          {"<simctl subcommand>": exit code} ("list", "boot", "bootstatus", "io", ...)
  "sleep"         {"<simctl subcommand>": seconds to sleep first}
  "screenshot"    {"kind": "png" | "jpeg" | "empty" | "none", "size": total bytes}
  "ui"            {"appearance": ..., "content_size": ..., "increase_contrast": ...}: what
                  "simctl ui <id> <name>" prints, and what "simctl ui <id> <name> <value>" sets
  "ax"            the settings helper's status object ("simctl spawn <id> <helper> status"),
                  changed by "set <name> <value>"; "axText" prints raw text in its place
  "developerDir"  what "xcode-select -p" prints (exit 2 without it)
  "bun"           {"packages": {"<name>": "<folder copied to node_modules/<name>>"},
                  "exit": code, "sleep": seconds, "skipEntry": true (copy nothing)}
"""

import json
import os
import shutil
import sys
import time


def load(path):
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def save(path, state):
    tmp = path + ".fake-tmp"
    with open(tmp, "w") as f:
        json.dump(state, f)
    os.replace(tmp, path)


def log(path, program, args, stdin):
    entry = {"program": program, "args": args, "cwd": os.getcwd(), "stdin": stdin.decode("utf-8", "replace")}
    with open(path, "a") as f:
        f.write(json.dumps(entry) + "\n")


PNG = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\x0dIHDR" + (390).to_bytes(4, "big") + (844).to_bytes(4, "big")
JPEG = b"\xff\xd8\xff\xe0"


def screenshot(state, target):
    shot = state.get("screenshot", {"kind": "png", "size": 64})
    kind = shot.get("kind", "png")
    if kind == "none":
        return
    head = {"png": PNG, "jpeg": JPEG, "empty": b""}[kind]
    size = max(shot.get("size", 64), len(head)) if kind != "empty" else 0
    with open(target, "wb") as f:
        f.write(head + b"\x00" * (size - len(head)))


def set_device_state(state, udid, value):
    for entries in state.get("list", {}).get("devices", {}).values():
        if isinstance(entries, list):
            for entry in entries:
                if isinstance(entry, dict) and entry.get("udid") == udid:
                    entry["state"] = value


def simctl(state_path, state, args):
    sub = args[0] if args else ""
    time.sleep(state.get("sleep", {}).get(sub, 0))
    code = state.get("exit", {}).get(sub, 0)
    if code:
        return code
    if sub == "list":
        if "listBytes" in state:
            size = state["listBytes"]
            sys.stdout.write('{"devices":{}}' + " " * max(0, size - 14))
        elif "listText" in state:
            sys.stdout.write(state["listText"])
        else:
            sys.stdout.write(json.dumps(state.get("list", {"devices": {}})))
    elif sub in ("boot", "shutdown"):
        set_device_state(state, args[1], "Booted" if sub == "boot" else "Shutdown")
        save(state_path, state)
    elif sub == "io":
        screenshot(state, args[-1])
    elif sub == "ui":
        ui = state.setdefault("ui", {})
        if len(args) > 3:
            ui[args[2]] = args[3]
            save(state_path, state)
        elif args[2] in ui:
            print(ui[args[2]])
        else:
            return 1
    elif sub == "spawn":
        words = args[3:]
        if words == ["status"]:
            if "axText" in state:
                sys.stdout.write(state["axText"])
            else:
                print(json.dumps(state.get("ax", {})))
        elif len(words) == 3 and words[0] == "set":
            state.setdefault("ax", {})[words[1]] = words[2]
            save(state_path, state)
        else:
            return 64
    return 0


def xcode_select(state, args):
    if args != ["-p"] or "developerDir" not in state:
        return 2
    print(state["developerDir"])
    return 0


def bun(state, args):
    config = state.get("bun", {})
    time.sleep(config.get("sleep", 0))
    if args != ["install", "--frozen-lockfile", "--ignore-scripts"]:
        return 64
    if not os.path.isfile("bun.lock") or not os.path.isfile("package.json"):
        return 65
    with open("package.json") as f:
        wanted = json.load(f).get("dependencies", {})
    if not config.get("skipEntry"):
        for name in wanted:
            source = config.get("packages", {}).get(name)
            if source is None:
                return 66
            shutil.copytree(source, os.path.join("node_modules", name), symlinks=True)
    return config.get("exit", 0)


def main():
    program, state_path, log_path = sys.argv[1:4]
    args = sys.argv[4:]
    stdin = sys.stdin.buffer.read() if not sys.stdin.isatty() else b""
    log(log_path, program, args, stdin)
    state = load(state_path)
    if program == "xcrun":
        if not args or args[0] != "simctl":
            return 64
        return simctl(state_path, state, args[1:])
    if program == "xcode-select":
        return xcode_select(state, args)
    if program == "bun":
        return bun(state, args)
    return 127


if __name__ == "__main__":
    sys.exit(main())

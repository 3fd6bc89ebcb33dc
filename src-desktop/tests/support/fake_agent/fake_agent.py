#!/usr/bin/env python3
"""A fake agent program for tests, driven by a scenario.

The scenario is a JSON-lines file named by FAKE_AGENT_SCENARIO: one step per line, run in order.
When FAKE_AGENT_SCENARIOS names a folder instead, every start takes the first scenario file of that
folder in name order ("1.jsonl", "2.jsonl", ...) for itself, renaming it to "<name>.taken" so that no
other start runs it, and logs {"scenario": "<name>", "pid": <its process id>}; a start that finds
none left logs {"scenario": null, "pid": ...} and runs no step. A test that starts the agent through
a whole application uses this to give each launch its own part of the conversation.
Everything the fake sees goes to the JSON-lines log named by FAKE_AGENT_LOG: first {"argv": [...]},
{"env": {...}} and {"cwd": "..."}, then {"received": "<line>"} for every line read from standard input (exactly as
it came, without its line feed), and the notes of the steps below ({"grandchild": pid}, ...).

Steps (one key names the step; other keys are its options):
  {"expect": PATTERN}          read the next line; it must be JSON matching PATTERN (objects match
                               when every key of the pattern matches; "*" matches anything; lists
                               and scalars match exactly). Its "id" becomes $id; with
                               "as": "name" also $name. A line that does not match logs
                               {"mismatch": ...} and ends the fake with status 97.
  {"skip_until": PATTERN}      read lines until one matches (the others are only logged).
  {"send": VALUE}              write VALUE as one JSON line; a string "$id" (or "$name") anywhere
                               in it is replaced by the remembered id, whatever its type.
  {"sleep": SECONDS}
  {"exit": N}                  exit with status N
  {"crash": true}              SIGKILL itself
  {"raw": TEXT}                write TEXT as UTF-8 bytes, as given (no line feed added)
  {"stderr": TEXT}             write TEXT to standard error, as given (no line feed added)
  {"raw_hex": "ff0a"}          write these bytes (invalid UTF-8, ...)
  {"big_line": N}              write one line of N bytes and a line feed (a valid JSON
                               notification "big" when N allows it); "newline": false leaves the
                               line feed out
  {"stop_reading": true}       never read standard input again (the fake then stays until killed)
  {"close_stdout": true}       close standard output (the fake goes on running)
  {"ignore_sigterm": true}     ignore SIGTERM from now on
  {"trap_sigterm": true}       from now on log {"sigterm": pid} at each SIGTERM and carry on (a
                               test sees that a stop has begun and ends the fake when it chooses)
  {"spawn_grandchild": {...}}  start a process in a session of its own (setsid) that keeps this
                               environment, the owner marker included, and sleeps; its standard
                               streams are the null device. Options: "ignore_sigterm": true,
                               "seconds": N (default 300). Logs {"grandchild": pid}.
  {"decoy": {...}}             the same, but its environment holds the owner marker with "x"
                               appended (a longer entry with the marker as prefix). Logs
                               {"decoy": pid}. Tests kill it themselves.
  {"echo": true}               answer every request read from now on with {"result": {"echo":
                               params}} and every notification with a notification "echo" of the
                               same params, until standard input ends.
  {"respond_to": METHOD, "result": VALUE}   expect a request METHOD and answer it with VALUE.
  {"log": VALUE}               write VALUE to the log (a marker for the test)
  {"close_stdin": true}        close standard input (what the client writes next fails) and read
                               nothing more; the fake then stays until killed
  {"outlive_stdin": true}      when standard input ends, do not exit: log {"stdin_ended": pid} and
                               stay until killed (an agent that ignores the end of its input)
  {"write_file": {"path": P, "text": T}}   write T (UTF-8) to the file P, relative to the working
                               folder unless absolute, as an agent's tool does; logs {"wrote": P}.
  {"mcp_calls": {"server": NAME, "calls": [{"name": TOOL, "arguments": {...}}, ...]}}
                               start the MCP server NAME of the "--mcp-config" file (its command,
                               arguments and environment) as an agent program does, initialize it,
                               call each tool in turn over its standard streams, then close its
                               input; logs {"mcp_result": RESULT} (or {"mcp_error": ERROR}) per call
                               and {"mcp_exit": STATUS}.

After the last step the fake reads and logs standard input until it ends, then exits 0 (unless it
stopped reading: then it sleeps until killed).

Wrappers (fake_claude, fake_codex, fake_acp, fake_agent) start this core; adapters add scenario
steps of their own by appending to STEPS below.
"""

import json
import os
import signal
import sys
import time

MARKER = "VANTREL_AGENT_PROCESS_OWNER"

state = {"reading": True, "outlive": False, "vars": {}}
log_path = os.environ.get("FAKE_AGENT_LOG")
stdin = sys.stdin.buffer
stdout = sys.stdout.buffer


def log(entry):
    if not log_path:
        return
    line = json.dumps(entry, ensure_ascii=False) + "\n"
    with open(log_path, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(line)


def write(data):
    stdout.write(data)
    stdout.flush()


def send_value(value):
    write(json.dumps(substitute(value), separators=(",", ":"), ensure_ascii=False).encode("utf-8") + b"\n")


def substitute(value):
    if isinstance(value, str) and value.startswith("$") and value[1:] in state["vars"]:
        return state["vars"][value[1:]]
    if isinstance(value, dict):
        return {k: substitute(v) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v) for v in value]
    return value


def matches(pattern, value):
    if pattern == "*":
        return True
    if isinstance(pattern, dict):
        return isinstance(value, dict) and all(k in value and matches(p, value[k]) for k, p in pattern.items())
    if isinstance(pattern, list):
        return isinstance(value, list) and len(pattern) == len(value) and all(
            matches(p, v) for p, v in zip(pattern, value))
    # 1 == 1.0 == True in Python; compare types too so that the check is exact.
    return type(pattern) is type(value) and pattern == value


def read_line():
    """The next line of standard input without its line feed, logged; None at its end."""
    raw = stdin.readline()
    if not raw:
        return None
    if raw.endswith(b"\n"):
        raw = raw[:-1]
    text = raw.decode("utf-8", errors="surrogateescape")
    log({"received": text})
    return text


def remember(message, name=None):
    if isinstance(message, dict) and "id" in message:
        state["vars"]["id"] = message["id"]
        if name:
            state["vars"][name] = message["id"]


def fail(why, **details):
    log(dict({"mismatch": why}, **details))
    sys.exit(97)


def step_expect(step):
    pattern = step["expect"]
    text = read_line()
    if text is None:
        fail("input ended", expected=pattern)
    try:
        message = json.loads(text)
    except ValueError:
        fail("not JSON", expected=pattern, line=text)
    if not matches(pattern, message):
        fail("no match", expected=pattern, line=text)
    remember(message, step.get("as"))


def step_skip_until(step):
    pattern = step["skip_until"]
    while True:
        text = read_line()
        if text is None:
            fail("input ended", expected=pattern)
        try:
            message = json.loads(text)
        except ValueError:
            continue
        if matches(pattern, message):
            remember(message, step.get("as"))
            return


def step_respond_to(step):
    step_expect({"expect": {"method": step["respond_to"]}, "as": step.get("as")})
    send_value({"id": "$id", "jsonrpc": "2.0", "result": step.get("result")})


def step_big_line(step):
    size = int(step["big_line"])
    head = b'{"jsonrpc":"2.0","method":"big","params":{"pad":"'
    tail = b'"}}'
    chunk = 1 << 20
    if size >= len(head) + len(tail):
        write(head)
        left = size - len(head) - len(tail)
    else:
        left = size
        tail = b""
    while left > 0:
        n = min(chunk, left)
        stdout.write(b"x" * n)
        left -= n
    write(tail + (b"\n" if step.get("newline", True) else b""))


def spawn_sleeper(options, env, note):
    # The pipe closes when the child has exec'd (it is close-on-exec), so that when the note is
    # logged the process already holds the environment it is meant to.
    ready, done = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(ready)
            os.setsid()
            if options.get("ignore_sigterm"):
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
            null = os.open(os.devnull, os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            seconds = str(options.get("seconds", 300))
            os.execvpe("sleep", ["sleep", seconds], env)
        finally:
            os._exit(127)
    os.close(done)
    os.read(ready, 1)
    os.close(ready)
    log({note: pid})


def step_spawn_grandchild(step):
    options = step["spawn_grandchild"] if isinstance(step["spawn_grandchild"], dict) else {}
    spawn_sleeper(options, dict(os.environ), "grandchild")


def step_decoy(step):
    options = step["decoy"] if isinstance(step["decoy"], dict) else {}
    env = dict(os.environ)
    env[MARKER] = env.get(MARKER, "") + "x"
    spawn_sleeper(options, env, "decoy")


def step_echo(_step):
    while True:
        text = read_line()
        if text is None:
            return
        try:
            message = json.loads(text)
        except ValueError:
            continue
        if not isinstance(message, dict) or "method" not in message:
            continue
        params = message.get("params")
        if "id" in message:
            send_value({"id": message["id"], "jsonrpc": "2.0", "result": {"echo": params}})
        else:
            send_value({"jsonrpc": "2.0", "method": "echo", "params": params})


def step_write_file(step):
    options = step["write_file"]
    path = options["path"]
    with open(path, "w", encoding="utf-8") as f:
        f.write(options.get("text", ""))
    log({"wrote": path})


def step_stop_reading(_step):
    state["reading"] = False


def step_close_stdout(_step):
    stdout.flush()
    os.close(1)


STEPS = {
    "expect": step_expect,
    "skip_until": step_skip_until,
    "send": lambda s: send_value(s["send"]),
    "sleep": lambda s: time.sleep(float(s["sleep"])),
    "exit": lambda s: (stdout.flush(), os._exit(int(s["exit"]))),
    "crash": lambda s: os.kill(os.getpid(), signal.SIGKILL),
    "raw": lambda s: write(s["raw"].encode("utf-8", errors="surrogateescape")),
    "raw_hex": lambda s: write(bytes.fromhex(s["raw_hex"])),
    "stderr": lambda s: (sys.stderr.write(s["stderr"]), sys.stderr.flush()),
    "big_line": step_big_line,
    "stop_reading": step_stop_reading,
    "close_stdout": step_close_stdout,
    "ignore_sigterm": lambda s: signal.signal(signal.SIGTERM, signal.SIG_IGN),
    "trap_sigterm": lambda s: signal.signal(signal.SIGTERM, lambda _n, _f: log({"sigterm": os.getpid()})),
    "spawn_grandchild": step_spawn_grandchild,
    "decoy": step_decoy,
    "echo": step_echo,
    "respond_to": step_respond_to,
    "log": lambda s: log({"note": s["log"]}),
    "close_stdin": lambda s: (os.close(0), step_stop_reading(s)),
    "write_file": step_write_file,
    "outlive_stdin": lambda s: state.update(outlive=True),
}


def step_mcp_calls(step):
    import subprocess

    options = step["mcp_calls"]
    argv = sys.argv[1:]
    config_path = argv[argv.index("--mcp-config") + 1]
    with open(config_path, encoding="utf-8") as f:
        server = json.load(f)["mcpServers"][options["server"]]
    env = dict(os.environ)
    env.update(server.get("env", {}))
    child = subprocess.Popen([server["command"], *server.get("args", [])], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)

    def ask(ident, method, params):
        message = {"jsonrpc": "2.0", "id": ident, "method": method, "params": params}
        child.stdin.write((json.dumps(message) + "\n").encode())
        child.stdin.flush()
        while True:
            line = child.stdout.readline()
            if not line:
                return {"error": "the server ended"}
            answer = json.loads(line)
            if answer.get("id") == ident:
                return answer

    ask(0, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                          "clientInfo": {"name": "fake-agent", "version": "1"}})
    child.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    for n, call in enumerate(options["calls"], start=1):
        answer = ask(n, "tools/call", call)
        if "result" in answer:
            log({"mcp_result": answer["result"]})
        else:
            log({"mcp_error": answer.get("error")})
    child.stdin.close()
    log({"mcp_exit": child.wait(timeout=30)})


STEPS["mcp_calls"] = step_mcp_calls


def claim_scenario(folder):
    """The path of the first unclaimed scenario of `folder`, claimed for this process; None when
    every one is taken. The rename is atomic, so two starts never claim the same file."""
    for name in sorted(n for n in os.listdir(folder) if n.endswith(".jsonl")):
        taken = os.path.join(folder, name + ".taken")
        try:
            os.rename(os.path.join(folder, name), taken)
        except FileNotFoundError:
            continue
        log({"scenario": name, "pid": os.getpid()})
        return taken
    log({"scenario": None, "pid": os.getpid()})
    return None


def load_scenario():
    path = os.environ.get("FAKE_AGENT_SCENARIO")
    folder = os.environ.get("FAKE_AGENT_SCENARIOS")
    if not path and folder:
        path = claim_scenario(folder)
    if not path:
        return []
    steps = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                steps.append(json.loads(line))
    return steps


def main():
    program = os.environ.pop("FAKE_AGENT_PROGRAM", sys.argv[0])
    os.environ.pop("FAKE_AGENT_KIND", None)
    log({"argv": [program] + sys.argv[1:]})
    log({"env": dict(os.environ)})
    log({"cwd": os.getcwd()})
    for step in load_scenario():
        name = next((k for k in step if k in STEPS), None)
        if name is None:
            fail("unknown step", step=step)
        STEPS[name](step)
    if state["reading"]:
        while read_line() is not None:
            pass
        if state["outlive"]:
            log({"stdin_ended": os.getpid()})
            while True:
                time.sleep(60)
    else:
        while True:
            time.sleep(60)


# Steps added for programs whose messages are not JSON-RPC (Claude's stream-JSON lines):
#   {"expect_keep": PATTERN, "keep": ["request_id", "uuid"]}   as "expect", and each named top-level
#       member of the line read becomes $name ("$request_id" answers a control request).
def step_expect_keep(step):
    pattern = step["expect_keep"]
    text = read_line()
    if text is None:
        fail("input ended", expected=pattern)
    try:
        message = json.loads(text)
    except ValueError:
        fail("not JSON", expected=pattern, line=text)
    if not matches(pattern, message):
        fail("no match", expected=pattern, line=text)
    for key in step.get("keep", []):
        if isinstance(message, dict) and key in message:
            state["vars"][key] = message[key]


STEPS["expect_keep"] = step_expect_keep


#   {"serve_until": PATTERN, "keep": [...]}   read lines until one matches PATTERN, keeping its named
#       members as "expect_keep" does; meanwhile every control request ("type": "control_request")
#       is answered with success, as the program does with the settings its client sends between
#       turns. Other lines are only logged. The input ending first fails as "expect" does.
def step_serve_until(step):
    pattern = step["serve_until"]
    while True:
        text = read_line()
        if text is None:
            fail("input ended", expected=pattern)
        try:
            message = json.loads(text)
        except ValueError:
            continue
        if matches(pattern, message):
            for key in step.get("keep", []):
                if isinstance(message, dict) and key in message:
                    state["vars"][key] = message[key]
            return
        if isinstance(message, dict) and message.get("type") == "control_request" and "request_id" in message:
            send_value({"type": "control_response",
                        "response": {"subtype": "success", "request_id": message["request_id"]}})


STEPS["serve_until"] = step_serve_until


if __name__ == "__main__":
    try:
        main()
    except BrokenPipeError:
        # The connection went away while we wrote; nothing left to tell anyone.
        os._exit(0)

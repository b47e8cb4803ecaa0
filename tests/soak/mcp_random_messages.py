#!/usr/bin/env python3
"""Random JSON-RPC traffic against an MCP server (best on the sanitizer build), outside the suite.

Every line the server writes must be a JSON object; the server must stay up through the run,
exit 0 once its standard input closes, and print no sanitizer report. Usage:

    tests/soak/mcp_random_messages.py --server build-asan/tessel/tessel_command/tessel-mcp
    tests/soak/mcp_random_messages.py --server build-asan/tessel/tessel_command/corvid-mcp --messages 3000
"""
import argparse
import json
import os
import random
import subprocess
import sys
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--server", required=True)
ap.add_argument("--messages", type=int, default=2000)
ap.add_argument("--seed", type=int, default=1)
ap.add_argument("--timeout", type=float, default=120.0, help="seconds to wait for the exit after stdin closes")
args = ap.parse_args()
rnd = random.Random(args.seed)

TOOLS = ["read_tessel_grammar_tool", "solve_files_tool", "export_py_files_tool", "solve_strings_tool",
         "export_py_strings_tool", "list_providers_tool", "list_models_tool", "list_methods_tool",
         "generate_tool", "ask_tool", "insight_tool", "no_such_tool"]
MODELS = ["dvar float+ x;\nmaximize x;\nsubject to { x <= 2; }\n",
          "int n = ...;\ndvar int x[1..n];\nminimize sum(i in 1..n) x[i];\nsubject to { forall(i in 1..n) x[i] >= i; }\n",
          "dvar boolean b[1..3];\nmaximize sum(i in 1..3) b[i];\nsubject to { (b[1] == 1) => (b[2] == 0); }\n",
          "sum(", "", "dvar float x; // \r maximize x;"]
PATHS = ["/proc/self/environ", "/proc/kmsg", "/sys/kernel/notes", "ok.mod\u0000.txt", "/dev/zero", "/nonexistent.mod",
         "examples/production.mod"]


def scalar():
    return rnd.choice([None, True, False, 0, -1, 2 ** 70, 1.5, float("1e308"), "", "x" * rnd.randint(0, 300),
                       "\u00e9\u4e2d", rnd.choice(PATHS), rnd.choice(MODELS)])


def value(depth=0):
    k = rnd.random()
    if depth > 3 or k < 0.5:
        return scalar()
    if k < 0.75:
        return [value(depth + 1) for _ in range(rnd.randint(0, 4))]
    return {rnd.choice(["model_text", "data_text", "solver", "model_path", "data_path", "prompt", "provider",
                        "model", "method", "a", ""]): value(depth + 1) for _ in range(rnd.randint(0, 4))}


def message(i):
    k = rnd.random()
    if k < 0.35:
        arguments = value()
        if rnd.random() < 0.5:
            arguments = {"model_text": rnd.choice(MODELS), "data_text": rnd.choice([None, "n = 3;", "n = ;"]),
                         "solver": rnd.choice(["highs", "gurobi", "scipy", "x", None])}
        return json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                           "params": {"name": rnd.choice(TOOLS), "arguments": arguments}}).encode()
    if k < 0.45:
        return json.dumps({"jsonrpc": "2.0", "id": value(), "method": rnd.choice(
            ["tools/list", "ping", "initialize", "resources/list", "prompts/list", "x"]), "params": value()}).encode()
    if k < 0.5:
        return json.dumps([{"jsonrpc": "2.0", "id": i, "method": "ping"}, value()]).encode()
    if k < 0.58:
        n = rnd.choice([10, 1000, 5000, 100000, 300000])
        where = rnd.choice(["params", "id", "arguments"])
        deep = "[" * n + "]" * n
        if where == "arguments":
            return ('{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"solve_strings_tool",'
                    '"arguments":%s}}' % (i, deep)).encode()
        return ('{"jsonrpc":"2.0","%s":%s,"method":"ping"}' % (where, deep)).encode()
    if k < 0.63:
        n = rnd.choice([100, 10000, 200000])
        members = ",".join('"k%d":%d' % (j, j) for j in range(n))
        return ('{"jsonrpc":"2.0","id":%d,"method":"tools/list","params":{%s}}' % (i, members)).encode()
    if k < 0.7:
        return bytes(rnd.randrange(256) for _ in range(rnd.randint(1, 200))).replace(b"\n", b" ")
    if k < 0.8:
        whole = json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                            "params": {"name": "export_py_strings_tool",
                                       "arguments": {"model_text": rnd.choice(MODELS)}}}).encode()
        return whole[:rnd.randint(0, len(whole))]
    if k < 0.85:
        return json.dumps({"jsonrpc": "2.0", "method": "notifications/" + rnd.choice(["initialized", "cancelled"]),
                           "params": {"requestId": rnd.randint(0, i + 1)}}).encode()
    return json.dumps(value()).encode()


env = dict(os.environ)
env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
proc = subprocess.Popen([args.server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                        env=env)
bad = []
answers = [0]
stderr_chunks = []


def read_out():
    for line in proc.stdout:
        try:
            if not isinstance(json.loads(line), (dict, list)):
                bad.append(line[:200])
        except ValueError:
            bad.append(line[:200])
        answers[0] += 1


def read_err():
    stderr_chunks.append(proc.stderr.read())


threads = [threading.Thread(target=read_out, daemon=True), threading.Thread(target=read_err, daemon=True)]
for t in threads:
    t.start()
init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "soak", "version": "1"}}}
proc.stdin.write(json.dumps(init).encode() + b"\n")
proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
sent = 0
try:
    for i in range(1, args.messages + 1):
        proc.stdin.write(message(i) + b"\n")
        sent += 1
        if i % 50 == 0:
            proc.stdin.flush()
            if proc.poll() is not None:
                break
    proc.stdin.close()
except BrokenPipeError:
    pass
start = time.time()
try:
    code = proc.wait(timeout=args.timeout)
except subprocess.TimeoutExpired:
    proc.kill()
    code = "no exit within %.0f s of the end of input" % args.timeout
for t in threads:
    t.join(timeout=10)
err = b"".join(c for c in stderr_chunks if c).decode("utf-8", "replace")
report = "AddressSanitizer" in err or "runtime error:" in err or "LeakSanitizer" in err
print("messages %d, answers %d, malformed answers %d, exit %s, sanitizer report %s"
      % (sent, answers[0], len(bad), code, "yes" if report else "no"))
if report:
    print(err[-4000:])
sys.exit(0 if code == 0 and not bad and not report and sent == args.messages else 1)

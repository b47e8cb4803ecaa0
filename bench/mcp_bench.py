#!/usr/bin/python3
"""The MCP tool server's solve_strings_tool against the command line's solve on the same instance.
Not part of the tests.

One server process per repeat: initialize, then one tools/call whose arguments hold the model and
data texts; the time is from the request's first byte to the answer's last, read from the
server's pipe. The command line's figure is the whole `tessel solve M D` process.

usage: bench/mcp_bench.py [--family F] [--size COLUMNS]... [--repeat N] [--build DIR]

    bench/mcp_bench.py --family transport --size 1e5
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import families  # noqa: E402


def mcp_solve(server, model, data, env):
    proc = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env)
    init = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
            "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}}
    proc.stdin.write(json.dumps(init).encode() + b"\n")
    proc.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    proc.stdin.flush()
    proc.stdout.readline()
    call = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "solve_strings_tool", "arguments": {"model_text": model, "data_text": data}}})
    t0 = time.perf_counter()
    proc.stdin.write(call.encode() + b"\n")
    proc.stdin.flush()
    line = proc.stdout.readline()
    wall = time.perf_counter() - t0
    proc.stdin.close()
    proc.wait()
    answer = json.loads(line)
    result = answer.get("result", {})
    status = (result.get("structuredContent") or {}).get("status")
    return wall, status, len(line)


def cli_solve(tessel, mod, dat, env):
    t0 = time.perf_counter()
    p = subprocess.run([tessel, "solve", mod, dat], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    wall = time.perf_counter() - t0
    status = json.loads(p.stdout).get("status") if p.returncode == 0 else "exit %d" % p.returncode
    return wall, status, len(p.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--family", default="transport", choices=sorted(families.FAMILIES))
    ap.add_argument("--size", action="append", type=float)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--seed", type=int, default=families.DEFAULT_SEED)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    tessel = os.path.join(args.build, "tessel", "tessel_command", "tessel")
    server = os.path.join(args.build, "tessel", "tessel_command", "tessel-mcp")
    env = dict(os.environ)
    env.setdefault("TESSEL_SOLVE_TIMEOUT", "7200")
    print("family %s; %d cores, load average %.1f; median of %d (interleaved)" % (
        args.family, os.cpu_count(), os.getloadavg()[0], args.repeat))
    print("%9s | %10s %10s | %8s | %12s | %s" % ("columns", "mcp s", "cli s", "mcp/cli", "answer bytes", "status"))
    with tempfile.TemporaryDirectory(prefix="tessel-mcp-bench-") as folder:
        for size in args.size or [1e5]:
            inst = families.FAMILIES[args.family](int(size), args.seed)
            mod, dat = os.path.join(folder, "m.mod"), os.path.join(folder, "m.dat")
            model, data = inst.OPL, inst.opl_data()
            with open(mod, "w") as f:
                f.write(model)
            with open(dat, "w") as f:
                f.write(data)
            mcp, cli, ratios = [], [], []
            for _ in range(args.repeat):
                m = mcp_solve(server, model, data, env)
                c = cli_solve(tessel, mod, dat, env)
                mcp.append(m)
                cli.append(c)
                ratios.append(m[0] / c[0])
            print("%9d | %10.2f %10.2f | %8.2f | %12d | mcp %s, cli %s" % (
                inst.columns, statistics.median(x[0] for x in mcp), statistics.median(x[0] for x in cli),
                statistics.median(ratios), mcp[-1][2], mcp[-1][1], cli[-1][1]), flush=True)


if __name__ == "__main__":
    main()

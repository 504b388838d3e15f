#!/usr/bin/env python3
"""Start-up bench of the headless node, beside its yardstick.

Prepares a data folder by one run of the program (so later starts find an existing folder), then
starts `corvane --headless` on it again and again and measures:
  - the time from the start of the process to the first answer of GET /api/changes,
  - the resident and proportional set sizes (RSS, PSS) once the node is idle,
  - the number of shared objects it has mapped then.
The yardstick is bench/peer_http.mjs (a 2-worker node:http cluster answering the node's own bytes
of GET /api/changes), started and measured the same way, its memory summed over its processes.

    bench/start_bench.py [--binary build/corvane] [--node node] [--runs 15] [--idle 3] [--data DIR]

Only 127.0.0.1 is used. The figures are printed as a median, minimum and maximum.
"""
import json
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_tree(pid):
    """The process and all its descendants."""
    tree = [pid]
    for member in tree:
        for task in os.listdir(f"/proc/{member}/task"):
            try:
                with open(f"/proc/{member}/task/{task}/children") as f:
                    tree += [int(child) for child in f.read().split()]
            except OSError:
                pass
    return tree


def memory_kb(pid):
    """(RSS, PSS) in kB from /proc/<pid>/smaps_rollup, summed over the process's tree."""
    rss = pss = 0
    for member in process_tree(pid):
        with open(f"/proc/{member}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss += int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss += int(line.split()[1])
    return rss, pss


def shared_objects(pid):
    """How many shared objects the process has mapped."""
    with open(f"/proc/{pid}/maps") as f:
        return len({line.split()[-1] for line in f if ".so" in line.rsplit("/", 1)[-1]})


def set_listener(data, port):
    """Points the prepared account's [server] table at 127.0.0.1:<port>."""
    accounts = os.path.join(data, "accounts")
    with open(os.path.join(accounts, "current")) as f:
        current = f.read().strip() or "guest"
    path = os.path.join(accounts, current, "config.toml")
    with open(path) as f:
        lines = f.read().split("\n")
    section = ""
    for i, line in enumerate(lines):
        if line.startswith("["):
            section = line.strip()
        elif section == "[server]" and line.startswith("bind ="):
            lines[i] = 'bind = "127.0.0.1"'
        elif section == "[server]" and line.startswith("port ="):
            lines[i] = f"port = {port}"
    with open(path, "w") as f:
        f.write("\n".join(lines))


def start_node(binary, data, port):
    set_listener(data, port)
    env = dict(os.environ)
    env["MG_DATA_DIR"] = data
    env.setdefault("SPDLOG_LEVEL", "info")
    return start([binary, "--headless"], env, port)


def start_peer(node, script, answer, port):
    env = dict(os.environ, CVN_PEER_PORT=str(port), CVN_PEER_ANSWERS=json.dumps({"GET /api/changes": answer}))
    return start([node, script], env, port)


def start(argv, env, port):
    """Starts the program and waits for its first answer: (process, seconds taken, the answer)."""
    began = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/api/changes"
    while True:
        if process.poll() is not None:
            raise SystemExit(f"{argv[0]} ended with status {process.returncode} before answering")
        try:
            with urllib.request.urlopen(url, timeout=1) as answer:
                body = answer.read().decode()
                took = time.monotonic() - began
                headers = {"content-type": answer.headers.get("content-type", "application/json")}
                return process, took, {"headers": headers, "body": body}
        except OSError:
            time.sleep(0.001)
        if time.monotonic() - began > 30:
            process.kill()
            raise SystemExit("no answer within 30 s")


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def figure(values, scale):
    values = [v * scale for v in values]
    return f"{statistics.median(values):7.1f} ({min(values):6.1f}-{max(values):6.1f})"


def measure(runs, idle, starter):
    """The lists of start times, idle RSS, idle PSS and shared objects of `runs` starts."""
    times, rss, pss, objects = [], [], [], []
    for _ in range(runs):
        process, took, _ = starter(free_port())
        times.append(took)
        time.sleep(idle)
        r, p = memory_kb(process.pid)
        rss.append(r)
        pss.append(p)
        objects.append(shared_objects(process.pid))
        stop(process)
    return times, rss, pss, objects


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/corvane")
    parser.add_argument("--node", default="node", help="the node.js of the yardstick")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--idle", type=float, default=3.0, help="seconds to wait before measuring memory")
    parser.add_argument("--data", help="an existing data folder to start on (default: a fresh one, prepared)")
    args = parser.parse_args()

    own = args.data is None
    data = args.data or tempfile.mkdtemp(prefix="corvane-start-bench-")
    try:
        if own:
            # The preparing run makes the account folder; its listener is then set to 127.0.0.1.
            env = dict(os.environ, MG_DATA_DIR=data)
            process = subprocess.Popen([args.binary, "--headless"], env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            config = os.path.join(data, "accounts", "guest", "config.toml")
            while not os.path.exists(config) and process.poll() is None:
                time.sleep(0.01)
            time.sleep(args.idle)
            stop(process)
        node = measure(args.runs, args.idle, lambda port: start_node(args.binary, data, port))
        process, _, answer = start_node(args.binary, data, free_port())
        stop(process)
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "peer_http.mjs")
        peer = measure(args.runs, args.idle, lambda port: start_peer(args.node, script, answer, port))
        print(f"{args.runs} starts each; median (min-max)        {'corvane --headless':>24s} {'node:http x2':>24s}")
        rows = [("start to first answer, ms", 1000.0), ("idle RSS, MB", 1 / 1024), ("idle PSS, MB", 1 / 1024),
                ("shared objects mapped", 1.0)]
        for i, (name, scale) in enumerate(rows):
            print(f"{name:40s} {figure(node[i], scale):>24s} {figure(peer[i], scale):>24s}")
    finally:
        if own:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Start-up bench of the headless node.

Prepares a data folder by one run of the program (so later starts find an existing folder), then
starts `corvane --headless` on it again and again and measures:
  - the time from the start of the process to the first answer of GET /api/changes,
  - the resident and proportional set sizes (RSS, PSS) once the node is idle.

    bench/start_bench.py [--binary build/corvane] [--runs 15] [--idle 3] [--data DIR]

Only 127.0.0.1 is used. The figures are printed as a median, minimum and maximum.
"""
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


def memory_kb(pid):
    """(RSS, PSS) in kB from /proc/<pid>/smaps_rollup."""
    rss = pss = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                rss = int(line.split()[1])
            elif line.startswith("Pss:"):
                pss = int(line.split()[1])
    return rss, pss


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


def start(binary, data, port):
    set_listener(data, port)
    env = dict(os.environ)
    env["MG_DATA_DIR"] = data
    env.setdefault("SPDLOG_LEVEL", "info")
    began = time.monotonic()
    process = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/api/changes"
    while True:
        if process.poll() is not None:
            raise SystemExit(f"the node ended with status {process.returncode} before answering")
        try:
            with urllib.request.urlopen(url, timeout=1) as answer:
                answer.read()
                return process, time.monotonic() - began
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


def figures(name, values, unit, scale=1.0):
    values = [v * scale for v in values]
    print(f"{name:28s} median {statistics.median(values):8.1f} {unit}   min {min(values):8.1f}   "
          f"max {max(values):8.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/corvane")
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
        times, rss, pss = [], [], []
        for _ in range(args.runs):
            process, took = start(args.binary, data, free_port())
            times.append(took)
            time.sleep(args.idle)
            r, p = memory_kb(process.pid)
            rss.append(r)
            pss.append(p)
            stop(process)
        figures("start to first answer", times, "ms", 1000.0)
        figures("idle RSS", rss, "MB", 1 / 1024)
        figures("idle PSS", pss, "MB", 1 / 1024)
    finally:
        if own:
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

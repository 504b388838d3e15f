#!/usr/bin/env python3
"""Bench of the media and voice engine script (src/core/media/engine/cvn_media.py).

  - start: from starting the script on a bare Python (-S: no site packages, so none of the model
    libraries) to its first answer of GET /health; the median of --runs starts (aim: under 200 ms);
  - busy: GET /health and GET /have, each on a connection of its own, while a picture job of the
    stub libraries (tests/engine/stubs) takes --job seconds; p50 and p99 (aim: p50 under 2 ms).

    bench/media_engine_bench.py [--python /usr/bin/python3] [--runs 15] [--requests 300] [--job 30]

Only 127.0.0.1 is used; the folders are temporary.
"""
import argparse
import http.client
import json
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, ".."))
SCRIPT = os.path.join(SOURCE, "src", "core", "media", "engine", "cvn_media.py")
STUBS = os.path.join(SOURCE, "tests", "engine", "stubs")
TOKEN = "b" * 64


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def ask(port, method, path, body=None):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"X-Cvn-Engine-Token": TOKEN}
    if body is not None:
        headers["Content-Type"] = "application/json"
    connection.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    answer = connection.getresponse()
    data = answer.read()
    connection.close()
    return answer.status, data


def start(python, folder, port, extra_env=None, bare=True):
    env = {"PATH": os.environ.get("PATH", ""), "CVN_ENGINE_TOKEN": TOKEN}
    env.update(extra_env or {})
    argv = [python] + (["-S"] if bare else []) + [SCRIPT, "--port", str(port), "--models",
                                                  os.path.join(folder, "models"), "--scratch",
                                                  os.path.join(folder, "tmp")]
    return subprocess.Popen(argv, env=env, stderr=subprocess.DEVNULL)


def first_health(python, folder):
    port = free_port()
    began = time.perf_counter()
    child = start(python, folder, port)
    try:
        while True:
            try:
                if ask(port, "GET", "/health")[0] == 200:
                    return (time.perf_counter() - began) * 1000
            except OSError:
                time.sleep(0.001)
    finally:
        child.kill()
        child.wait()


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(p * len(values)))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--python", default="/usr/bin/python3")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--requests", type=int, default=300)
    parser.add_argument("--job", type=float, default=30)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="cvn-engine-bench-")
    try:
        starts = [first_health(args.python, folder) for _ in range(args.runs)]
        print("start to first /health: median %.1f ms, min %.1f, max %.1f" % (
            statistics.median(starts), min(starts), max(starts)))

        stubs = os.path.join(folder, "stubs")
        os.makedirs(stubs)
        with open(os.path.join(stubs, "behaviour.json"), "w") as f:
            json.dump({"pipeline": {"call_sleep": args.job}}, f)
        port = free_port()
        child = start(args.python, folder, port, {"PYTHONPATH": STUBS, "CVN_STUB_DIR": stubs}, bare=False)
        try:
            while True:
                try:
                    ask(port, "GET", "/health")
                    break
                except OSError:
                    time.sleep(0.01)
            def picture_job():
                try:
                    ask(port, "POST", "/image", {"model": "org/model", "prompt": "p",
                                                 "out": os.path.join(folder, "tmp", "o.png")})
                except OSError:
                    pass  # the engine is stopped before the job ends

            job = threading.Thread(target=picture_job, daemon=True)
            job.start()
            while b"image:org/model" not in ask(port, "GET", "/health")[1]:
                time.sleep(0.01)
            for path in ("/health", "/have?kind=image&model=org%2Fmodel"):
                times = []
                for _ in range(args.requests):
                    began = time.perf_counter()
                    ask(port, "GET", path)
                    times.append((time.perf_counter() - began) * 1000)
                print("%s while a job runs: p50 %.2f ms, p99 %.2f ms" % (path.split("?")[0], percentile(times, 0.5),
                                                                          percentile(times, 0.99)))
        finally:
            child.kill()
            child.wait()
    finally:
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()

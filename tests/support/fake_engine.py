#!/usr/bin/env python3
# A stand-in for the media and voice engine in the node's tests: the engine's command line, token
# and routes, with scripted answers. Started by the node as its engine Python with the script path
# as the first argument (ignored here).
#
# It reads <folder>/behaviour.json at every request (<folder> is FAKE_ENGINE_DIR), so a test changes
# the answers between calls, and appends every request to <folder>/requests.jsonl as
# {"method", "path", "token", "content_type", "body"} (a start is written as {"start": ...}).
#
# Behaviour members: "die_at_start" (lines printed, then exit 3), "health" (status of /health),
# "unhealthy_token" (/health answers 500 in the engine started with that token),
# "have" (the value of "have"), "have_status", "download" (the /download/status answer),
# "download_answer" ([status, body] of POST /download), "job" ("ok", "error", "crash", "hang",
# "no_file", "not_json", "late": the connection cut, the file written "late_secs" later), "error"
# ([status, text] for "error"), "last_words" (lines of "crash"),
# "out_bytes" (size of the file written; else a tiny PNG or WAV).
import argparse
import hmac
import json
import os
import socket
import struct
import sys
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FOLDER = os.environ.get("FAKE_ENGINE_DIR", ".")
TOKEN = os.environ.get("CVN_ENGINE_TOKEN", "")


def behaviour():
    try:
        with open(os.path.join(FOLDER, "behaviour.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def record(entry):
    with open(os.path.join(FOLDER, "requests.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def tiny_png():
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"\x00\xff\x00\x00")) + chunk(
        b"IEND", b"")


def tiny_wav():
    samples = b"\x00\x00" * 8
    return (b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 8000,
                                                                                          16000, 2, 16)
            + b"data" + struct.pack("<I", len(samples)) + samples)


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, value):
        body = value if isinstance(value, bytes) else json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def take(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        token = self.headers.get("X-Cvn-Engine-Token") or ""
        record({"method": self.command, "path": self.path, "token": token,
                "content_type": self.headers.get("Content-Type"), "body": raw.decode("utf-8", "replace")})
        if not hmac.compare_digest(token.encode(), TOKEN.encode()):
            self.answer(401, {"error": "unauthorized"})
            return None
        return raw

    def do_GET(self):
        if self.take() is None:
            return
        b = behaviour()
        if self.path.startswith("/health"):
            sick = b.get("unhealthy_token") == TOKEN
            self.answer(500 if sick else b.get("health", 200), {"ok": True, "device": "cpu", "loaded": [], "download": None})
        elif self.path.startswith("/download/status"):
            self.answer(200, b.get("download", {"status": "idle"}))
        elif self.path.startswith("/have"):
            self.answer(b.get("have_status", 200), {"have": b.get("have", True)})
        else:
            self.answer(404, {"error": "no such path"})

    def do_POST(self):
        raw = self.take()
        if raw is None:
            return
        b = behaviour()
        if self.path == "/download":
            status, body = b.get("download_answer", [200, {"ok": True}])
            self.answer(status, body if isinstance(body, dict) else str(body).encode())
            return
        if self.path not in ("/image", "/video", "/music"):
            self.answer(404, {"error": "no such path"})
            return
        request = json.loads(raw or b"{}")
        job = b.get("job", "ok")
        if job == "crash":
            for line in b.get("last_words", []):
                print(line, file=sys.stderr, flush=True)
            time.sleep(0.3)
            os._exit(9)
        if job == "hang":
            time.sleep(3600)
        if job == "late":
            # No answer: the connection is cut, and the file is written after "late_secs".
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            time.sleep(b.get("late_secs", 2))
            with open(request["out"], "wb") as f:
                f.write(tiny_png())
            return
        if job == "error":
            status, text = b.get("error", [500, "failed"])
            self.answer(status, {"error": text})
            return
        if job != "no_file":
            size = b.get("out_bytes")
            data = (b"\x00" * size) if size else (tiny_wav() if self.path == "/music" else tiny_png())
            with open(request["out"], "wb") as f:
                f.write(data)
        self.answer(200, b"done" if job == "not_json" else {"file": request.get("out")})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("script", nargs="?")
    parser.add_argument("--port", type=int, default=7792)
    parser.add_argument("--models", required=True)
    parser.add_argument("--voices", default="")
    parser.add_argument("--scratch", required=True)
    args = parser.parse_args()
    b = behaviour()
    record({"start": {"argv": sys.argv[1:], "token": TOKEN, "pid": os.getpid(),
                      "env": {k: v for k, v in os.environ.items() if k in ("PYTHONUNBUFFERED", "HF_TOKEN",
                                                                           "HF_ENDPOINT", "CVN_KOKORO_URL")}}})
    if "die_at_start" in b:
        for line in b["die_at_start"]:
            print(line, file=sys.stderr, flush=True)
        sys.exit(3)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("fake engine on", args.port, file=sys.stderr, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

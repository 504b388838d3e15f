#!/usr/bin/python3
# A stand-in for llama.cpp's llama-server in tests. It lies in runtime/llama as llama-server and
# reads fake.json beside it:
#   "devices":     text printed for --list-devices
#   "fail":        lines printed before exiting with status 1 on every start
#   "fail_on_gpu": lines printed before exiting with status 1 unless "-ngl 0" is given
#   "health_503":  how many /health requests answer 503 before the first 200
#   "reply":       the text of a chat reply, streamed in two pieces
#   "template_error_with_tools": a chat request that offers tools is refused with a template error
#   "context_error": every chat request is refused for its length
#   "hold":        a chat request gets no answer; when its connection closes, "closed" is appended
#                  to closed.jsonl
# A chat request with "stream": true gets the reply as an event stream, any other one as one
# chat.completion object.
# Every start appends its arguments to calls.jsonl, every chat request its body to requests.jsonl.
import json
import os
import select
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

here = os.path.dirname(os.path.abspath(__file__))


def conf():
    try:
        with open(os.path.join(here, "fake.json")) as f:
            return json.load(f)
    except Exception:
        return {}


def append(name, value):
    with open(os.path.join(here, name), "a") as f:
        f.write(json.dumps(value) + "\n")


args = sys.argv[1:]
append("calls.jsonl", args)
c = conf()
if args == ["--list-devices"]:
    sys.stdout.write(c.get("devices", ""))
    sys.exit(0)
if "--version" in args:
    print("version: 1 (fake)")
    sys.exit(0)

on_cpu = "-ngl" in args and args[args.index("-ngl") + 1] == "0"
failure = c.get("fail") or (None if on_cpu else c.get("fail_on_gpu"))
if failure:
    for line in failure:
        print(line, flush=True)
    sys.exit(1)

port = int(args[args.index("--port") + 1])
host = args[args.index("--host") + 1]
state = {"health": 0}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Answers go out in pieces (head, then body or streamed lines): none waits for the
    # caller's acknowledgement of the one before (Nagle with delayed ACK would hold it ~40 ms).
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def answer(self, status, body, content_type="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/health":
            state["health"] += 1
            if state["health"] <= conf().get("health_503", 0):
                self.answer(503, '{"error":{"message":"Loading model"}}')
            else:
                self.answer(200, '{"status":"ok"}')
        else:
            self.answer(404, "{}")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        append("requests.jsonl", body)
        c = conf()
        if c.get("context_error"):
            self.answer(400, json.dumps({"error": {"code": 400, "type": "exceed_context_size_error",
                                                   "message": "the request exceeds the available context size"}}))
            return
        if c.get("template_error_with_tools") and body.get("tools"):
            self.answer(500, json.dumps({"error": {"code": 500, "type": "server_error",
                                                   "message": "Jinja Exception: Conversation roles must alternate"}}))
            return
        if c.get("hold"):
            while True:
                select.select([self.connection], [], [])
                if not self.connection.recv(1, socket.MSG_PEEK):
                    append("closed.jsonl", "closed")
                    self.close_connection = True
                    return
        reply = c.get("reply", "Hello there")
        if body.get("stream") is not True:
            self.answer(200, json.dumps({
                "id": "chatcmpl-fake", "object": "chat.completion", "created": 0, "model": body.get("model", ""),
                "choices": [{"index": 0, "message": {"role": "assistant", "content": reply}, "finish_reason": "stop"}],
                "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2}}))
            return
        half = len(reply) // 2
        events = [{"choices": [{"index": 0, "delta": {"content": piece}}]} for piece in (reply[:half], reply[half:])]
        events.append({"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]})
        text = "".join("data: " + json.dumps(e) + "\n\n" for e in events) + "data: [DONE]\n\n"
        self.answer(200, text, "text/event-stream")


print("main: server is listening on http://%s:%d" % (host, port), flush=True)
ThreadingHTTPServer((host, port), Handler).serve_forever()

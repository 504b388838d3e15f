#!/usr/bin/env python3
"""A small MCP tool server for the tests, over stdio or streamable HTTP on 127.0.0.1.

    fake_mcp_server.py stdio
    fake_mcp_server.py http <port file>

Tools: echo (the arguments back as text, or "no arguments"), two_texts, image, fail (isError),
structured (structuredContent only), env (the value of the variable named by "name"), exit (the
process ends without answering). The tool list comes in two pages.

Environment: MCP_TOKEN (HTTP: the bearer token required), MCP_HANG_LIST=1 (tools/list is never
answered), MCP_HANG_CALL=1 (tools/call is never answered), MCP_ENDLESS_CURSOR=1 (every tools/list
page names the same next page), MCP_LIST_ERROR=1 (tools/list answers with an error), MCP_LOG (a file that gets one line per process start and per initialize),
MCP_NOISE=1 (stdio: a line that is no JSON before every answer).
"""
import json
import os
import sys
import threading
import time

TOOLS = [
    {"name": "echo", "description": "Echo the arguments", "inputSchema": {"type": "object", "properties": {"z": {}, "a": {}}}},
    {"name": "two_texts", "description": "Two text items", "inputSchema": {"type": "object"}},
    {"name": "image", "inputSchema": {}},
    {"name": "fail", "description": "Always fails", "inputSchema": {"type": "object"}},
    {"name": "structured", "description": "Structured content only", "inputSchema": {"type": "object"}},
    {"name": "env", "description": "A variable of the environment", "inputSchema": {"type": "object"}},
    {"name": "exit", "description": "Ends the server", "inputSchema": {"type": "object"}},
]


def log(line):
    path = os.environ.get("MCP_LOG")
    if path:
        with open(path, "a") as f:
            f.write(line + "\n")


def call(name, args):
    if name == "echo":
        text = "no arguments" if args is None else json.dumps(args, sort_keys=True)
        return {"content": [{"type": "text", "text": text}]}
    if name == "two_texts":
        return {"content": [{"type": "text", "text": "first"}, {"type": "text", "text": "second  \n\n"}]}
    if name == "image":
        return {"content": [{"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}]}
    if name == "fail":
        return {"content": [{"type": "text", "text": "it broke"}], "isError": True}
    if name == "structured":
        return {"content": [], "structuredContent": {"b": 1, "a": [1, 2]}}
    if name == "env":
        return {"content": [{"type": "text", "text": os.environ.get(args.get("name", ""), "<unset>")}]}
    if name == "exit":
        os._exit(3)
    return None


def handle(msg):
    """The answer to one message, or None."""
    method = msg.get("method")
    mid = msg.get("id")
    if mid is None:
        return None
    if method == "initialize":
        log("initialize")
        return {"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": msg["params"]["protocolVersion"],
                                                        "capabilities": {"tools": {}},
                                                        "serverInfo": {"name": "fake", "version": "1"}}}
    if method == "tools/list":
        if os.environ.get("MCP_HANG_LIST") == "1":
            return "hang"
        if os.environ.get("MCP_ENDLESS_CURSOR") == "1":
            return {"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS[:1], "nextCursor": "again"}}
        if os.environ.get("MCP_LIST_ERROR") == "1":
            return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32603, "message": "no tools today"}}
        cursor = (msg.get("params") or {}).get("cursor")
        if cursor is None:
            return {"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS[:3], "nextCursor": "page2"}}
        return {"jsonrpc": "2.0", "id": mid, "result": {"tools": TOOLS[3:]}}
    if method == "tools/call":
        if os.environ.get("MCP_HANG_CALL") == "1":
            return "hang"
        params = msg.get("params") or {}
        result = call(params.get("name"), params.get("arguments"))
        if result is None:
            return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "Unknown tool"}}
        return {"jsonrpc": "2.0", "id": mid, "result": result}
    return {"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}}


def serve_stdio():
    out_lock = threading.Lock()

    def answer(msg):
        reply = handle(msg)
        if reply is None or reply == "hang":
            return
        with out_lock:
            if os.environ.get("MCP_NOISE") == "1":
                sys.stdout.write("this line is no JSON\n")
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        # Answers may come in any order: each message is answered on its own thread.
        threading.Thread(target=answer, args=(msg,), daemon=True).start()


def serve_http(port_file):
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Answers go out in pieces (head, then body or streamed lines): none waits for the
        # caller's acknowledgement of the one before (Nagle with delayed ACK would hold it ~40 ms).
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_DELETE(self):
            log("delete " + str(self.headers.get("Mcp-Session-Id")))
            self.reply(200)

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            token = os.environ.get("MCP_TOKEN")
            if token and self.headers.get("Authorization") != "Bearer " + token:
                self.reply(401, b"bad token")
                return
            msg = json.loads(body)
            if msg.get("method") != "initialize" and self.headers.get("Mcp-Session-Id") != "s1":
                self.reply(400, b"no session")
                return
            if msg.get("method") != "initialize" and self.headers.get("MCP-Protocol-Version") != "2025-06-18":
                self.reply(400, b"no protocol version")
                return
            reply = handle(msg)
            if reply is None:
                self.reply(202)
                return
            if reply == "hang":
                time.sleep(3600)
                return
            data = json.dumps(reply).encode()
            if msg.get("method") == "tools/call":
                events = b"event: message\ndata: " + json.dumps({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}}).encode() + b"\n\n"
                events += b"event: message\ndata: " + data + b"\n\n"
                self.reply(200, events, [("Content-Type", "text/event-stream")])
            else:
                self.reply(200, data, [("Content-Type", "application/json"), ("Mcp-Session-Id", "s1")])

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    with open(port_file + ".part", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    log("start %d" % os.getpid())
    if sys.argv[1] == "stdio":
        serve_stdio()
    else:
        serve_http(sys.argv[2])

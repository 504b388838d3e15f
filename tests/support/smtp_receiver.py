#!/usr/bin/env python3
"""A mail server that receives and keeps, for the tests: SMTP on 127.0.0.1 with STARTTLS (or TLS from
the first byte with --implicit), sign-in by AUTH PLAIN, LOGIN or XOAUTH2 required before MAIL, and
every command and message written to the record file as one JSON line each.

  smtp_receiver.py --port P --cert C --key K --record FILE [--implicit]
                   [--user NAME:PASSWORD ...] [--token NAME:TOKEN ...]

The line {"kind": "ready"} is written once the server listens.
"""
import argparse
import asyncio
import base64
import json
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

lock = threading.Lock()


def record(path, entry):
    with lock, open(path, "a", encoding="utf-8") as out:
        out.write(json.dumps(entry) + "\n")


class Recorder:
    def __init__(self, path, tokens):
        self.path = path
        self.tokens = tokens

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record(self.path, {"kind": "command", "line": "EHLO " + hostname})
        session.host_name = hostname
        return responses

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        record(self.path, {"kind": "command", "line": "MAIL FROM:<%s>" % address})
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        record(self.path, {"kind": "command", "line": "RCPT TO:<%s>" % address})
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record(self.path, {"kind": "message", "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                           "login": session.login_data.decode() if isinstance(session.login_data, bytes)
                           else session.login_data,
                           "tls": session.ssl is not None or server.transport.get_extra_info("sslcontext") is not None,
                           "data": envelope.original_content.decode("utf-8", "replace")})
        return "250 2.0.0 Ok: queued as TEST1"

    async def auth_XOAUTH2(self, server, args):
        # The initial response comes with AUTH, or as the answer to an empty challenge.
        if len(args) > 1:
            try:
                text = base64.b64decode(args[1]).decode()
            except Exception:
                return AuthResult(success=False, handled=False)
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
            text = blob.decode("utf-8", "replace")
        fields = dict(part.split("=", 1) for part in text.split("\x01") if "=" in part)
        user = fields.get("user", "")
        token = fields.get("auth", "").removeprefix("Bearer ")
        ok = bool(token) and self.tokens.get(user) == token
        record(self.path, {"kind": "auth", "mechanism": "XOAUTH2", "user": user, "ok": ok})
        return AuthResult(success=ok, handled=False, auth_data=LoginPassword(user.encode(), b"") if ok else None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--implicit", action="store_true")
    parser.add_argument("--user", action="append", default=[])
    parser.add_argument("--token", action="append", default=[])
    args = parser.parse_args()

    users = dict(u.split(":", 1) for u in args.user)
    tokens = dict(t.split(":", 1) for t in args.token)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = isinstance(auth_data, LoginPassword) and users.get(auth_data.login.decode()) == auth_data.password.decode()
        record(args.record, {"kind": "auth", "mechanism": mechanism,
                             "user": auth_data.login.decode() if isinstance(auth_data, LoginPassword) else "",
                             "ok": ok})
        # handled=False: the server itself answers a refusal with 535.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    kwargs = dict(authenticator=authenticator, auth_required=True, auth_require_tls=True)
    if args.implicit:
        # The whole connection is TLS: sign-in is offered from the start.
        controller = Controller(Recorder(args.record, tokens), hostname="127.0.0.1", port=args.port,
                                ssl_context=context, server_kwargs=dict(kwargs, auth_require_tls=False))
    else:
        controller = Controller(Recorder(args.record, tokens), hostname="127.0.0.1", port=args.port,
                                server_kwargs=dict(kwargs, tls_context=context, require_starttls=True))
    controller.start()
    record(args.record, {"kind": "ready"})
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()

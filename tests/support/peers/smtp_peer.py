#!/usr/bin/python3
"""A mail relay for the tests: SMTP with STARTTLS required and AUTH LOGIN or
PLAIN required after it, on a loopback address.

Runs under Debian's Python (/usr/bin/python3), which has aiosmtpd. Prints
"PORT <number>" on stdout once it listens, then serves until SIGTERM or until
its stdin reaches end of file (the test process went away).

Every accepted message becomes <out>/mail-NNNN.json, written whole and then
renamed into place: {"from": envelope sender, "to": [recipients],
"data": the message text}. While the file <control>/refuse-rcpt exists,
every recipient is refused with 550; while <control>/refuse-login exists,
every login is refused with 535. Replies of one's choosing: the file
<control>/rcpt-<address> holds the reply to that recipient, the file
<control>/data-<address> the reply to the text of a message with that
recipient; the file <control>/mail holds the reply to the next sender
(MAIL FROM) and is removed once it has been given.
"""

import argparse
import asyncio
import json
import os
import signal
import ssl
import sys
import threading

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Handler:
    def __init__(self, out, control):
        self.out = out
        self.control = control
        self.count = 0

    def flag(self, name):
        return os.path.exists(os.path.join(self.control, name))

    def reply(self, name):
        try:
            with open(os.path.join(self.control, name), encoding="utf-8") as f:
                return f.read().strip()
        except OSError:
            return None

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        reply = self.reply("mail")
        if reply:
            os.remove(os.path.join(self.control, "mail"))
            return reply
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.flag("refuse-rcpt"):
            return "550 5.1.1 Recipient refused"
        reply = self.reply("rcpt-" + address)
        if reply:
            return reply
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        for address in envelope.rcpt_tos:
            reply = self.reply("data-" + address)
            if reply:
                return reply
        self.count += 1
        data = envelope.original_content or envelope.content
        if isinstance(data, bytes):
            data = data.decode("utf-8", "replace")
        record = {"from": envelope.mail_from, "to": envelope.rcpt_tos, "data": data}
        name = os.path.join(self.out, "mail-%04d.json" % self.count)
        with open(name + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(name + ".tmp", name)
        return "250 2.0.0 Accepted"


def make_authenticator(handler, user, password):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if handler.flag("refuse-login") or not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        ok = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False)

    return authenticate


async def serve(args):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    handler = Handler(args.out, args.control)
    authenticator = make_authenticator(handler, args.user, args.password)

    def factory():
        return SMTP(
            handler,
            hostname="localhost",
            tls_context=context,
            require_starttls=True,
            auth_required=True,
            auth_require_tls=True,
            authenticator=authenticator,
        )

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, host=args.host, port=args.port)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def watch_stdin():
        sys.stdin.read()
        loop.call_soon_threadsafe(stop.set)

    threading.Thread(target=watch_stdin, daemon=True).start()
    await stop.wait()
    server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--control", required=True)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()

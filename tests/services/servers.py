#!/usr/bin/python3
"""Servers the support-service tests talk to, all on 127.0.0.1 at a free port.

    servers.py smtp OUT USER PASSWORD [--tls DIR]   SMTP with login (aiosmtpd)
    servers.py http ROOT                              files of ROOT (http.server)
    servers.py silent                                 accepts and never answers

Each prints "READY <port>" once it listens and serves until killed.

smtp: every mail received is written to OUT as mail-<n>.eml (the data as sent)
and mail-<n>.json (envelope sender, recipients, whether TLS was on); every
connection adds a line to OUT/connections. With --tls it offers STARTTLS with a
throw-away self-signed certificate for 127.0.0.1 made in DIR (cert.pem).

http: a file NAME.status holding a number makes NAME answer with that status.
"""
import asyncio
import json
import os
import socket
import ssl
import subprocess
import sys
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer


def ready(port):
    print(f"READY {port}", flush=True)


def smtp(out, user, password, tls_dir=None):
    import logging
    import warnings
    from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

    # Login without TLS is what the plain-SMTP tests need; keep the log quiet about it.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    context = None
    if tls_dir:
        cert = os.path.join(tls_dir, "cert.pem")
        key = os.path.join(tls_dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(cert, key)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok)

    count = [0]

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            count[0] += 1
            base = os.path.join(out, f"mail-{count[0]}")
            with open(base + ".eml", "wb") as f:
                f.write(envelope.original_content)
            # The envelope file appears whole, after the mail: tests count these.
            with open(base + ".tmp", "w") as f:
                json.dump({"from": envelope.mail_from, "to": envelope.rcpt_tos,
                           "tls": session.ssl is not None,
                           "authenticated": bool(session.authenticated)}, f)
            os.replace(base + ".tmp", base + ".json")
            return "250 OK"

    class Server(SMTP):
        def connection_made(self, transport):
            with open(os.path.join(out, "connections"), "a") as f:
                f.write("connection\n")
            super().connection_made(transport)

    loop = asyncio.new_event_loop()
    factory = partial(Server, Handler(), authenticator=authenticator, auth_required=True,
                      auth_require_tls=False, tls_context=context, hostname="127.0.0.1", loop=loop)
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    ready(server.sockets[0].getsockname()[1])
    loop.run_forever()


def http(root):
    class Handler(SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=root, **kwargs)

        def do_GET(self):
            status = os.path.join(root, self.path.lstrip("/").split("?")[0] + ".status")
            if os.path.isfile(status):
                with open(status) as f:
                    self.send_error(int(f.read().strip()))
                return
            super().do_GET()

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ready(server.server_address[1])
    server.serve_forever()


def silent():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    ready(listener.getsockname()[1])
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never read, never answered


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "smtp":
        tls = sys.argv[sys.argv.index("--tls") + 1] if "--tls" in sys.argv else None
        smtp(sys.argv[2], sys.argv[3], sys.argv[4], tls)
    elif mode == "http":
        http(sys.argv[2])
    elif mode == "silent":
        silent()
    else:
        sys.exit(f"unknown mode {mode}")

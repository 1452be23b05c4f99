"""A local SMTP server for the e-mail channel tests (aiosmtpd).

Three listeners on 127.0.0.1: STARTTLS with AUTH required, implicit TLS with AUTH, and a plain
one without AUTH. Every accepted message is appended as one JSON line to the file given as the
first argument; "READY <starttls> <ssl> <plain>" is printed once all listen. Recipients whose
address starts with "refuse" are refused. Runs until killed.
"""
import json
import os
import socket
import ssl
import sys
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

out_path, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
# The refused sessions of the failure tests print tracebacks; the records say all the tests need.
sys.stderr = open(os.devnull, "w")
USER, PASSWORD = b"alerts@site.test", "p\u00e4ss w0rd".encode("utf-8")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Handler:
    def __init__(self, name):
        self.name = name

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refuse"):
            return "550 no such user here"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        rec = {
            "listener": self.name,
            "tls": session.ssl is not None,
            "login": session.auth_data.decode() if isinstance(session.auth_data, bytes) else None,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "data": envelope.original_content.decode("ascii", "replace"),
        }
        with open(out_path, "a") as f:
            f.write(json.dumps(rec) + "\n")
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword) and auth_data.login == USER and auth_data.password == PASSWORD:
        return AuthResult(success=True, auth_data=auth_data.login)
    return AuthResult(success=False, handled=False)


ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)

starttls = Controller(Handler("starttls"), hostname="127.0.0.1", port=free_port(),
                      tls_context=ctx, require_starttls=True, auth_required=True,
                      authenticator=authenticator)
implicit = Controller(Handler("ssl"), hostname="127.0.0.1", port=free_port(), ssl_context=ctx,
                      auth_required=True, auth_require_tls=False, authenticator=authenticator)
plain = Controller(Handler("plain"), hostname="127.0.0.1", port=free_port(),
                   auth_require_tls=True, authenticator=authenticator)
for c in (starttls, implicit, plain):
    c.start()
print("READY", starttls.port, implicit.port, plain.port, flush=True)
while True:
    time.sleep(3600)

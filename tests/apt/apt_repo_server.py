#!/usr/bin/env python3
"""Serves a directory over HTTPS on a loopback address to clients that present a
certificate signed by the given CA, so that apt can fetch a repository
only when it sends the client certificate it was configured with.

  apt_repo_server.py --root DIR --cert CERT --key KEY --ca CA [--host 127.0.0.1|::1]

Prints "PORT <n>" once it listens; every request served is reported on
standard error as "GET <path> <status> <client subject CN>", every refused
handshake as "HANDSHAKE <reason>". End of standard input stops the server.
"""

import argparse
import functools
import http.server
import os
import ssl
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from tls_server import TlsServer, serve, tls_context  # noqa: E402


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        pass

    def log_request(self, code="-", size="-"):
        cn = ""
        cert = self.connection.getpeercert() or {}
        for rdn in cert.get("subject", ()):
            for key, value in rdn:
                if key == "commonName":
                    cn = value
        print(f"{self.command} {self.path} {code} {cn}", file=sys.stderr, flush=True)


class Server(TlsServer):
    # apt gives up long before this; a client that never finishes its
    # handshake only holds its own thread.
    handshake_timeout = 20


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    context = tls_context(args.cert, args.key, [args.ca], verify=ssl.CERT_REQUIRED)
    handler = functools.partial(Handler, directory=args.root)
    serve(Server((args.host, 0), handler, context))


if __name__ == "__main__":
    main()

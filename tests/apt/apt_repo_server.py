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
import socket
import ssl
import sys
import threading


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


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, handler, context):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)
        self.context = context

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client
        # that never finishes it cannot stall the others.
        request.settimeout(20)
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            print(f"HANDSHAKE {error}", file=sys.stderr, flush=True)
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError) as error:
            print(f"CONNECTION {error}", file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.load_verify_locations(args.ca)
    context.verify_mode = ssl.CERT_REQUIRED

    handler = functools.partial(Handler, directory=args.root)
    server = Server((args.host, 0), handler, context)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(f"PORT {server.server_address[1]}", flush=True)

    for _ in sys.stdin:
        pass
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()

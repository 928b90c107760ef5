"""What the tests' HTTPS servers share (test_server.py, apt/apt_repo_server.py):
a threading HTTP server that does each TLS handshake on the connection's own
thread with a time limit, a TLS context from PEM files, bounded request
bodies, and the start-up protocol their C++ side (support/process.h) reads:
"PORT <n>" on standard output once listening, end of standard input to stop.
"""

import socket
import ssl
import sys
import threading
from http.server import ThreadingHTTPServer

# No test sends more; a larger or malformed length is refused instead of
# being read into memory.
MAX_BODY = 16 * 1024 * 1024
# Longest chunk-size line of a chunked body.
MAX_CHUNK_LINE = 1024


class BodyError(Exception):
    pass


def tls_context(cert, key, cafiles=(), verify=ssl.CERT_OPTIONAL):
    """A server context for cert (its chain may follow it in the file) and key,
    verifying client certificates against cafiles."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    context.verify_mode = verify
    for path in cafiles:
        context.load_verify_locations(cafile=path)
    return context


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    handshake_timeout = 60

    def __init__(self, address, handler, context):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        self.context = context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client
        # that stalls in it cannot hold up the others.
        try:
            request.settimeout(self.handshake_timeout)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.handshake_failed(error)
            request.close()
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError) as error:
            self.connection_failed(error)
        finally:
            try:
                tls.close()
            except OSError:
                pass

    def handshake_failed(self, error):
        print("HANDSHAKE %s" % error, file=sys.stderr, flush=True)

    def connection_failed(self, error):
        print("CONNECTION %s" % error, file=sys.stderr, flush=True)


def read_body(handler):
    """The request body of a BaseHTTPRequestHandler, by Content-Length or
    chunked, at most MAX_BODY bytes (BodyError beyond that or when malformed)."""
    length = handler.headers.get("Content-Length")
    if length is not None:
        try:
            size = int(length)
        except ValueError:
            raise BodyError("bad Content-Length %r" % length)
        if size < 0 or size > MAX_BODY:
            raise BodyError("Content-Length %d out of range" % size)
        return handler.rfile.read(size) if size > 0 else b""
    if handler.headers.get("Transfer-Encoding", "").lower() == "chunked":
        data = b""
        while True:
            line = handler.rfile.readline(MAX_CHUNK_LINE)
            try:
                size = int(line.split(b";")[0].strip() or b"0", 16)
            except ValueError:
                raise BodyError("bad chunk size line %r" % line)
            if size < 0 or len(data) + size > MAX_BODY:
                raise BodyError("chunked body larger than %d bytes" % MAX_BODY)
            if size == 0:
                handler.rfile.readline(MAX_CHUNK_LINE)
                return data
            data += handler.rfile.read(size)
            handler.rfile.readline(MAX_CHUNK_LINE)
    return b""


def serve(server, on_line=None, poll_interval=0.01):
    """Serves on a thread, prints "PORT <n>", then hands every line of
    standard input to on_line (its answer, when not None, is printed as one
    line) until standard input ends, and shuts the server down. The server
    thread looks for the shutdown every poll_interval seconds, and the test
    that ends the server waits for it: each case starts a server or more."""
    thread = threading.Thread(target=server.serve_forever,
                              kwargs={"poll_interval": poll_interval}, daemon=True)
    thread.start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    for line in sys.stdin:
        if on_line is None:
            continue
        answer = on_line(line)
        if answer is not None:
            sys.stdout.write(answer + "\n")
            sys.stdout.flush()
    server.shutdown()
    server.server_close()

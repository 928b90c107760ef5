#!/usr/bin/env python3
"""Stands in for the system log inside the test sandbox: every datagram that
arrives at the socket is appended to a file as one line."""
import os
import socket
import sys

path, out = sys.argv[1], sys.argv[2]
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
os.chmod(path, 0o666)
with open(out, "ab", buffering=0) as log:
    while True:
        data = sock.recv(65536)
        log.write(data.rstrip(b"\0\n") + b"\n")

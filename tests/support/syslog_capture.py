#!/usr/bin/env python3
"""Stands in for the system log inside the test sandbox: every datagram that
arrives at the socket is appended to a file as one line. It ends with the
sandbox that started it, even when that one is killed at a test's timeout."""
import os
import socket
import sys

path, out = sys.argv[1], sys.argv[2]
parent = os.getppid()
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(path)
os.chmod(path, 0o666)
sock.settimeout(1.0)
with open(out, "ab", buffering=0) as log:
    while os.getppid() == parent:
        try:
            data = sock.recv(65536)
        except socket.timeout:
            continue
        log.write(data.rstrip(b"\0\n") + b"\n")

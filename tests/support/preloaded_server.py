#!/usr/bin/env python3
"""Starts the test servers (test_server.py) of one CTest run by forking one
process that has loaded them already.

A test server started afresh spends most of its CPU time starting: the
interpreter, its modules and, for the many cases that add a consumer, the
cryptography package, some 0.2 s of CPU each, a few hundred times per suite.
A server forked from this process starts with all of that done.

    preloaded_server.py --socket PATH --start   binds PATH, then serves from
                                                the background; exits once
                                                PATH takes requests
    preloaded_server.py --socket PATH --stop    ends the one serving PATH

The C++ side (support/preloaded_start.h) sends one request per connection
on the SOCK_SEQPACKET socket: the server's arguments, the test's umask and
environment as JSON ({"argv": [...], "umask": n, "env": {...}}), with four
descriptors: the server's standard input, output and
error, and the mount namespace of the test (/proc/self/ns/mnt), which the
server enters so that it sees the test's sandbox as a server the test
started itself would. The answer is {"pid": n} with a pidfd of the server,
by which the test waits for it or kills it, or {"error": text}.

Only a process of this process's own user may connect (the socket is 0600
and the peer's credentials are checked): a request runs a server in the
sender's mount namespace with this process's rights. A test finds no socket
(a program started by hand, a run this process did not start, an idle one
that ended) and starts its server afresh, so nothing depends on this being
up.
"""

import ctypes
import gc
import json
import os
import signal
import socket
import struct
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(HERE, "test_server.py")
# An abandoned run (CTest killed before its clean-up) leaves no process
# behind for longer than this.
IDLE_SECONDS = 600
REQUEST_BYTES = 65536
CLONE_NEWNS = 0x00020000
# Past any descriptor a test passes (closerange uses close_range(2)).
MAX_FD = 1 << 20

_libc = ctypes.CDLL(None, use_errno=True)


def preload():
    """Everything a server imports, so that a forked one finds it loaded."""
    sys.path.insert(0, HERE)
    sys.argv = [SERVER_SCRIPT]
    import test_server
    for name in ("secrets", "tarfile", "uuid", "tempfile", "traceback", "importlib.util", "gzip"):
        try:
            __import__(name)
        except ImportError:
            pass
    # The certificate module with the cryptography package, as a server
    # that issues a certificate loads it; its key pool starts at the first
    # key in each forked server, as in a fresh one, since nothing is issued
    # here.
    test_server.load_testpki()
    try:
        import cryptography.hazmat.backends.openssl.backend  # noqa: F401
    except ImportError:
        pass
    return test_server


def run_server(test_server, request, fds):
    """The forked server: enters the test's mount namespace, takes the
    test's descriptors as its standard streams, umask and environment, and
    runs as test_server.py would. Never returns."""
    code = 1
    try:
        for number in (signal.SIGCHLD, signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(number, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
        stdin, stdout, stderr, namespace = fds
        os.dup2(stderr, 2)
        if not is_own_namespace(namespace) and _libc.setns(namespace, CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "cannot enter the test's mount namespace")
        os.chdir("/")
        os.umask(request["umask"])
        os.environ.clear()
        os.environ.update(request["env"])
        os.dup2(stdin, 0)
        os.dup2(stdout, 1)
        os.closerange(3, MAX_FD)
        # As a fresh interpreter has them in the tests' C or UTF-8 locales.
        sys.stdin = open(0, "r", encoding="utf-8", errors="surrogateescape", closefd=False)
        sys.stdout = open(1, "w", encoding="utf-8", errors="surrogateescape", closefd=False)
        sys.stderr = open(2, "w", buffering=1, encoding="utf-8", errors="backslashreplace", closefd=False)
        sys.argv = [SERVER_SCRIPT] + request["argv"]
        test_server.main()
        code = 0
    except SystemExit as end:
        if isinstance(end.code, int):
            code = end.code
        elif end.code is not None:
            sys.stderr.write("%s\n" % end.code)
    except BaseException:
        traceback.print_exc()
    finally:
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        os._exit(code)


def peer_is_own_user(connection):
    credentials = connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
    _pid, uid, _gid = struct.unpack("3i", credentials)
    return uid == os.getuid()


def answer(connection, reply, fds=()):
    try:
        connection.sendmsg([json.dumps(reply).encode()],
                           [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("%di" % len(fds), *fds))]
                           if fds else [])
    except OSError:
        pass


def well_formed(request):
    argv, umask, env = request.get("argv"), request.get("umask"), request.get("env")
    return (isinstance(argv, list) and all(isinstance(a, str) for a in argv)
            and isinstance(umask, int) and 0 <= umask <= 0o777
            and isinstance(env, dict) and all(isinstance(k, str) and isinstance(v, str) and k and "=" not in k
                                              for k, v in env.items()))


def is_own_namespace(namespace):
    given, own = os.fstat(namespace), os.stat("/proc/self/ns/mnt")
    return (given.st_dev, given.st_ino) == (own.st_dev, own.st_ino)


def can_enter(namespace):
    """Whether a forked server can take the test's mount namespace: this
    process's own already, or another one as root."""
    return is_own_namespace(namespace) or os.geteuid() == 0


def handle(test_server, connection, listener):
    """One request. Returns False when asked to stop."""
    fds = []
    try:
        if not peer_is_own_user(connection):
            answer(connection, {"error": "refused: another user"})
            return True
        message, fds, _flags, _address = socket.recv_fds(connection, REQUEST_BYTES, 4)
        request = json.loads(message.decode("utf-8", "surrogateescape") or "{}")
        if request.get("stop"):
            answer(connection, {"stopping": True})
            return False
        if len(fds) != 4 or not well_formed(request):
            answer(connection, {"error": "a request takes the arguments, umask, environment and four descriptors"})
            return True
        if not can_enter(fds[3]):
            # The test then starts its server itself.
            answer(connection, {"error": "cannot enter another mount namespace without root"})
            return True
        # Children are reaped by the SIGCHLD handler; it must not reap this
        # one before its pidfd is open.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})
        try:
            pid = os.fork()
            if pid == 0:
                listener.close()
                connection.close()
                run_server(test_server, request, fds)
            pidfd = os.pidfd_open(pid)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGCHLD})
        try:
            answer(connection, {"pid": pid}, [pidfd])
        finally:
            os.close(pidfd)
    except Exception as error:
        answer(connection, {"error": "%s: %s" % (type(error).__name__, error)})
    finally:
        for fd in fds:
            os.close(fd)
        connection.close()
    return True


def reap(_number, _frame):
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def same_file(path, identity):
    try:
        status = os.stat(path)
    except OSError:
        return False
    return (status.st_dev, status.st_ino) == identity


def serve(listener, path, identity, test_server):
    signal.signal(signal.SIGCHLD, reap)
    listener.settimeout(IDLE_SECONDS)
    try:
        while True:
            try:
                connection, _address = listener.accept()
            except socket.timeout:
                break
            connection.settimeout(10)
            if not handle(test_server, connection, listener):
                break
    finally:
        # Only the socket this process bound: a later run may have laid its
        # own over the path.
        if same_file(path, identity):
            os.unlink(path)


def daemonize():
    """Detaches from the CTest test that started it: CTest waits for every
    holder of the test's output to close it. The process stays in CTest's
    session, so that the servers share the suite's scheduling group as
    servers the tests start themselves do."""
    if os.fork() > 0:
        os._exit(0)
    if os.fork() > 0:
        os._exit(0)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    os.chdir("/")
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    os.close(null)


def start(path):
    test_server = preload()
    gc.collect()
    # Objects loaded so far stay out of the collector's sight, which would
    # otherwise write to (and so copy) every page of them in each server.
    gc.freeze()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    temporary = "%s.%d" % (path, os.getpid())
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    old_mask = os.umask(0o177)
    try:
        if os.path.lexists(temporary):
            os.unlink(temporary)
        listener.bind(temporary)
    finally:
        os.umask(old_mask)
    listener.listen(64)
    # The path names a socket that takes requests from the moment it exists.
    os.rename(temporary, path)
    status = os.stat(path)
    identity = (status.st_dev, status.st_ino)
    sys.stdout.flush()
    daemonize()
    serve(listener, path, identity, test_server)


def stop(path):
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    connection.settimeout(10)
    try:
        connection.connect(path)
        connection.sendall(json.dumps({"stop": True}).encode())
        connection.recv(REQUEST_BYTES)
    except OSError:
        pass
    finally:
        connection.close()


def main():
    args = sys.argv[1:]
    if len(args) != 3 or args[0] != "--socket" or args[2] not in ("--start", "--stop"):
        sys.exit("usage: preloaded_server.py --socket PATH --start|--stop")
    path = os.path.abspath(args[1])
    if args[2] == "--stop":
        stop(path)
        return
    try:
        start(path)
    except Exception as error:
        # The tests then start their servers afresh: slower, not wrong.
        print("preloaded_server.py: not started (%s: %s); test servers start afresh"
              % (type(error).__name__, error))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small Candlepin-like subscription server for the library's tests.

It serves HTTPS on 127.0.0.1 (a free port unless --port is given) with the
test PKI's server certificate, asks every client for a certificate and
identifies consumers by the certificate subject (CN = consumer uuid), accepts
HTTP basic credentials of configured users, and keeps its state (owners,
users, consumers, pools, entitlements, repositories) across requests.

Control runs over standard input and output, one JSON object per line:
the server prints "PORT <n>" once it listens, then answers every command
line with one JSON line ({"ok": true, ...} or {"ok": false, "error": ...}).
End of standard input stops the server, so it never outlives its test.

Commands ("cmd" member):
  reset                      forget all state and recorded requests
  add_owner      key, [displayName]
  add_user       username, password, [owners: [key...]]
  add_consumer   uuid, owner, [name]         a consumer the server already knows
  add_pool       owner, pool (JSON object; "id" is generated when absent)
  set_repositories owner, value (the JSON reply of /repositories/)
  set_repo_archive owner, files {name: text}  (gzip tar served by
                             /repositories-certificate/)
  set_repo_archive_entries owner, entries [{name, type: "file" (default),
                             "dir", "symlink", "hardlink" or "fifo", text, target,
                             mode, size: bytes of "A" in place of text}]  (the same archive, entry by entry and
                             in the given order, names written as given)
  set_status     value (the JSON reply of /system/status)
  set_ca_certificate text   (the reply of /system/ca-certificate)
  set_paths      [base_path], [prefix]
  misbehave      rule (see below); rules are tried in order
  clear_rules
  requests                   -> {"requests": [...]} every recorded request
  clear_requests
  state                      -> {"state": {...}} consumers and entitlements
  issue_entitlement consumer, pool -> {"entitlement": {...}} as if attached
  set_serial_form form       "hex" (default): serials of new entitlements are
                             40 hexadecimal digits, listed as strings;
                             "decimal": they fit 63 bits and are listed as
                             JSON numbers (their decimal text in the
                             entitlement listing)

A misbehaviour rule: {"method": "GET" (optional), "path": regex searched in
the raw path (optional), "times": n (default: every time), "mode": one of
  "status"    answer "status" with the JSON body "body" (default an error
              object with "displayMessage")
  "close"     close the connection without answering
  "delay"     wait "seconds", then serve the request normally
  "raw"       answer "status" (200) with "content_type" and the text "text"
  "malformed" answer 200, application/json, with JSON that does not parse
  "wrong_type" answer 200, application/json, with "body" (default a JSON
              string where an object or array is expected)
  "redirect"  answer "status" (302) with the header Location: "location"
  "truncated" answer "status" (200) with headers that promise more body
              than is sent, then close the connection
  "huge"      answer "status" (200) with "bytes" bytes of body, declaring
              its length unless "declare_length" is false (the body then
              runs until the connection ends); stops early when the client
              hangs up
}
"""

import base64
import io
import itertools
import json
import os
import re
import shutil
import socket
import sys
import threading
import time
import urllib.parse
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler

# A test may start this server several times, so start-up is kept short:
# modules that only some requests or commands need (secrets, tarfile, uuid,
# the test PKI's cryptography) are imported where they are used.

DEFAULT_PREFIX = "/api/integrations/candlepin/gateway"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from tls_server import BodyError, TlsServer, read_body, serve, tls_context  # noqa: E402


def new_serial():
    """A 40-digit upper-case hexadecimal serial that fits a positive DER
    integer of 20 octets (first digit 1-7)."""
    import secrets
    first = "1234567"[secrets.randbelow(7)]
    return first + secrets.token_hex(20).upper()[1:]


def serial_value(text):
    """The number a requested serial names: 40 digits or a hexadecimal letter
    make it hexadecimal, any other run of digits decimal; -1 for no number."""
    try:
        if len(text) >= 40 or re.search("[A-Fa-f]", text):
            return int(text, 16)
        return int(text, 10)
    except ValueError:
        return -1


def new_id():
    import secrets
    return secrets.token_hex(16)


def iso(dt):
    return dt.strftime("%Y-%m-%dT%H:%M:%S+0000")


_testpki = None


def load_testpki():
    """The certificate module, loaded once: it hands out the key pool's keys
    one after the other, which a fresh copy would start again. Loaded on
    first use, so a server that issues nothing never imports cryptography."""
    global _testpki
    if _testpki is None:
        path = os.path.join(HERE, "testpki.py")
        if not os.path.exists(path):
            return None
        import importlib.util
        spec = importlib.util.spec_from_file_location("testpki", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        _testpki = module
    return _testpki


class State:
    """Everything the server knows; guarded by one lock."""

    def __init__(self, pki_dir, work_dir):
        self.lock = threading.RLock()
        self.pki_dir = pki_dir
        self.work_dir = work_dir
        self.counter = itertools.count()
        self.reset()

    def reset(self):
        with self.lock:
            self.owners = {}          # key -> owner object
            self.users = {}           # name -> {"password", "owners"}
            self.consumers = {}       # uuid -> consumer record (with files)
            self.pools = {}           # owner -> [pool objects]
            self.entitlements = {}    # id -> entitlement record
            self.repositories = {}    # owner -> JSON value
            self.repo_archives = {}   # owner -> {name: text}
            self.status = {
                "result": True,
                "version": "4.4.10",
                "api_version": "3.2",
                "server_name": "morvek-test-server",
                "uptime": 4242,
                "release": "1",
                "standalone": True,
            }
            self.ca_certificate = None
            self.serial_form = "hex"
            self.base_path = ""
            self.prefix = DEFAULT_PREFIX
            self.rules = []
            self.requests = []

    def owner_object(self, key):
        owner = self.owners.get(key)
        if owner is None:
            owner = {"id": new_id(), "key": key, "displayName": key}
            self.owners[key] = owner
        return owner

    def new_consumer(self, uuid, owner, name, description=None):
        state = self
        state.owner_object(owner)
        directory = os.path.join(state.work_dir, "consumers", uuid)
        os.makedirs(directory, exist_ok=True)
        cert_path = os.path.join(directory, "cert.pem")
        key_path = os.path.join(directory, "key.pem")
        pki = load_testpki()
        if pki is None:
            raise ApiError(500, "The test PKI is not available")
        pki.consumer(state.pki_dir, uuid, owner, cert_path, key_path)
        consumer = {
            "uuid": uuid,
            "owner": owner,
            "name": name,
            "description": description or {},
            "cert_path": cert_path,
            "key_path": key_path,
            "serial": new_serial(),
            "created": iso(datetime.now(timezone.utc)),
        }
        state.consumers[uuid] = consumer
        return consumer

    def find_pool(self, owner, pool_id):
        for pool in self.pools.get(owner, []):
            if pool.get("id") == pool_id:
                return pool
        return None

    def issue(self, consumer, pool):
        import secrets
        state = self
        now = datetime.now(timezone.utc).replace(microsecond=0)
        start = now - timedelta(days=1)
        end = now + timedelta(days=365)
        ent_id = new_id()
        if self.serial_form == "decimal":
            value = 1 + secrets.randbelow((1 << 63) - 1)
            serial = str(value)
            serial_hex = "%X" % value
        else:
            serial = serial_hex = new_serial()
            value = int(serial, 16)
        directory = os.path.join(state.work_dir, "entitlements")
        os.makedirs(directory, exist_ok=True)
        cert_path = os.path.join(directory, serial + ".pem")
        key_path = os.path.join(directory, serial + "-key.pem")
        # An entitlement certificate carries the product extensions of one
        # product: the pool's own, or else its first provided product.
        products = [p for p in [pool] + list(pool.get("providedProducts") or [])
                    if isinstance(p, dict) and p.get("productId")]
        pki = load_testpki()
        if pki is None:
            raise ApiError(500, "The test PKI is not available")
        described = [self.product_for_pki(p) for p in products[:1]]
        pki.entitlement(state.pki_dir, ent_id, consumer["owner"], serial_hex, cert_path, key_path,
                        start.strftime("%Y%m%d%H%M%SZ"), end.strftime("%Y%m%d%H%M%SZ"),
                        products=[d[:4] for d in described],
                        grade=described[0][4] if described and described[0][4] else None)
        with open(cert_path) as f:
            cert = f.read()
        with open(key_path) as f:
            key = f.read()
        entitlement = {
            "id": ent_id,
            "consumer": consumer["uuid"],
            "pool": pool,
            "serial": serial,
            "serial_value": value,
            "listed_serial": value if self.serial_form == "decimal" else serial,
            "serial_id": secrets.randbelow(1 << 31),
            "cert_id": new_id(),
            "cert": cert,
            "key": key,
            "start": iso(start),
            "end": iso(end),
            "created": iso(now),
            "order": next(self.counter),
        }
        state.entitlements[ent_id] = entitlement
        return entitlement

    @staticmethod
    def product_for_pki(product):
        """(id, name, version, arch, grade) of a pool or product object."""
        licenses = product.get("licenses") or [{}]
        first = licenses[0] if isinstance(licenses[0], dict) else {}
        return (str(product.get("productId", "")), str(product.get("productName", "")),
                str(first.get("version", "1.0")), str(first.get("architecture", "x86_64")),
                first.get("grade"))

    def entitlements_of(self, uuid):
        return sorted((e for e in self.entitlements.values() if e["consumer"] == uuid),
                      key=lambda e: e["order"])


class Server(TlsServer):
    def __init__(self, address, state, context):
        self.state = state
        super().__init__(address, Handler, context)

    def handshake_failed(self, error):
        self.state_log("handshake failed: %s" % error)

    def connection_failed(self, error):
        self.state_log("connection failed: %s" % error)

    def state_log(self, text):
        sys.stderr.write(text + "\n")
        sys.stderr.flush()


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "MorvekTestServer/1.0"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    # --- request plumbing -------------------------------------------------

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def client_subject(self):
        try:
            cert = self.connection.getpeercert()
        except (ValueError, AttributeError):
            cert = None
        if not cert:
            return None, {}
        short = {"commonName": "CN", "organizationName": "O",
                 "organizationalUnitName": "OU", "countryName": "C"}
        parts = []
        fields = {}
        for rdn in cert.get("subject", ()):
            for name, value in rdn:
                label = short.get(name, name)
                parts.append("%s=%s" % (label, value))
                fields[label] = value
        return "/" + "/".join(parts), fields

    def credentials(self):
        value = self.headers.get("Authorization")
        if not value or not value.lower().startswith("basic "):
            return None
        try:
            text = base64.b64decode(value[6:].strip()).decode("utf-8")
        except Exception:
            return None
        user, _, password = text.partition(":")
        return user, password

    def handle_any(self):
        state = self.server.state
        raw_path, _, query = self.path.partition("?")
        try:
            body = read_body(self)
        except BodyError as error:
            self.close_connection = True
            self.answer(400, {"displayMessage": str(error)})
            return
        subject, fields = self.client_subject()
        creds = self.credentials()
        record = {
            "method": self.command,
            "target": self.path,
            "path": raw_path,
            "query": query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "client_subject": subject or "",
            "client_cn": fields.get("CN", ""),
            "client_o": fields.get("O", ""),
            "has_credentials": creds is not None,
            "user": creds[0] if creds else "",
            "password": creds[1] if creds else "",
            "time": time.time(),
        }
        with state.lock:
            state.requests.append(record)
            rule = self.matching_rule(raw_path)
        if rule is not None and self.misbehave(rule):
            return
        try:
            status, payload, extra = self.route(raw_path, query, body, fields, creds)
        except ApiError as error:
            import uuid as uuidlib
            status, payload, extra = error.status, {
                "displayMessage": error.message,
                "requestUuid": str(uuidlib.uuid4())}, {}
        except Exception as error:  # a bug here must still answer
            import traceback
            traceback.print_exc()
            status, payload, extra = 500, {"displayMessage": "Internal error: %s" % error}, {}
        self.answer(status, payload, **extra)

    def matching_rule(self, raw_path):
        state = self.server.state
        for rule in state.rules:
            if rule.get("method") and rule["method"] != self.command:
                continue
            if rule.get("path") and not re.search(rule["path"], raw_path):
                continue
            times = rule.get("times")
            if times is not None:
                if times <= 0:
                    continue
                rule["times"] = times - 1
            return dict(rule)
        return None

    def drop_connection(self):
        """Ends the connection without (further) answer."""
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def misbehave(self, rule):
        """Carries out a rule; returns False when the request is then to be
        served normally."""
        mode = rule.get("mode", "status")
        if mode == "close":
            self.drop_connection()
            return True
        if mode == "delay":
            time.sleep(float(rule.get("seconds", 1)))
            return False
        if mode == "status":
            body = rule.get("body", {"displayMessage": "Test error %d" % rule.get("status", 500)})
            self.answer(int(rule.get("status", 500)), body)
            return True
        if mode == "raw":
            self.answer(int(rule.get("status", 200)), rule.get("text", ""),
                        content_type=rule.get("content_type", "application/json"))
            return True
        if mode == "malformed":
            self.answer(int(rule.get("status", 200)), rule.get("text", '{"uuid": "abc", '),
                        content_type="application/json")
            return True
        if mode == "wrong_type":
            self.answer(int(rule.get("status", 200)), rule.get("body", "not what you expected"))
            return True
        if mode == "redirect":
            location = rule.get("location", "https://127.0.0.1:%d/elsewhere" % self.server.server_address[1])
            self.answer(int(rule.get("status", 302)), {"displayMessage": "Moved"},
                        headers={"Location": location})
            return True
        if mode == "truncated":
            data = b'{"displayMessage": "cut sh'
            self.send_response(int(rule.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data) + 1000))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
            self.drop_connection()
            return True
        if mode == "huge":
            self.send_huge(int(rule.get("status", 200)), int(rule.get("bytes", 0)),
                           bool(rule.get("declare_length", True)))
            return True
        self.answer(500, {"displayMessage": "Unknown misbehaviour mode %s" % mode})
        return True

    def send_huge(self, status, size, declare_length):
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        if declare_length:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        chunk = b"h" * 65536
        sent = 0
        try:
            while sent < size:
                piece = min(len(chunk), size - sent)
                self.wfile.write(chunk[:piece])
                sent += piece
            self.wfile.flush()
            if not declare_length:
                # The end of the connection is the end of the body: it must
                # be an orderly TLS close, not a cut.
                self.connection.unwrap()
        except (OSError, ValueError):
            pass
        self.drop_connection()

    def answer(self, status, payload, content_type=None, headers=None):
        if isinstance(payload, (bytes, bytearray)):
            data = bytes(payload)
            content_type = content_type or "application/octet-stream"
        elif isinstance(payload, str) and content_type is not None:
            data = payload.encode("utf-8")
        elif payload is None:
            data = b""
        else:
            data = json.dumps(payload).encode("utf-8")
            content_type = content_type or "application/json"
        self.send_response(status)
        if content_type and data:
            self.send_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data and self.command != "HEAD":
            self.wfile.write(data)
        self.wfile.flush()

    # --- authentication ----------------------------------------------------

    def require_user(self, creds):
        state = self.server.state
        if creds is None:
            raise ApiError(401, "Invalid Credentials")
        user = state.users.get(creds[0])
        if user is None or user["password"] != creds[1]:
            raise ApiError(401, "Invalid username or password. To create a login, please visit https://example.invalid/register")
        return creds[0], user

    def require_consumer(self, fields, uuid=None):
        state = self.server.state
        cn = fields.get("CN")
        if not cn:
            raise ApiError(401, "Invalid credentials: no client certificate")
        consumer = state.consumers.get(cn)
        if consumer is None:
            raise ApiError(401, "Unit %s has been deleted" % cn)
        if uuid is not None and uuid != cn:
            raise ApiError(403, "Insufficient permissions")
        return consumer

    # --- routing -----------------------------------------------------------

    def route(self, raw_path, query, body, fields, creds):
        state = self.server.state
        with state.lock:
            base = state.base_path.rstrip("/")
            prefix = state.prefix.rstrip("/")
        path = raw_path
        if base:
            if not (path == base or path.startswith(base + "/")):
                raise ApiError(404, "Not found: %s" % raw_path)
            path = path[len(base):]
        params = urllib.parse.parse_qs(query, keep_blank_values=True)
        if path == "/system/status":
            self.only(["GET"])
            with state.lock:
                return 200, state.status, {}
        if path == "/system/ca-certificate":
            self.only(["GET"])
            return 200, self.ca_certificate(), {"content_type": "text/plain"}
        if not (path == prefix or path.startswith(prefix + "/")):
            raise ApiError(404, "Not found: %s" % raw_path)
        rest = path[len(prefix):]
        # Trailing slashes matter for the repository endpoints.
        if rest in ("/repositories/", "/repositories-certificate/"):
            self.only(["GET"])
            with state.lock:
                consumer = self.require_consumer(fields)
                owner = self.param(params, "owner", required=False) or consumer["owner"]
                if owner != consumer["owner"]:
                    raise ApiError(403, "Insufficient permissions")
                if rest == "/repositories/":
                    return 200, state.repositories.get(owner, {"repositories": []}), {}
                files = state.repo_archives.get(owner)
            return 200, self.repo_archive(owner, files), {"content_type": "application/gzip"}
        segments = [urllib.parse.unquote(s) for s in rest.split("/")[1:]]
        with state.lock:
            return self.route_api(segments, params, body, fields, creds)

    def only(self, methods):
        if self.command not in methods:
            raise ApiError(405, "Method %s not allowed" % self.command)

    def param(self, params, name, required=True):
        values = params.get(name)
        if not values:
            if required:
                raise ApiError(400, "Missing parameter %s" % name)
            return None
        return values[0]

    def route_api(self, seg, params, body, fields, creds):
        state = self.server.state
        n = len(seg)
        if n == 3 and seg[0] == "users" and seg[2] == "owners":
            self.only(["GET"])
            name, user = self.require_user(creds)
            if name != seg[1]:
                raise ApiError(403, "User %s cannot access user %s" % (name, seg[1]))
            return 200, [state.owner_object(k) for k in user["owners"]], {}
        if n == 3 and seg[0] == "owners" and seg[2] == "pools":
            self.only(["GET"])
            consumer = self.require_consumer(fields)
            if seg[1] != consumer["owner"]:
                raise ApiError(403, "Insufficient permissions")
            wanted = self.param(params, "consumer", required=False)
            if wanted is not None and wanted not in state.consumers:
                raise ApiError(404, "Unit with ID '%s' could not be found." % wanted)
            return 200, state.pools.get(seg[1], []), {}
        if n == 1 and seg[0] == "consumers":
            self.only(["POST"])
            return self.register(params, body, creds)
        if n == 2 and seg[0] == "consumers":
            self.only(["DELETE", "GET"])
            consumer = self.consumer_by_cert_or_user(seg[1], fields, creds)
            if self.command == "GET":
                return 200, self.consumer_reply(consumer), {}
            for ent_id in [e for e, v in state.entitlements.items() if v["consumer"] == seg[1]]:
                del state.entitlements[ent_id]
            del state.consumers[seg[1]]
            return 204, None, {}
        if n >= 3 and seg[0] == "consumers":
            self.require_consumer(fields, seg[1])
            consumer = state.consumers[seg[1]]
            if n == 3 and seg[2] == "entitlements":
                self.only(["GET", "POST"])
                if self.command == "POST":
                    pool = self.param(params, "pool")
                    return 200, [self.attach(consumer, pool)], {}
                return 200, [self.entitlement_listing(e) for e in state.entitlements_of(seg[1])], {}
            if n == 4 and seg[2] == "entitlements":
                self.only(["DELETE"])
                entitlement = state.entitlements.get(seg[3])
                if entitlement is None or entitlement["consumer"] != seg[1]:
                    raise ApiError(404, "Entitlement with ID '%s' could not be found." % seg[3])
                self.release(entitlement)
                return 204, None, {}
            if n == 4 and seg[2] == "certificates" and seg[3] == "serials":
                self.only(["GET"])
                return 200, [{"id": e["serial_id"], "serial": e["listed_serial"]}
                             for e in state.entitlements_of(seg[1])], {}
            if n == 3 and seg[2] == "certificates":
                self.only(["GET"])
                wanted = set()
                for value in params.get("serials", []):
                    wanted.update(serial_value(v) for v in value.split(",") if v)
                result = []
                for e in state.entitlements_of(seg[1]):
                    if not wanted or e["serial_value"] in wanted:
                        result.append({
                            "id": e["cert_id"],
                            "cert": e["cert"],
                            "key": e["key"],
                            "serial": {"id": e["serial_id"], "serial": e["listed_serial"],
                                       "expiration": e["end"]},
                        })
                return 200, result, {}
        raise ApiError(404, "Not found: %s" % self.path)

    def consumer_by_cert_or_user(self, uuid, fields, creds):
        state = self.server.state
        consumer = state.consumers.get(uuid)
        if fields.get("CN"):
            self.require_consumer(fields, uuid)
        else:
            name, user = self.require_user(creds)
            if consumer is not None and consumer["owner"] not in user["owners"]:
                raise ApiError(403, "Insufficient permissions")
        if consumer is None:
            raise ApiError(404, "Unit %s could not be found." % uuid)
        return consumer

    # --- operations --------------------------------------------------------

    def register(self, params, body, creds):
        state = self.server.state
        name, user = self.require_user(creds)
        owner = self.param(params, "owner")
        if owner not in state.owners:
            raise ApiError(404, "Organization with id %s could not be found." % owner)
        if owner not in user["owners"]:
            raise ApiError(403, "User %s cannot access organization %s" % (name, owner))
        try:
            description = json.loads(body.decode("utf-8")) if body else {}
        except ValueError:
            raise ApiError(400, "Request body is not valid JSON")
        if not isinstance(description, dict):
            raise ApiError(400, "Request body is not a JSON object")
        import uuid as uuidlib
        consumer = state.new_consumer(str(uuidlib.uuid4()), owner,
                                     description.get("name", ""), description)
        return 200, self.consumer_reply(consumer), {}

    def consumer_reply(self, consumer):
        state = self.server.state
        with open(consumer["cert_path"]) as f:
            cert = f.read()
        with open(consumer["key_path"]) as f:
            key = f.read()
        return {
            "id": new_id(),
            "uuid": consumer["uuid"],
            "name": consumer["name"],
            "type": {"id": "1000", "label": "system", "manifest": False},
            "owner": dict(state.owner_object(consumer["owner"])),
            "idCert": {"id": new_id(), "key": key, "cert": cert,
                       "serial": {"id": 1, "serial": consumer["serial"]}},
            "created": consumer["created"],
            "updated": consumer["created"],
        }

    def attach(self, consumer, pool_id):
        state = self.server.state
        pool = state.find_pool(consumer["owner"], pool_id)
        if pool is None:
            raise ApiError(404, "Pool with id %s could not be found." % pool_id)
        quantity = pool.get("quantity")
        consumed = pool.get("consumed", 0)
        if isinstance(quantity, int) and quantity >= 0 and consumed >= quantity:
            raise ApiError(403, "No subscriptions are available from the pool with ID \"%s\"." % pool_id)
        pool["consumed"] = consumed + 1
        return self.entitlement_reply(state.issue(consumer, pool))

    def release(self, entitlement):
        pool = entitlement["pool"]
        if pool.get("consumed", 0) > 0:
            pool["consumed"] -= 1
        del self.server.state.entitlements[entitlement["id"]]

    @staticmethod
    def entitlement_reply(e):
        return {
            "id": e["id"],
            "pool": e["pool"],
            "quantity": 1,
            "startDate": e["start"],
            "endDate": e["end"],
            "certificates": [{"id": e["cert_id"], "cert": e["cert"], "key": e["key"],
                              "serial": {"id": e["serial_id"], "serial": e["listed_serial"]}}],
            "created": e["created"],
            "updated": e["created"],
        }

    @staticmethod
    def entitlement_listing(e):
        return {
            "entitlement_id": e["id"],
            "pool_id": e["pool"].get("id", ""),
            "consumer_id": e["consumer"],
            "serial": e["serial"],
            "start_date": e["start"],
            "end_date": e["end"],
            "created_at": e["created"],
            "updated_at": e["created"],
        }

    def ca_certificate(self):
        state = self.server.state
        with state.lock:
            if state.ca_certificate is not None:
                return state.ca_certificate
        path = os.path.join(state.pki_dir, "intermediate.crt")
        try:
            with open(path) as f:
                return f.read()
        except OSError:
            return ""

    @staticmethod
    def repo_archive_entries(entries):
        import tarfile
        types = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE,
                 "symlink": tarfile.SYMTYPE, "hardlink": tarfile.LNKTYPE,
                 "fifo": tarfile.FIFOTYPE}
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz", format=tarfile.GNU_FORMAT) as archive:
            for entry in entries:
                info = tarfile.TarInfo(entry["name"])
                info.type = types[entry.get("type", "file")]
                info.mode = entry.get("mode", 0o755 if info.type == tarfile.DIRTYPE else 0o644)
                info.mtime = int(time.time())
                info.linkname = entry.get("target", "")
                if info.type == tarfile.REGTYPE and entry.get("size"):
                    info.size = entry["size"]
                    archive.addfile(info, RepeatedBytes(info.size))
                    continue
                data = entry.get("text", "").encode("utf-8") if info.type == tarfile.REGTYPE else b""
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
        return buffer.getvalue()

    def repo_archive(self, owner, files):
        state = self.server.state
        if isinstance(files, list):
            return self.repo_archive_entries(files)
        if files is None:
            files = {}
            for source, name in (("client.crt", "repo.crt"), ("client.key", "repo.key")):
                try:
                    with open(os.path.join(state.pki_dir, source)) as f:
                        files[name] = f.read()
                except OSError:
                    pass
        import tarfile
        buffer = io.BytesIO()
        with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
            for name, text in sorted(files.items()):
                data = text.encode("utf-8")
                info = tarfile.TarInfo(name)
                info.size = len(data)
                info.mode = 0o644
                info.mtime = int(time.time())
                archive.addfile(info, io.BytesIO(data))
        return buffer.getvalue()


class RepeatedBytes:
    """A file of `size` bytes of "A" that is never held whole."""

    def __init__(self, size):
        self.left = size

    def read(self, count=-1):
        if count is None or count < 0 or count > self.left:
            count = self.left
        self.left -= count
        return b"A" * count


# --- control ---------------------------------------------------------------

def control(state, server, command):
    cmd = command.get("cmd")
    with state.lock:
        if cmd == "reset":
            state.reset()
            return {}
        if cmd == "add_owner":
            owner = state.owner_object(command["key"])
            owner["displayName"] = command.get("displayName", command["key"])
            return {"owner": owner}
        if cmd == "add_user":
            owners = list(command.get("owners", []))
            for key in owners:
                state.owner_object(key)
            state.users[command["username"]] = {"password": command["password"], "owners": owners}
            return {}
        if cmd == "add_consumer":
            consumer = state.new_consumer(command["uuid"], command["owner"], command.get("name", ""))
            return {"cert_path": consumer["cert_path"], "key_path": consumer["key_path"]}
        if cmd == "add_pool":
            pool = dict(command["pool"])
            pool.setdefault("id", new_id())
            state.owner_object(command["owner"])
            state.pools.setdefault(command["owner"], []).append(pool)
            return {"pool": pool}
        if cmd == "issue_entitlement":
            consumer = state.consumers[command["consumer"]]
            pool = state.find_pool(consumer["owner"], command["pool"])
            if pool is None:
                raise KeyError("no pool %s" % command["pool"])
            return {"entitlement": Handler.entitlement_listing(state.issue(consumer, pool))}
        if cmd == "set_repositories":
            state.repositories[command["owner"]] = command["value"]
            return {}
        if cmd == "set_repo_archive":
            state.repo_archives[command["owner"]] = dict(command["files"])
            return {}
        if cmd == "set_repo_archive_entries":
            state.repo_archives[command["owner"]] = [dict(e) for e in command["entries"]]
            return {}
        if cmd == "set_status":
            state.status = command["value"]
            return {}
        if cmd == "set_serial_form":
            if command["form"] not in ("hex", "decimal"):
                raise ValueError("unknown serial form %r" % command["form"])
            state.serial_form = command["form"]
            return {}
        if cmd == "set_ca_certificate":
            state.ca_certificate = command["text"]
            return {}
        if cmd == "set_paths":
            if "base_path" in command:
                state.base_path = command["base_path"]
            if "prefix" in command:
                state.prefix = command["prefix"]
            return {}
        if cmd == "misbehave":
            state.rules.append(dict(command["rule"]))
            return {}
        if cmd == "clear_rules":
            state.rules = []
            return {}
        if cmd == "requests":
            return {"requests": list(state.requests)}
        if cmd == "clear_requests":
            state.requests = []
            return {}
        if cmd == "state":
            return {"state": {
                "consumers": {u: dict(c) for u, c in state.consumers.items()},
                "entitlements": [Handler.entitlement_listing(e)
                                 for e in sorted(state.entitlements.values(), key=lambda e: e["order"])],
                "pools": state.pools,
            }}
    raise ValueError("unknown command %r" % cmd)


def make_context(pki_dir):
    # server.crt holds the server certificate followed by its intermediate,
    # so clients that trust only the root can build the chain.
    cafiles = [os.path.join(pki_dir, name) for name in ("ca.crt", "intermediate.crt")]
    return tls_context(os.path.join(pki_dir, "server.crt"), os.path.join(pki_dir, "server.key"),
                       [path for path in cafiles if os.path.exists(path)])


USAGE = "usage: test_server.py --pki DIR [--port N] [--work-dir DIR]"


def parse_args(argv):
    """The three options, as "--name value" or "--name=value". argparse is
    left out for its share of the start-up (its imports)."""
    options = {"--pki": None, "--port": "0", "--work-dir": None}
    rest = list(argv)
    while rest:
        name, equals, value = rest.pop(0).partition("=")
        if name not in options:
            sys.exit("%s\nunknown argument: %s" % (USAGE, name))
        if not equals:
            if not rest:
                sys.exit("%s\n%s needs a value" % (USAGE, name))
            value = rest.pop(0)
        options[name] = value
    if options["--pki"] is None:
        sys.exit("%s\n--pki is required" % USAGE)
    try:
        port = int(options["--port"])
    except ValueError:
        sys.exit("%s\n--port is not a number: %s" % (USAGE, options["--port"]))
    return options["--pki"], port, options["--work-dir"]


def main():
    pki_dir, port, given_work_dir = parse_args(sys.argv[1:])

    own_work_dir = given_work_dir is None
    if own_work_dir:
        import tempfile
        work_dir = tempfile.mkdtemp(prefix="ms-test-server-")
    else:
        work_dir = given_work_dir
    os.makedirs(work_dir, exist_ok=True)
    try:
        state = State(os.path.abspath(pki_dir), work_dir)
        server = Server(("127.0.0.1", port), state, make_context(pki_dir))
        def on_line(line):
            line = line.strip()
            if not line:
                return None
            try:
                reply = control(state, server, json.loads(line))
                reply["ok"] = True
            except Exception as error:
                reply = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
            return json.dumps(reply)

        serve(server, on_line)
    finally:
        if own_work_dir:
            shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Test PKI for the library's tests, made at test time with the openssl command.

Usable as a module (the functions below) and as a command:

  testpki.py init DIR
  testpki.py consumer DIR --uuid U --owner O --out-cert F --out-key K
                          [--start T --end T] [--issuer NAME]
  testpki.py entitlement DIR --id ID --owner O --serial HEX --out-cert F --out-key K
                          [--start T --end T] [--product id:name:version:arch]
                          [--grade G] [--string-type utf8|ia5|printable]
                          [--raw-ext OID=DERHEX ...] [--issuer NAME]
  testpki.py product DIR --id ID --name N --version V --arch A --out-cert F
                          [--grade G] [--execution E] [--edition E] [--out-key K]
                          [--start T --end T] [--serial HEX]
                          [--string-type ...] [--raw-ext ...] [--issuer NAME]
  testpki.py entitlements DIR --out-dir D --count N --product id:name:version:arch ...
                          [--owner O] [--start T --end T] [--serial-base DEC]
                          [--no-keys] [--key-type ...] [--issuer NAME]
  testpki.py intermediate DIR --name N --out-cert F --out-key K
                          [--start T --end T] [--issuer NAME]
  testpki.py server DIR --out-cert F --out-key K [--san IP:127.0.0.1 ...]
                          [--start T --end T] [--issuer NAME] [--no-chain]

Certificates made for one subject take --key-type rsa (default, 2048 bits),
ec (P-256), ed25519, or unknown: an RSA key whose algorithm identifier is
replaced by one no library knows (1.3.6.1.4.1.60431.9), so the certificate
parses but its key cannot be decoded.

"entitlements" makes COUNT entitlement certificates quickly for load tests:
one key shared by all of them, one "openssl ca" run per product; the
certificates are split evenly among the products in the order given, have
the serials SERIAL-BASE, SERIAL-BASE + 1, ... and are written as
D/<decimal serial>.pem (with D/<serial>-key.pem unless --no-keys).

Times are UTC in the form YYYYMMDDHHMMSSZ; openssl ca sets them exactly, so
expired and not-yet-valid certificates can be made.  --issuer NAME signs with
DIR/NAME.crt and DIR/NAME.key (default "ca", the root; "intermediate" is the
other CA that init makes).

init DIR makes (idempotent; safe when several processes run it at once):
  ca.crt ca.key                      root CA (self-signed)
  intermediate.crt intermediate.key  CA signed by the root
  server.crt server.key              for 127.0.0.1 (subjectAltName IP:127.0.0.1,
                                     DNS:localhost), signed by the intermediate;
                                     server.crt holds the server certificate
                                     followed by the intermediate, so a server
                                     that loads it as its chain file sends a
                                     chain that verifies against ca.crt
  client.crt client.key              generic TLS client certificate, signed by
                                     the root
Consumer, entitlement and product certificates are signed by the root unless
--issuer says otherwise.  Private keys are written with mode 0600.
"""

import argparse
import datetime
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile

PRODUCT_ARC = "1.3.6.1.4.1.60431.1.2"
OID_ID = PRODUCT_ARC + ".1"
OID_NAME = PRODUCT_ARC + ".2"
OID_VERSION = PRODUCT_ARC + ".3"
OID_ARCH = PRODUCT_ARC + ".4"
OID_GRADE = PRODUCT_ARC + ".5"
OID_EXECUTION = PRODUCT_ARC + ".6"
OID_EDITION = PRODUCT_ARC + ".7"

_STRING_TAGS = {"utf8": 0x0C, "printable": 0x13, "ia5": 0x16}

_KEY_ARGS = {
    "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
    "ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
    "ed25519": ["-algorithm", "ED25519"],
    "unknown": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
}
KEY_TYPES = tuple(sorted(_KEY_ARGS))

# rsaEncryption and 1.3.6.1.4.1.60431.9 encode to the same length, so one can
# replace the other without touching any length octet.
_RSA_ALGORITHM = bytes.fromhex("06092A864886F70D010101")
_UNKNOWN_ALGORITHM = bytes.fromhex("06092B0601040183D80F09")

INIT_FILES = ("ca.crt", "ca.key", "intermediate.crt", "intermediate.key",
              "server.crt", "server.key", "client.crt", "client.key")

_CA_CONF = """\
[ ca ]
default_ca = tca

[ tca ]
dir = {work}
database = {work}/index.txt
new_certs_dir = {work}
serial = {work}/serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
email_in_dn = no
default_days = 3650

[ anything ]
commonName = optional
organizationName = optional
organizationalUnitName = optional
countryName = optional
stateOrProvinceName = optional
localityName = optional
emailAddress = optional

[ req ]
distinguished_name = req_dn
prompt = no
utf8 = yes
string_mask = utf8only

[ req_dn ]
CN = placeholder
"""

_CA_EXT = """\
basicConstraints = critical,CA:TRUE{pathlen}
keyUsage = critical,keyCertSign,cRLSign,digitalSignature
subjectKeyIdentifier = hash
"""

_LEAF_EXT = """\
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class PkiError(Exception):
    pass


# ---------------------------------------------------------------- helpers

def _time(value, default_delta):
    if value:
        if not re.fullmatch(r"(\d{12}|\d{14})Z", value):
            raise PkiError("time must be YYYYMMDDHHMMSSZ: %r" % value)
        return value
    now = datetime.datetime.now(datetime.timezone.utc)
    return (now + default_delta).strftime("%Y%m%d%H%M%SZ")


def _start(value):
    return _time(value, datetime.timedelta(days=-1))


def _end(value):
    return _time(value, datetime.timedelta(days=3650))


def _run(args):
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise PkiError("%s failed:\n%s%s" % (" ".join(args),
                                             proc.stdout.decode(errors="replace"),
                                             proc.stderr.decode(errors="replace")))
    return proc.stdout


def _subject(cn=None, o=None):
    def esc(text):
        return re.sub(r"([\\/+=,])", r"\\\1", text)
    parts = []
    if o is not None:
        parts.append("/O=" + esc(o))
    if cn is not None:
        parts.append("/CN=" + esc(cn))
    return "".join(parts) or "/"


def _der_length(n):
    if n < 0x80:
        return bytes([n])
    out = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(out)]) + out


def der_string(text, string_type="utf8"):
    """DER encoding of text as an ASN.1 UTF8String, IA5String or PrintableString."""
    data = text.encode("utf-8")
    return bytes([_STRING_TAGS[string_type]]) + _der_length(len(data)) + data


def _serial_hex(serial):
    if serial is None:
        serial = os.urandom(16).hex()
    serial = str(serial).strip()
    if serial.lower().startswith("0x"):
        serial = serial[2:]
    if not re.fullmatch(r"[0-9A-Fa-f]{1,40}", serial):
        raise PkiError("serial must be 1 to 40 hexadecimal digits: %r" % serial)
    if len(serial) % 2:
        serial = "0" + serial
    return serial.upper()


def _write_atomic(src, dest, mode):
    dest = os.path.abspath(dest)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".testpki-", dir=os.path.dirname(dest))
    try:
        with os.fdopen(fd, "wb") as out, open(src, "rb") as inp:
            out.write(inp.read())
        os.chmod(tmp, mode)
        os.replace(tmp, dest)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _write_bytes(data, dest, mode):
    with tempfile.NamedTemporaryFile(delete=False) as tmp:
        tmp.write(data)
    try:
        _write_atomic(tmp.name, dest, mode)
    finally:
        os.unlink(tmp.name)


def _pem_der(pem):
    import base64
    lines = [l for l in pem.decode().splitlines() if l and not l.startswith("-----")]
    return base64.b64decode("".join(lines))


def _der_pem(der):
    import base64
    text = base64.b64encode(der).decode()
    body = "\n".join(text[i:i + 64] for i in range(0, len(text), 64))
    return ("-----BEGIN CERTIFICATE-----\n%s\n-----END CERTIFICATE-----\n" % body).encode()


def _unknown_key_algorithm(cert_file):
    with open(cert_file, "rb") as f:
        der = _pem_der(f.read())
    if der.count(_RSA_ALGORITHM) != 1:
        raise PkiError("cannot find the key algorithm in %s" % cert_file)
    with open(cert_file, "wb") as f:
        f.write(_der_pem(der.replace(_RSA_ALGORITHM, _UNKNOWN_ALGORITHM)))


def _genkey(key, key_type):
    if key_type not in _KEY_ARGS:
        raise PkiError("key type must be one of %s: %r" % (", ".join(KEY_TYPES), key_type))
    _run(["openssl", "genpkey"] + _KEY_ARGS[key_type] + ["-out", key])


def _issue(dir, subject, cert_out, key_out, extensions, start=None, end=None,
           serial=None, issuer="ca", selfsign=False, append=None, key_type="rsa"):
    """Makes a key and a certificate signed by DIR/<issuer>.crt (or self-signed)."""
    with tempfile.TemporaryDirectory(prefix="testpki-") as work:
        with open(os.path.join(work, "openssl.cnf"), "w") as conf:
            conf.write(_CA_CONF.format(work=work))
        with open(os.path.join(work, "index.txt"), "w"):
            pass
        with open(os.path.join(work, "serial"), "w") as f:
            f.write(_serial_hex(serial) + "\n")
        with open(os.path.join(work, "ext.cnf"), "w") as f:
            f.write("[ ext ]\n" + extensions)
        cnf = os.path.join(work, "openssl.cnf")
        key = os.path.join(work, "key.pem")
        csr = os.path.join(work, "req.csr")
        crt = os.path.join(work, "cert.pem")
        _genkey(key, key_type)
        _run(["openssl", "req", "-new", "-config", cnf, "-utf8", "-key", key,
              "-subj", subject, "-out", csr])
        args = ["openssl", "ca", "-batch", "-config", cnf, "-in", csr, "-out", crt,
                "-notext", "-preserveDN", "-utf8", "-md", "sha256",
                "-startdate", _start(start), "-enddate", _end(end),
                "-extfile", os.path.join(work, "ext.cnf"), "-extensions", "ext"]
        if selfsign:
            args += ["-selfsign", "-keyfile", key]
        else:
            args += ["-cert", os.path.join(dir, issuer + ".crt"),
                     "-keyfile", os.path.join(dir, issuer + ".key")]
        _run(args)
        if key_type == "unknown":
            _unknown_key_algorithm(crt)
        if append:
            with open(crt, "ab") as out:
                for extra in append:
                    with open(extra, "rb") as inp:
                        out.write(inp.read())
        if key_out:
            _write_atomic(key, key_out, 0o600)
        _write_atomic(crt, cert_out, 0o644)
    return cert_out


def _raw_ext_lines(raw_ext):
    lines = []
    for item in raw_ext or ():
        oid, _, hexval = item.partition("=")
        if not re.fullmatch(r"\d+(\.\d+)+", oid) or not re.fullmatch(r"([0-9A-Fa-f]{2})+", hexval):
            raise PkiError("raw extension must be OID=DERHEX: %r" % item)
        lines.append("%s = DER:%s\n" % (oid, hexval.upper()))
    return lines


def _string_ext_lines(pairs, string_type):
    lines = []
    for oid, value in pairs:
        if value is not None:
            lines.append("%s = DER:%s\n" % (oid, der_string(value, string_type).hex().upper()))
    return lines


def _check_unique(lines):
    seen = set()
    for line in lines:
        oid = line.split("=", 1)[0].strip()
        if oid in seen:
            raise PkiError("extension %s given twice; a certificate made here holds "
                           "each identifier once" % oid)
        seen.add(oid)


def _parse_product(value):
    if isinstance(value, (tuple, list)):
        if len(value) != 4:
            raise PkiError("a product is (id, name, version, arch)")
        return tuple(value)
    parts = value.split(":")
    if len(parts) < 4:
        raise PkiError("product must be id:name:version:arch: %r" % value)
    return parts[0], ":".join(parts[1:-2]), parts[-2], parts[-1]


# ---------------------------------------------------------------- API

def init(dir):
    """Makes the root CA, the intermediate, the server and the client certificate
    in dir, unless all of them are already there. Returns dir."""
    dir = os.path.abspath(dir)
    complete = lambda: all(os.path.exists(os.path.join(dir, f)) for f in INIT_FILES)
    # Checked before the lock too, so a process without write access (a test
    # that dropped root) can still use a finished directory.
    if complete():
        return dir
    os.makedirs(dir, exist_ok=True)
    with open(os.path.join(dir, ".testpki.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if complete():
            return dir
        p = lambda name: os.path.join(dir, name)
        _issue(dir, _subject("Morvek Test Root CA", "Morvek Test"), p("ca.crt"), p("ca.key"),
               _CA_EXT.format(pathlen=""), selfsign=True)
        _issue(dir, _subject("Morvek Test Intermediate CA", "Morvek Test"),
               p("intermediate.crt"), p("intermediate.key"),
               _CA_EXT.format(pathlen=",pathlen:0") + "authorityKeyIdentifier = keyid\n")
        _issue(dir, _subject("127.0.0.1", "Morvek Test"), p("server.crt"), p("server.key"),
               _LEAF_EXT + "extendedKeyUsage = serverAuth\n"
               "subjectAltName = IP:127.0.0.1,DNS:localhost\n",
               issuer="intermediate", append=[p("intermediate.crt")])
        _issue(dir, _subject("morvek-test-client", "Morvek Test"), p("client.crt"),
               p("client.key"), _LEAF_EXT + "extendedKeyUsage = clientAuth\n")
    return dir


def intermediate(dir, name, cert, key, start=None, end=None, issuer="ca"):
    """An extra CA certificate (for example an expired intermediate)."""
    return _issue(dir, _subject(name, "Morvek Test"), cert, key,
                  _CA_EXT.format(pathlen="") + "authorityKeyIdentifier = keyid\n",
                  start=start, end=end, issuer=issuer)


def server(dir, cert, key, san=("IP:127.0.0.1", "DNS:localhost"), start=None, end=None,
           issuer="intermediate", chain=True):
    """A server certificate; with chain, the issuer's certificate follows it in cert."""
    append = [os.path.join(dir, issuer + ".crt")] if chain and issuer != "ca" else None
    return _issue(dir, _subject("127.0.0.1", "Morvek Test"), cert, key,
                  _LEAF_EXT + "extendedKeyUsage = serverAuth\n"
                  "subjectAltName = %s\n" % ",".join(san),
                  start=start, end=end, issuer=issuer, append=append)


def consumer(dir, uuid, owner, cert, key, start=None, end=None, issuer="ca"):
    """A consumer identity certificate: CN = uuid, O = owner."""
    return _issue(dir, _subject(uuid, owner), cert, key,
                  _LEAF_EXT + "extendedKeyUsage = clientAuth\n",
                  start=start, end=end, issuer=issuer)


def entitlement(dir, id, owner, serial, cert, key, start=None, end=None, products=(),
                grade=None, issuer="ca", string_type="utf8", raw_ext=None, key_type="rsa"):
    """An entitlement certificate: CN = entitlement id, O = owner, the given serial
    (hexadecimal) and the product extensions of at most one product."""
    products = [_parse_product(p) for p in (products or ())]
    if len(products) > 1:
        raise PkiError("the product arc holds one product per certificate")
    pairs = []
    if products:
        pid, name, version, arch = products[0]
        pairs = [(OID_ID, pid), (OID_NAME, name), (OID_VERSION, version), (OID_ARCH, arch)]
    pairs.append((OID_GRADE, grade))
    lines = _string_ext_lines(pairs, string_type) + _raw_ext_lines(raw_ext)
    _check_unique(lines)
    return _issue(dir, _subject(id, owner), cert, key,
                  _LEAF_EXT + "extendedKeyUsage = clientAuth\n" + "".join(lines),
                  start=start, end=end, serial=serial, issuer=issuer, key_type=key_type)


def product(dir, id, name, version, arch, cert, grade=None, execution=None, edition=None,
            key=None, start=None, end=None, serial=None, issuer="ca", string_type="utf8",
            raw_ext=None, key_type="rsa"):
    """A product certificate with the product extensions as strings."""
    pairs = [(OID_ID, id), (OID_NAME, name), (OID_VERSION, version), (OID_ARCH, arch),
             (OID_GRADE, grade), (OID_EXECUTION, execution), (OID_EDITION, edition)]
    lines = _string_ext_lines(pairs, string_type) + _raw_ext_lines(raw_ext)
    _check_unique(lines)
    return _issue(dir, _subject("Product " + str(id), None), cert, key,
                  _LEAF_EXT + "".join(lines), start=start, end=end, serial=serial,
                  issuer=issuer, key_type=key_type)


def entitlements(dir, out_dir, count, products, owner="bench", start=None, end=None,
                 serial_base=4096, keys=True, key_type="rsa", issuer="ca"):
    """count entitlement certificates sharing one key, split evenly among
    products (each (id, name, version, arch)) in order, with consecutive
    serials from serial_base, written as out_dir/<serial>.pem and, with keys,
    out_dir/<serial>-key.pem. Returns the certificate paths in serial order."""
    products = [_parse_product(p) for p in products]
    if count < 0 or not products:
        raise PkiError("entitlements need a count and at least one product")
    made = []
    with tempfile.TemporaryDirectory(prefix="testpki-") as work:
        key = os.path.join(work, "key.pem")
        csr = os.path.join(work, "req.csr")
        _genkey(key, key_type)
        with open(key, "rb") as f:
            key_bytes = f.read()
        serial = serial_base
        for index, (pid, name, version, arch) in enumerate(products):
            share = count // len(products) + (1 if index < count % len(products) else 0)
            if share == 0:
                continue
            group = os.path.join(work, "g%d" % index)
            os.mkdir(group)
            with open(os.path.join(group, "openssl.cnf"), "w") as conf:
                conf.write(_CA_CONF.format(work=group))
            open(os.path.join(group, "index.txt"), "w").close()
            with open(os.path.join(group, "serial"), "w") as f:
                f.write(_serial_hex("%X" % serial) + "\n")
            pairs = [(OID_ID, pid), (OID_NAME, name), (OID_VERSION, version), (OID_ARCH, arch)]
            lines = _string_ext_lines(pairs, "utf8")
            with open(os.path.join(group, "ext.cnf"), "w") as f:
                f.write("[ ext ]\n" + _LEAF_EXT + "extendedKeyUsage = clientAuth\n" + "".join(lines))
            cnf = os.path.join(group, "openssl.cnf")
            _run(["openssl", "req", "-new", "-config", cnf, "-utf8", "-key", key,
                  "-subj", _subject("ent-" + pid, owner), "-out", csr])
            _run(["openssl", "ca", "-batch", "-config", cnf, "-notext", "-utf8",
                  "-md", "sha256", "-startdate", _start(start), "-enddate", _end(end),
                  "-cert", os.path.join(dir, issuer + ".crt"),
                  "-keyfile", os.path.join(dir, issuer + ".key"),
                  "-extfile", os.path.join(group, "ext.cnf"), "-extensions", "ext",
                  "-out", os.path.join(group, "last.pem"), "-infiles"] + [csr] * share)
            for number in range(serial, serial + share):
                issued = os.path.join(group, _serial_hex("%X" % number) + ".pem")
                if key_type == "unknown":
                    _unknown_key_algorithm(issued)
                cert = os.path.join(out_dir, "%d.pem" % number)
                _write_atomic(issued, cert, 0o644)
                if keys:
                    _write_bytes(key_bytes, os.path.join(out_dir, "%d-key.pem" % number), 0o600)
                made.append(cert)
            serial += share
    return made


# ---------------------------------------------------------------- command line

def _parser():
    ap = argparse.ArgumentParser(description="Test PKI made with the openssl command")
    sub = ap.add_subparsers(dest="cmd", required=True)

    def common(p, key_required=True, dates=True):
        p.add_argument("dir")
        p.add_argument("--out-cert", required=True)
        p.add_argument("--out-key", required=key_required)
        if dates:
            p.add_argument("--start")
            p.add_argument("--end")
        p.add_argument("--issuer")

    def key_type(p):
        p.add_argument("--key-type", choices=KEY_TYPES, default="rsa")

    def strings(p):
        p.add_argument("--string-type", choices=sorted(_STRING_TAGS), default="utf8")
        p.add_argument("--raw-ext", action="append", default=[])

    p = sub.add_parser("init")
    p.add_argument("dir")

    p = sub.add_parser("consumer")
    common(p)
    p.add_argument("--uuid", required=True)
    p.add_argument("--owner", required=True)

    p = sub.add_parser("entitlement")
    common(p)
    p.add_argument("--id", required=True)
    p.add_argument("--owner", required=True)
    p.add_argument("--serial", required=True)
    p.add_argument("--product", action="append", default=[])
    p.add_argument("--grade")
    strings(p)
    key_type(p)

    p = sub.add_parser("entitlements")
    p.add_argument("dir")
    p.add_argument("--out-dir", required=True)
    p.add_argument("--count", type=int, required=True)
    p.add_argument("--product", action="append", default=[], required=True)
    p.add_argument("--owner", default="bench")
    p.add_argument("--start")
    p.add_argument("--end")
    p.add_argument("--serial-base", type=int, default=4096)
    p.add_argument("--no-keys", action="store_true")
    p.add_argument("--issuer")
    key_type(p)

    p = sub.add_parser("product")
    common(p, key_required=False)
    p.add_argument("--id", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--arch", required=True)
    p.add_argument("--grade")
    p.add_argument("--execution")
    p.add_argument("--edition")
    p.add_argument("--serial")
    strings(p)
    key_type(p)

    p = sub.add_parser("intermediate")
    common(p)
    p.add_argument("--name", required=True)

    p = sub.add_parser("server")
    common(p)
    p.add_argument("--san", action="append")
    p.add_argument("--no-chain", action="store_true")
    return ap


def main(argv=None):
    a = _parser().parse_args(argv)
    try:
        if a.cmd == "init":
            init(a.dir)
            return 0
        issuer = {"issuer": a.issuer} if a.issuer else {}
        if a.cmd == "consumer":
            consumer(a.dir, a.uuid, a.owner, a.out_cert, a.out_key, a.start, a.end, **issuer)
        elif a.cmd == "entitlement":
            entitlement(a.dir, a.id, a.owner, a.serial, a.out_cert, a.out_key, a.start, a.end,
                        products=a.product, grade=a.grade, string_type=a.string_type,
                        raw_ext=a.raw_ext, key_type=a.key_type, **issuer)
        elif a.cmd == "entitlements":
            entitlements(a.dir, a.out_dir, a.count, a.product, owner=a.owner, start=a.start,
                         end=a.end, serial_base=a.serial_base, keys=not a.no_keys,
                         key_type=a.key_type, **issuer)
        elif a.cmd == "product":
            product(a.dir, a.id, a.name, a.version, a.arch, a.out_cert, grade=a.grade,
                    execution=a.execution, edition=a.edition, key=a.out_key, start=a.start,
                    end=a.end, serial=a.serial, string_type=a.string_type,
                    raw_ext=a.raw_ext, key_type=a.key_type, **issuer)
        elif a.cmd == "intermediate":
            intermediate(a.dir, a.name, a.out_cert, a.out_key, a.start, a.end, **issuer)
        elif a.cmd == "server":
            server(a.dir, a.out_cert, a.out_key,
                   san=a.san or ("IP:127.0.0.1", "DNS:localhost"), start=a.start, end=a.end,
                   chain=not a.no_chain, **issuer)
    except (PkiError, OSError) as e:
        print("testpki: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

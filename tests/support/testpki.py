"""The test server's certificates, made in its own process with the
cryptography package (no openssl command is started).

Consumer and entitlement certificates hold what the C++ test support
(tests/support/test_pki.cpp) puts in them, are signed by the test PKI's root
(DIR/ca.crt and DIR/ca.key unless another issuer is named) and take their
keys from the part of the PKI directory's key pool kept for the test server
(DIR/pool/server-rsa-<n>.key), each once, so no key issued here equals one a
test made itself; once they are used up, fresh keys are generated, so every
certificate one server process issues gets a key of its own.

  consumer(dir, uuid, owner, cert, key, start=None, end=None, issuer="ca")
      CN = uuid, O = owner, a random serial, extendedKeyUsage clientAuth.
  entitlement(dir, id, owner, serial, cert, key, start=None, end=None,
              products=(), grade=None, issuer="ca")
      CN = entitlement id, O = owner, the given serial (1 to 40 hexadecimal
      digits), and the product extensions (UTF8String values) of at most one
      product (id, name, version, arch) and of the grade.

Both start with basicConstraints (critical, CA:FALSE), keyUsage (critical,
digitalSignature and keyEncipherment), subjectKeyIdentifier and
authorityKeyIdentifier (the issuer's key identifier), in this order. Times
are UTC "YYYYMMDDHHMMSSZ"; by default a certificate is valid from yesterday
for ten years. Keys are written with mode 0600, certificates with 0644, each
file atomically.
"""

import datetime
import os
import re
import tempfile
import threading

from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.hazmat.primitives.serialization import (Encoding, NoEncryption, PrivateFormat,
                                                          load_pem_private_key)
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID, ObjectIdentifier

PRODUCT_ARC = "1.3.6.1.4.1.60431.1.2"
OID_ID = PRODUCT_ARC + ".1"
OID_NAME = PRODUCT_ARC + ".2"
OID_VERSION = PRODUCT_ARC + ".3"
OID_ARCH = PRODUCT_ARC + ".4"
OID_GRADE = PRODUCT_ARC + ".5"

POOL_PREFIX = "server-rsa-"
# Upper bound of O and CN (characters), as OpenSSL enforces it for the C++ side.
NAME_BOUND = 64

_pool_lock = threading.Lock()
_pool_next = {}


class PkiError(Exception):
    pass


def _load_own_key(pem):
    """A key of the test PKI, which this suite made itself. cryptography runs
    a full consistency check (primality tests) on every RSA key it loads,
    some 35 ms each with OpenSSL 3 and most of what issuing a certificate
    costs; these keys need none."""
    try:
        return load_pem_private_key(pem, password=None, unsafe_skip_rsa_key_validation=True)
    except TypeError:
        # cryptography before 39 (Debian 12 has 38) has no such parameter,
        # only its backend's switch for the same thing.
        from cryptography.hazmat.backends.openssl.backend import backend
        backend._rsa_skip_check_key = True
        return load_pem_private_key(pem, password=None)


def _time(value, default_delta):
    if not value:
        now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None, microsecond=0)
        return now + default_delta
    if re.fullmatch(r"\d{12}Z", value):
        # UTCTime: two-digit years from 50 are 19xx.
        value = ("19" if int(value[:2]) >= 50 else "20") + value
    if re.fullmatch(r"\d{14}Z", value):
        return datetime.datetime.strptime(value, "%Y%m%d%H%M%SZ")
    raise PkiError("time must be YYYYMMDDHHMMSSZ: %r" % value)


def _serial(serial):
    if serial is None:
        return int.from_bytes(os.urandom(16), "big")
    text = str(serial).strip()
    if text.lower().startswith("0x"):
        text = text[2:]
    if not re.fullmatch(r"[0-9A-Fa-f]{1,40}", text):
        raise PkiError("serial must be 1 to 40 hexadecimal digits: %r" % serial)
    return int(text, 16)


def _subject(cn, o):
    attributes = []
    for oid, value in ((NameOID.ORGANIZATION_NAME, o), (NameOID.COMMON_NAME, cn)):
        # An empty field is left out, a value beyond the bound refused, as
        # OpenSSL does for the C++ side.
        if not value:
            continue
        if len(value) > NAME_BOUND:
            raise PkiError("%s longer than %d characters: %r" % (oid._name, NAME_BOUND, value))
        attributes.append(x509.NameAttribute(oid, value))
    return x509.Name(attributes)


def _der_length(n):
    if n < 0x80:
        return bytes([n])
    out = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(out)]) + out


def der_utf8(text):
    """DER encoding of text as an ASN.1 UTF8String."""
    data = text.encode("utf-8")
    return b"\x0c" + _der_length(len(data)) + data


def _write_atomic(data, dest, mode):
    dest = os.path.abspath(dest)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    fd, tmp = tempfile.mkstemp(prefix=".testpki-", dir=os.path.dirname(dest))
    try:
        with os.fdopen(fd, "wb") as out:
            out.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, dest)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _pool_files(dir):
    pool = os.path.join(dir, "pool")
    try:
        names = os.listdir(pool)
    except OSError as e:
        raise PkiError("no key pool in %s: %s" % (dir, e))
    numbered = []
    for name in names:
        match = re.fullmatch(re.escape(POOL_PREFIX) + r"(\d+)\.key", name)
        if match:
            numbered.append((int(match.group(1)), os.path.join(pool, name)))
    if not numbered:
        raise PkiError("no %s keys in %s" % (POOL_PREFIX, pool))
    return [path for _, path in sorted(numbered)]


def _next_key(dir):
    """This process's next pooled key, or a fresh one once the pool's are
    used up: (key object, PEM bytes)."""
    files = _pool_files(dir)
    with _pool_lock:
        index = _pool_next.get(dir, 0)
        _pool_next[dir] = index + 1
    if index >= len(files):
        key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        return key, key.private_bytes(Encoding.PEM, PrivateFormat.PKCS8, NoEncryption())
    with open(files[index], "rb") as f:
        pem = f.read()
    return _load_own_key(pem), pem


def _load_issuer(dir, issuer):
    with open(os.path.join(dir, issuer + ".crt"), "rb") as f:
        cert = x509.load_pem_x509_certificate(f.read())
    with open(os.path.join(dir, issuer + ".key"), "rb") as f:
        key = _load_own_key(f.read())
    return cert, key


def _issue(dir, cn, o, cert_out, key_out, extensions, start, end, serial, issuer):
    issuer_cert, issuer_key = _load_issuer(dir, issuer)
    key, key_pem = _next_key(dir)
    issuer_skid = issuer_cert.extensions.get_extension_for_class(x509.SubjectKeyIdentifier).value
    builder = (x509.CertificateBuilder()
               .subject_name(_subject(cn, o))
               .issuer_name(issuer_cert.subject)
               .public_key(key.public_key())
               .serial_number(_serial(serial))
               .not_valid_before(_time(start, datetime.timedelta(days=-1)))
               .not_valid_after(_time(end, datetime.timedelta(days=3650))))
    leaf = [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (x509.KeyUsage(digital_signature=True, content_commitment=False, key_encipherment=True,
                       data_encipherment=False, key_agreement=False, key_cert_sign=False,
                       crl_sign=False, encipher_only=False, decipher_only=False), True),
        (x509.SubjectKeyIdentifier.from_public_key(key.public_key()), False),
        (x509.AuthorityKeyIdentifier.from_issuer_subject_key_identifier(issuer_skid), False),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), False),
    ]
    for extension, critical in leaf + extensions:
        builder = builder.add_extension(extension, critical=critical)
    cert = builder.sign(issuer_key, hashes.SHA256())
    _write_atomic(key_pem, key_out, 0o600)
    _write_atomic(cert.public_bytes(Encoding.PEM), cert_out, 0o644)
    return cert_out


def _string_extensions(pairs):
    return [(x509.UnrecognizedExtension(ObjectIdentifier(oid), der_utf8(value)), False)
            for oid, value in pairs if value is not None]


def consumer(dir, uuid, owner, cert, key, start=None, end=None, issuer="ca"):
    """A consumer identity certificate: CN = uuid, O = owner."""
    return _issue(dir, uuid, owner, cert, key, [], start, end, None, issuer)


def entitlement(dir, id, owner, serial, cert, key, start=None, end=None, products=(),
                grade=None, issuer="ca"):
    """An entitlement certificate: CN = entitlement id, O = owner, the given serial
    (hexadecimal) and the product extensions of at most one product."""
    products = [tuple(p) for p in (products or ())]
    if len(products) > 1:
        raise PkiError("the product arc holds one product per certificate")
    if any(len(p) != 4 for p in products):
        raise PkiError("a product is (id, name, version, arch)")
    pairs = []
    if products:
        pid, name, version, arch = products[0]
        pairs = [(OID_ID, pid), (OID_NAME, name), (OID_VERSION, version), (OID_ARCH, arch)]
    pairs.append((OID_GRADE, grade))
    return _issue(dir, id, owner, cert, key, _string_extensions(pairs), start, end, serial, issuer)

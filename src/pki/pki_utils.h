#pragma once

#include <openssl/asn1.h>
#include <openssl/x509.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

namespace pki {

// RFC 2253 form: most specific attribute first, ',' between attributes.
std::string X509NameToString(X509_NAME* name);
std::string ASN1TimeToString(const ASN1_TIME* time);
// Seconds since the epoch; the ASN.1 time is UTC whatever the host's zone.
time_t ASN1TimeToCTime(const ASN1_TIME* time);
// The same in 64 bits, whatever the width of time_t; 0 for null or a time
// that cannot be read.
std::int64_t ASN1TimeToSeconds(const ASN1_TIME* time);

// A serial number in decimal, a negative one with a leading '-'.
std::string decimalSerial(const ASN1_INTEGER* serial);
// A serial number as entitlements are named by it: upper-case hexadecimal,
// left-padded with '0' to 40 digits (a longer one is not shortened).
std::string entitlementSerial(const ASN1_INTEGER* serial);

// Attributes of a printed name; every blank is dropped from keys and values.
std::unordered_map<std::string, std::string> parseString(const std::string& text);

// Turns every literal backslash-n into a line feed.
std::string format(const std::string& text);

// Whether PEM text holds a private key (of any kind, encrypted or not),
// which decides that the file holding it is private.
bool holdsPrivateKey(const std::string& content);

// Writes PEM text atomically, creating missing directories. Text holding a
// private key gets mode 0600, anything else 0644.
bool writeCert(const std::string& content, const std::string& path);
bool writeCert(const std::string& content, const std::string& path, mode_t mode);

} // namespace pki

// Verification and the server CA live beside these helpers; callers that
// include this header get them too.
#include "pki/ca.h"
#include "pki/verify.h"

#pragma once

#include <cpprest/json.h>

#include <string>

namespace ms::test {

// The subscription server's reply to a registration, as far as the library
// reads it: the consumer's uuid, its owner and its identity certificate and
// key (plus members the library ignores).
inline web::json::value registrationReply(const std::string& uuid, const std::string& owner,
                                          const std::string& key, const std::string& cert)
{
    auto record = web::json::value::object();
    record["uuid"] = web::json::value::string(uuid);
    record["owner"]["key"] = web::json::value::string(owner);
    record["owner"]["displayName"] = web::json::value::string("ignored");
    record["idCert"]["key"] = web::json::value::string(key);
    record["idCert"]["cert"] = web::json::value::string(cert);
    record["name"] = web::json::value::string("host.example");
    return record;
}

} // namespace ms::test

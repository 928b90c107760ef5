#pragma once

#include <cpprest/http_msg.h>

#include <string>

// Colour trace of the REST client's traffic on standard error, switched on
// per kind by environment variables that are read again for every request.
namespace debug {

bool isEnvEnabled(const std::string& name);
bool isDebugRequestEnabled();
bool isDebugRequestHeaderEnabled();
bool isDebugRequestBodyEnabled();
bool isDebugResponseEnabled();

std::string green(const std::string& text);
std::string red(const std::string& text);

// PEM private-key blocks in text replaced by a marker, so that a trace of a
// registration or entitlement reply never shows a key.
std::string maskPrivateKeys(const std::string& text);

void printRequest(const web::http::http_request& request);
void printHeaders(const web::http::http_headers& headers);
void printRequestBody(const web::http::http_request& request);
void printResponse(const web::http::http_response& response);

} // namespace debug

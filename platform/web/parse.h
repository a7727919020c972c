#pragma once
// Reading a request head and body with Beast's parser: the checks the server adds to it, shared
// by the server and parse_request_bytes. Only platform/web sources include this (Beast).
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "platform/web/request.h"
#include "platform/web/server.h"

namespace kivo::web::parse {

namespace http = boost::beast::http;

// Empty when the head is acceptable, else the detail of a 400 answer: framing the parser would
// otherwise read past (a Transfer-Encoding other than one final chunked), and a missing,
// repeated or malformed Host.
std::string_view head_problem(const http::request_parser<http::string_body>& parser);
// The request as handlers see it, from a parsed message; `body` false leaves the body
// (maybe still being read) alone.
Request to_request(http::request<http::string_body>& msg, bool body = true);
// Header and body limits of the options.
void configure(http::request_parser<http::string_body>& parser, const ServerOptions& options);
// Refusal of a parse error: status and detail; status 0 when the input just ended early.
std::pair<int, std::string_view> parse_refusal(const boost::beast::error_code& ec);

}  // namespace kivo::web::parse

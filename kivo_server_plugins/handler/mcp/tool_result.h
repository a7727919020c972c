#pragma once
// The tool result of a payload: an error result when the payload reports a failure by its own
// shape, so that a client sees `isError` where the payload says the call failed.
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

#include "platform/mcp/types.h"

namespace kivo::handler::mcp {

// Whether `payload` is, or holds as a route's envelope `data`, an object with "success": false
// or "status": "error". A `data` text that is such an object's JSON counts as well: the code
// interpreter answers its error record so.
bool reports_failure(const boost::json::value& payload);

// The payload as a tool result, built in `sp`; marked an error when it reports a failure.
kivo::mcp::ToolResult tool_result(const boost::json::value& payload,
                                  boost::json::storage_ptr sp = {});

}  // namespace kivo::handler::mcp

#pragma once
// The tool map of an ACI.dev app: function definitions of the platform's search answer, keyed by
// route key.
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace kivo::acidev {

// The piece of the function name behind its last "__", lower-cased (the whole name without one).
std::string tool_key(const std::string& function_name);

// Key → {name, description, input_schema}, in the answer's order, a later function replacing an
// earlier one of the same key in place. std::invalid_argument for a definition that is not an
// object with a text "name", a "description" and an "input_schema".
boost::json::object tool_map(const boost::json::array& definitions);

}  // namespace kivo::acidev

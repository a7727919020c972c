#pragma once
// Lays one mapping over another, the first one winning at every depth.
#include <boost/json/object.hpp>

namespace kivo::common {

// A new mapping: the members of `dict1`, then those only `dict2` has; where both hold a
// mapping under a key, the two are combined the same way. Neither argument changes.
boost::json::object combine_dict_recursive(const boost::json::object& dict1,
                                           const boost::json::object& dict2);

}  // namespace kivo::common

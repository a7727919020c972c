#include "kivo_server_plugins/acidev/tools.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kivo::acidev {

namespace json = boost::json;

std::string tool_key(const std::string& function_name) {
  const std::size_t separator = function_name.rfind("__");
  std::string key =
      separator == std::string::npos ? function_name : function_name.substr(separator + 2);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return key;
}

json::object tool_map(const json::array& definitions) {
  json::object tools;
  for (const json::value& item : definitions) {
    const json::object* definition = item.if_object();
    if (!definition) throw std::invalid_argument("A function definition is not a JSON object");
    const json::value* name = definition->if_contains("name");
    if (!name || !name->is_string())
      throw std::invalid_argument("A function definition has no text \"name\"");
    const std::string function_name(name->get_string());
    const json::value* description = definition->if_contains("description");
    const json::value* input_schema = definition->if_contains("input_schema");
    if (!description || !input_schema)
      throw std::invalid_argument("The function definition " + function_name +
                                  " lacks \"description\" or \"input_schema\"");
    tools[tool_key(function_name)] = json::object{
        {"name", function_name}, {"description", *description}, {"input_schema", *input_schema}};
  }
  return tools;
}

}  // namespace kivo::acidev

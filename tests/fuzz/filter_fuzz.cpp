// The response filter language: a request's `response_fields` and `response_filters` read by
// the request model, then applied to the data as the handler wrapper does, in one pass (filter
// and select each kept element) and in two (filter everything, then select). Both must agree.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>

#include "kivo_server_plugins/common/filter/filter.h"
#include "kivo_server_plugins/handler/model.h"
#include "platform/kivo_core/json.h"

namespace json = boost::json;
namespace filter = kivo::common::filter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  json::parse_options po;
  po.max_depth = 64;
  json::error_code ec;
  json::value input = json::parse(text, ec, {}, po);
  if (ec || !input.is_object()) return 0;
  // {"data": <items>, "response_fields": ..., "response_filters": ...}
  json::value items =
      input.get_object().contains("data") ? input.get_object()["data"] : json::value();
  // The items are copied out first, then removed so that the model is validated on the request's
  // own fields alone. Absent data becomes null.
  input.get_object().erase("data");

  kivo::handler::BaseRequestModel model;
  try {
    model = kivo::record::validate<kivo::handler::BaseRequestModel>(input);
  } catch (const kivo::record::ValidationError&) {
    return 0;
  }
  // These calls stand outside any try block, so an unreadable date string must not make the parser
  // throw.
  for (const char* date : {"from_date", "to_date"}) {
    if (const json::value* d = input.get_object().if_contains(date); d && d->is_string())
      (void)filter::_parse_date(std::string(d->get_string()));
  }
  std::optional<kivo_core::FieldSelection> selection;
  if (model.response_fields) selection.emplace(*model.response_fields);
  const std::vector<filter::CustomFieldFilter> filters =
      model.response_filters.value_or(std::vector<filter::CustomFieldFilter>{});

  // Stays empty when filtering or selecting throws invalid_argument; that emptiness is compared
  // with the outcome of the single pass below.
  std::optional<json::value> two_pass;
  try {
    json::value filtered = filter::filter_items_by_custom_fields(items, filters);
    two_pass = selection ? selection->select(filtered) : std::move(filtered);
  } catch (const std::invalid_argument&) {
  }

  // Without filters, or with data that is neither a list nor an object, only the two-pass route
  // runs and nothing is compared.
  if (filters.empty() || (!items.is_array() && !items.is_object())) return 0;
  const bool single = items.is_object();
  json::array picked;
  filter::KeptElement pick;
  // Gathers the selected form of each kept element during filtering. With no selection the
  // callback stays empty and the filter's own output is the result.
  if (selection) pick = [&](const json::value& e) { picked.push_back(selection->select(e)); };
  std::vector<json::value> retained;
  std::optional<json::value> one_pass;
  try {
    // Works on a copy, so the original items stay intact.
    auto out = filter::filter_items_checked(
        json::value(items), filters, &retained, [](const json::value&) { return true; }, pick);
    if (!out) std::abort();  // the check never refuses
    if (selection) {
      // A single object must reach the callback exactly once, and its result is that element
      // itself, not a list of one. For a list, the result is the array of everything picked,
      // possibly empty.
      if (single && picked.size() != 1) std::abort();
      one_pass = single ? picked.at(0) : json::value(std::move(picked));
    } else {
      one_pass = std::move(*out);
    }
  } catch (const std::invalid_argument&) {
    // Refusals must agree as well: if the single pass throws, the two-pass route must have thrown
    // too. The last comparison covers the reverse, where only the two-pass route refused.
    if (two_pass) std::abort();
    return 0;
  }
  if (!two_pass || *one_pass != *two_pass) std::abort();
  return 0;
}

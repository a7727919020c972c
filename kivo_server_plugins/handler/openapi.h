#pragma once
// The published API description: every endpoint the HTTP serving handler registers, as an
// OpenAPI 3.1 document whose schemas come from the typed records' JSON Schema export.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/handler/route_handler.h"
#include "kivo_server_plugins/handler/router.h"

namespace kivo::handler {

// The group of a plugin's endpoints: the prefix without leading and trailing "/", each letter
// upper case at the start or after a non-letter and lower case elsewhere ("google_drive" gives
// "Google_Drive"); empty when nothing is left.
std::string api_tag(std::string_view prefix);

// What documents a handler's success answer.
struct ResponseModel {
  enum class Kind { Envelope, Redirect, Streamed };
  Kind kind = Kind::Envelope;
  TypeRef data;  // Envelope: the data type
  TypeRef meta;  // Envelope: the meta type; null allows any value
};

// The model for a declared result type: none without one; a pair gives data and meta; a
// redirect or streamed response is documented as such; any other type is the data.
std::optional<ResponseModel> response_model_for(const TypeRef& declared);

// The summary of an operation: the first sentence of its documentation (up to the first ".",
// "!" or "?" before a space, or the end of the first paragraph), white space collapsed; the
// handler's name in words when the documentation is empty.
std::string operation_summary(std::string_view doc, std::string_view name);

// One registered endpoint, as the serving handler saw it.
struct EndpointDoc {
  HttpMethod method = HttpMethod::GET;
  std::string path;   // the full path, "{name}" and "{name:path}" parameters included
  std::string group;  // the plugin's name; distinguishes handlers of the same name
  std::string tag;    // empty: no tag
  RouteHandler handler;
  bool authenticated = false;                   // the API-key check runs
  const ParamInfo* body = nullptr;              // the request model, when there is one
  bool body_is_form = false;                    // read as multipart/form-data
  std::vector<std::string> json_form_fields{};  // form fields sent as JSON parts
  std::optional<boost::json::object> ok;  // the documented 200 (or 302) answer; none: any value
};

// Thread-safe: endpoints are added while the document is being served (remote plugins register
// their tool routes in the background).
class ApiDescription {
 public:
  void set_info(std::string title, std::string version);
  void set_tag_description(const std::string& tag, const std::string& description);
  // The server the document names (its "servers"); empty names none.
  void set_server(std::string url);

  // The documented success answer of `model`; its schemas join the components. Throws when a
  // type cannot be described (a plain record that contains itself).
  boost::json::object success_response(const ResponseModel& model);

  // Documents the endpoint; the same method and path again replaces it in place.
  void add(const EndpointDoc& endpoint);

  // The document, made again only after a change.
  std::shared_ptr<const boost::json::object> document() const;
  std::shared_ptr<const std::string> document_text() const;

  ApiDescription();

 private:
  struct Operation {
    HttpMethod method;
    std::string path;  // OpenAPI form: "{name}" parameters only
    std::string group;
    std::string name;
    boost::json::object operation;  // everything but operationId
  };

  // Describes `t` with the shared components: typed records through their JSON Schema export,
  // named records as references to components.
  boost::json::object describe(const TypeRef& t);
  boost::json::object documented_answer(const ResponseModel& model);  // with mutex_ held
  boost::json::object lift(boost::json::object exported);
  boost::json::object record_schema(const kivo::record::RecordTypePtr& record);
  boost::json::object plain_record_schema(const TypeDesc& t);
  std::string add_component(const std::string& name, const boost::json::object& schema);
  boost::json::object build() const;
  void refresh() const;  // with mutex_ held

  mutable std::mutex mutex_;
  std::string title_ = "kivo";
  std::string version_ = "0.0.0";
  std::string server_;
  std::vector<std::pair<std::string, std::string>> tags_;  // name, description; first use order
  std::vector<Operation> operations_;
  boost::json::object components_;
  std::vector<const TypeDesc*> expanding_;  // plain records being described
  mutable std::shared_ptr<const boost::json::object> cached_;
  mutable std::shared_ptr<const std::string> cached_text_;
};

}  // namespace kivo::handler

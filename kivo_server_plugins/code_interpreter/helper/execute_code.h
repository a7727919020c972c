#pragma once
// One code run in a fresh sandbox: the caller's records as /files/data.csv, the watched output
// directories, the files created there as Base64 artifacts with a Markdown summary. Ordinary
// failures answer the error result (a JSON text); the sandbox is always killed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/sandbox/attachment.h"
#include "platform/sandbox/e2b.h"

namespace kivo::code_interpreter {

class SandboxCreatorService;
class E2BFileWatcher;

struct CodeRun {
  std::string code;
  boost::json::value data_source;  // null: none; else expected a non-empty list of objects
  std::optional<int> timeout;      // absent: 30 seconds
  std::optional<std::string> language;
  std::optional<std::vector<std::string>> additional_packages;
  std::optional<std::vector<std::string>> output_dirs;
};

// The artifact result or the execution record (objects), or the error result (a text).
boost::json::value execute_code(SandboxCreatorService& create_sandbox_service, const CodeRun& run);

// The data file, or nothing when the data source is absent, empty or unusable.
std::optional<std::vector<kivo::sandbox::Attachment>> _create_files(
    const boost::json::value& data_source);
// The records as CSV: the union of their keys in order of first appearance as header; numbers,
// booleans and nested values in their compact JSON form; missing keys and nulls empty; fields
// quoted as RFC 4180 says.
std::string records_to_csv(const boost::json::array& records);

boost::json::value _process_execution_result(kivo::sandbox::E2BSandbox& sandbox,
                                             E2BFileWatcher& file_watcher,
                                             const kivo::sandbox::ExecutionResult& result);

// Result shapes.
boost::json::object _convert_execution_result_to_dict(const kivo::sandbox::ExecutionResult& result);
std::string _create_error_result(const std::string& code, const std::string& error_message,
                                 std::int64_t duration_ms = 0);
std::string _create_execution_summary(const boost::json::object& result_dict,
                                      const std::vector<kivo::sandbox::Attachment>& created_files);
// Lines naming each created file left out ({"file_path", "size", "reason"}) for its size.
std::string _skipped_files_summary(const boost::json::array& skipped);
boost::json::array _create_artifacts_from_files(
    const std::vector<kivo::sandbox::Attachment>& created_files);
std::optional<boost::json::object> _create_artifact(const kivo::sandbox::Attachment& file);
boost::json::object _create_artifact_response(const std::string& result,
                                              const kivo::sandbox::Attachment& artifact,
                                              const std::string& artifact_description = "");
std::string _encode_to_base64(std::string_view data);
boost::json::object _build_artifact_payload(std::string b64_data, const std::string& name,
                                            const std::string& description,
                                            const std::string& mime_type);
boost::json::object _create_multiple_artifacts_response(std::string result,
                                                        boost::json::array artifacts);
std::string _extract_filename(const std::string& file_path);

}  // namespace kivo::code_interpreter

/*
 * Tells the record binder how the body of a code request looks: its fields, their limits and the
 * texts shown to clients. One rule appears twice, and both places must change together: describe
 * states the limits on output directories as schema keywords, and validate_output_dirs, hooked in
 * at the end, enforces them with its own message.
 */
#include "kivo_server_plugins/code_interpreter/requests/execute_code.h"

#include "kivo_server_plugins/code_interpreter/constant.h"
#include "platform/record/types.h"

namespace kivo::code_interpreter {

namespace json = boost::json;

void ExecuteCodeRequest::describe(kivo::record::Binder<ExecuteCodeRequest>& b) {
  // Built on the first call and then kept, because the text includes DATA_FILE_PATH.
  static const std::string DATA_SOURCE_DESCRIPTION =
      "The data source will be loaded using Pandas DataFrame and saved as " + DATA_FILE_PATH +
      ". The file will be available in the sandbox for your code to read. It is your code's "
      "responsibility to load and process this file.";
  b.name("ExecuteCodeRequest").description("Request model for code execution.");
  b.field("code", &ExecuteCodeRequest::code)
      .min_length(1)
      .description(
          "Python code to execute in the sandbox. The final result must be printed to stdout.");
  b.field("data_source", &ExecuteCodeRequest::data_source).description(DATA_SOURCE_DESCRIPTION);
  // Both bounds are inclusive: 1 and 300 pass, 0 and 301 do not. The default applies when the body
  // leaves the field out.
  b.field("timeout", &ExecuteCodeRequest::timeout)
      .default_value(DEFAULT_TIMEOUT)
      .ge(1)
      .le(300)
      .description("Maximum execution time in seconds");
  b.field("additional_packages", &ExecuteCodeRequest::additional_packages)
      .description("Additional packages to install before execution");
  // What validate_output_dirs refuses, as schema keywords of each directory.
  kivo::record::Constraints directory;
  directory.annotations["minLength"] = 1;
  // Excludes exactly "/", so "/out" is still valid, while minLength above rules out "".
  directory.annotations["not"] = json::object{{"const", "/"}};
  b.field("output_dirs", &ExecuteCodeRequest::output_dirs)
      .items(directory)
      .description(
          "List of output directories to monitor for file creation. Files created in these "
          "directories during code execution will be captured and returned as artifacts. "
          "Directories can't be the root ('/') or empty (''), only supports subdirectories of "
          "the sandbox root. If not specified, no directories will be monitored.");
  b.after([](json::object& record) { validate_output_dirs(record); });
}

// Works on the JSON record, not on the typed request, so it has to check kinds itself. A missing,
// null or non-array value passes, as does an element that is not a string; the first "/" or ""
// throws, and an empty list is fine.
void validate_output_dirs(const json::object& record) {
  const auto* dirs = record.if_contains("output_dirs");
  if (!dirs || !dirs->is_array()) return;
  for (const auto& dir : dirs->get_array()) {
    if (dir.is_string() && (dir.get_string() == "/" || dir.get_string().empty()))
      throw kivo::record::ValueError("output_dirs can't be the root ('/') or empty ('')");
  }
}

}  // namespace kivo::code_interpreter

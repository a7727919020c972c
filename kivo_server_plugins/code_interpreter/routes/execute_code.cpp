/*
 * Serves POST "/execute_code": the handler gets the credential, builds a sandbox service for this
 * one request, copies the body into a CodeRun and passes both to the helper that does the work.
 * The record types do not build the answer. They describe its possible shapes for declare_routes,
 * so a change to the JSON the helper returns must be repeated in them.
 */
#include "kivo_server_plugins/code_interpreter/routes/execute_code.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "kivo_server_plugins/code_interpreter/helper/execute_code.h"
#include "kivo_server_plugins/code_interpreter/router.h"
#include "kivo_server_plugins/code_interpreter/service/sandbox_creator.h"
#include "platform/record/record.h"

namespace kivo::code_interpreter::routes {

namespace json = boost::json;

// What MCP clients see as the tool's description.
constexpr const char* EXECUTE_CODE_DOC =
    "Execute code in the sandbox.\n"
    "\n"
    "Args:\n"
    "    request: Request containing execute code details\n"
    "    http_headers: HTTP headers";

namespace {

// A file the run created but the answer leaves out.
struct SkippedFile {
  std::string file_path;
  // Optional but declared required: the key is expected in each record, with null standing for an
  // unknown size.
  std::optional<std::int64_t> size;
  std::string reason;
  static void describe(kivo::record::Binder<SkippedFile>& b) {
    b.name("SkippedFile").description("A created file left out of the answer.");
    b.field("file_path", &SkippedFile::file_path).required().description("Where it was created");
    b.field("size", &SkippedFile::size).required().description("Its bytes, when known");
    b.field("reason", &SkippedFile::reason).required().description("Which limit it passed");
  }
};

// A run that created no file.
struct ExecutionResult {
  std::string status;
  std::string code;
  // The underscore is needed because stdout and stderr may be macros of the C library; describe
  // binds both members under their plain names.
  std::string stdout_;
  std::string stderr_;
  // Null for a run without an error; being required, the key itself is still expected.
  std::optional<std::string> error;
  double duration_ms = 0;
  std::optional<std::string> message;
  std::optional<std::vector<SkippedFile>> skipped_files;
  static void describe(kivo::record::Binder<ExecutionResult>& b) {
    using E = ExecutionResult;
    b.name("ExecutionResult").description("The outcome of a run.");
    b.field("status", &E::status).required().description("How the run ended");
    b.field("code", &E::code).required().description("The code that ran");
    b.field("stdout", &E::stdout_).required().description("Its standard output");
    b.field("stderr", &E::stderr_).required().description("Its standard error");
    b.field("error", &E::error).required().description("The error, when it failed");
    b.field("duration_ms", &E::duration_ms).required().description("How long it ran");
    // Unlike error, this and skipped_files have a default, so a record may leave them out.
    b.field("message", &E::message).default_value(nullptr).description("About created files");
    b.field("skipped_files", &E::skipped_files)
        .default_value(nullptr)
        .description("Created files left out");
  }
};

// One created file carried inside the JSON answer. Base64 turns every 3 bytes into 4 characters,
// so a file of 300 bytes takes 400 characters in data.
struct Artifact {
  std::string artifact_type;
  std::string data;
  std::string name;
  std::string description;
  std::string mime_type;
  static void describe(kivo::record::Binder<Artifact>& b) {
    b.name("Artifact").description("A file the run created.");
    b.field("artifact_type", &Artifact::artifact_type).required().description("file");
    b.field("data", &Artifact::data).required().description("Its content, base64");
    b.field("name", &Artifact::name).required().description("Its file name");
    b.field("description", &Artifact::description).required().description("About it");
    b.field("mime_type", &Artifact::mime_type).required().description("Its media type");
  }
};

// A run that created files.
struct ExecutionArtifacts {
  std::string result;
  std::vector<Artifact> artifacts;
  // Files left out are listed here beside the artifacts, so a caller can tell that the list above
  // is not complete.
  std::optional<std::vector<SkippedFile>> skipped_files;
  static void describe(kivo::record::Binder<ExecutionArtifacts>& b) {
    b.name("ExecutionArtifacts").description("The outcome of a run that created files.");
    b.field("result", &ExecutionArtifacts::result).required().description("A summary of the run");
    b.field("artifacts", &ExecutionArtifacts::artifacts).required().description("The files");
    b.field("skipped_files", &ExecutionArtifacts::skipped_files)
        .default_value(nullptr)
        .description("Created files left out");
  }
};

}  // namespace

// The names in braces follow the parameter order of execute_code, and the union lists the three
// shapes an answer can take. A new shape in the helper needs a new entry here.
void ExecuteCodeRoutes::declare_routes(kivo::handler::RouteTable<ExecuteCodeRoutes>& routes) {
  using kivo::handler::type_of;
  // A sandbox that could not run the code answers its error record as JSON text.
  routes
      .post("/execute_code", "execute_code", EXECUTE_CODE_DOC, &ExecuteCodeRoutes::execute_code,
            {"request", "http_headers"})
      .result_type(kivo::handler::union_of(
          {type_of<ExecutionResult>(), type_of<ExecutionArtifacts>(), type_of<std::string>()}));
}

json::value ExecuteCodeRoutes::execute_code(
    const ExecuteCodeRequest& request,
    const kivo::handler::ExposedDefaultHeaders& http_headers) const {
  // Comes first so that an unidentified caller or a missing credential throws before any sandbox
  // service exists. The pointer obtained here serves the whole run, even if the plugin's scheme is
  // replaced meanwhile.
  auto auth_scheme = router_._get_auth_scheme(http_headers);
  SandboxCreatorService create_sandbox_service(std::move(auth_scheme), router_.context.config);
  CodeRun run;
  run.code = request.code;
  // Without a data source, run.data_source stays null and no data file is made. An empty list
  // becomes an empty array, which _create_files also answers with nothing.
  if (request.data_source) {
    json::array records;
    records.reserve(request.data_source->size());
    // The request is const, so each record is copied into the array.
    for (const auto& record : *request.data_source) records.emplace_back(record);
    run.data_source = std::move(records);
  }
  // An explicit null in the body arrives here as an absent value, for which CodeRun's rule of 30
  // seconds applies. The language is left unset because the request has no such field.
  run.timeout = request.timeout;
  run.additional_packages = request.additional_packages;
  run.output_dirs = request.output_dirs;
  // The full name is required: inside this method a bare execute_code would find the member
  // function and hide the helper.
  return kivo::code_interpreter::execute_code(create_sandbox_service, run);
}

}  // namespace kivo::code_interpreter::routes

#include "kivo_server_plugins/code_interpreter/helper/execute_code.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "kivo_server_plugins/code_interpreter/constant.h"
#include "kivo_server_plugins/code_interpreter/helper/file_watcher.h"
#include "kivo_server_plugins/code_interpreter/helper/log.h"
#include "kivo_server_plugins/code_interpreter/service/sandbox_creator.h"
#include "platform/codec/codec.h"
#include "platform/json_text/writer.h"

namespace kivo::code_interpreter {

namespace json = boost::json;
using kivo::sandbox::Attachment;
using kivo::sandbox::E2BSandbox;
using kivo::sandbox::ExecutionResult;

namespace {

// Kills the run's sandbox on every way out. A failed kill is logged and the answer kept: the
// sandbox's lifetime ends it anyway.
class TerminateGuard {
 public:
  explicit TerminateGuard(std::unique_ptr<E2BSandbox>& sandbox) : sandbox_(sandbox) {}
  ~TerminateGuard() {
    if (!sandbox_) return;
    try {
      sandbox_->terminate();
    } catch (const std::exception& e) {
      logger()->warn("Error terminating E2B sandbox {}: {}", sandbox_->sandbox_id(), e.what());
    }
  }
  TerminateGuard(const TerminateGuard&) = delete;
  TerminateGuard& operator=(const TerminateGuard&) = delete;

 private:
  std::unique_ptr<E2BSandbox>& sandbox_;
};

bool needs_csv_quotes(std::string_view text) {
  for (const char c : text)
    if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
  return false;
}

void append_csv_field(std::string& out, std::string_view text) {
  if (!needs_csv_quotes(text)) {
    out += text;
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_csv_value(std::string& out, const json::value& value, std::string& scratch) {
  switch (value.kind()) {
    case json::kind::null:
      return;
    case json::kind::string:
      append_csv_field(out, value.get_string());
      return;
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
    case json::kind::bool_:
      kivo::json_text::append_compact(out, value);  // never needs quoting
      return;
    default:
      scratch.clear();
      kivo::json_text::append_compact(scratch, value);
      append_csv_field(out, scratch);
  }
}

// The payload with the Base64 text written straight into its JSON string: files are large.
json::object artifact_payload(const Attachment& file, const std::string& description) {
  json::string data;
  const std::size_t size = kivo::codec::base64_size(file.data.size());
  data.reserve(size);
  kivo::codec::base64_write(data.data(), file.data, kivo::codec::Alphabet::standard, true);
  data.grow(size);
  json::object payload;
  payload.reserve(5);
  payload.emplace("artifact_type", "file");
  payload.emplace("data", std::move(data));
  payload.emplace("name", file.filename);
  payload.emplace("description", description);
  payload.emplace("mime_type", file.mime_type);
  return payload;
}

}  // namespace

namespace {

// Whether the record holds exactly the columns, in their order.
bool in_column_order(const json::object& record, const std::vector<std::string_view>& columns) {
  if (record.size() != columns.size()) return false;
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (record.begin()[i].key() != columns[i]) return false;
  return true;
}

}  // namespace

std::string records_to_csv(const json::array& records) {
  std::vector<std::string_view> columns;
  json::object seen;  // the column names met so far, for a hashed lookup
  for (const auto& record : records) {
    const auto& object = record.as_object();
    // Records usually repeat the columns met so far: no lookups then.
    if (!columns.empty() && in_column_order(object, columns)) continue;
    for (const auto& member : object) {
      if (seen.contains(member.key())) continue;
      seen.emplace(member.key(), nullptr);
      columns.push_back(member.key());
    }
  }
  std::string out;
  std::string scratch;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    append_csv_field(out, columns[i]);
  }
  out += '\n';
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& object = records[r].as_object();
    // Records usually hold the columns in their order: read them by position then.
    const bool in_order = in_column_order(object, columns);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (i) out += ',';
      const json::value* value =
          in_order ? &object.begin()[i].value() : object.if_contains(columns[i]);
      if (value) append_csv_value(out, *value, scratch);
    }
    out += '\n';
    // Sized once from the first rows, so the text is not copied at every doubling.
    if (r == 63 && records.size() > 256) out.reserve(out.size() / 64 * records.size() * 3 / 2);
  }
  return out;
}

std::optional<std::vector<Attachment>> _create_files(const json::value& data_source) {
  const auto* list = data_source.if_array();
  bool usable = list && !list->empty();
  if (usable)
    for (const auto& item : *list) usable = usable && item.is_object();
  if (!usable) {
    if (data_source.is_null() || (list && list->empty()))
      logger()->info("No data source provided. Ignoring the data source.");
    else
      logger()->warn(
          "Unsupported `data_source` type. Expected a non-empty list of dictionaries. Ignoring "
          "the data source.");
    return std::nullopt;
  }
  try {
    logger()->info("Creating files from data source to upload to the sandbox...");
    std::vector<Attachment> files;
    files.push_back(Attachment::from_bytes(records_to_csv(*list), DATA_FILE_NAME));
    return files;
  } catch (const std::exception& e) {
    logger()->warn("Error creating files from data source: {}. Ignoring the data source.",
                   e.what());
    return std::nullopt;
  }
}

json::value execute_code(SandboxCreatorService& create_sandbox_service, const CodeRun& run) {
  const std::string language = run.language.value_or(DEFAULT_LANGUAGE);
  const int timeout = run.timeout.value_or(DEFAULT_TIMEOUT);
  std::unique_ptr<E2BSandbox> sandbox;
  std::unique_ptr<E2BFileWatcher> watcher;
  TerminateGuard guard(sandbox);
  try {
    auto pair = create_sandbox_service.create_sandbox(language, run.additional_packages);
    sandbox = std::move(pair.sandbox);
    watcher = std::move(pair.watcher);
    watcher->reset_created_files();
    watcher->setup_monitoring(run.output_dirs);
    const auto files = _create_files(run.data_source);
    const ExecutionResult result = sandbox->execute_code(run.code, timeout, files);
    watcher->process_events();
    logger()->info("File monitoring detected {} newly created files",
                   watcher->get_created_files().size());
    return _process_execution_result(*sandbox, *watcher, result);
  } catch (const std::exception& e) {
    logger()->warn("Error executing code in E2B sandbox: {}", e.what());
    return json::value(json::string(_create_error_result(run.code, e.what())));
  }
}

json::value _process_execution_result(E2BSandbox& sandbox, E2BFileWatcher& file_watcher,
                                      const ExecutionResult& result) {
  json::object record = _convert_execution_result_to_dict(result);
  std::vector<Attachment> created_files;
  json::array skipped;
  std::size_t budget = MAX_RUN_ARTIFACT_BYTES;
  for (const auto& path : file_watcher.get_created_files()) {
    const std::size_t limit = std::min(MAX_ARTIFACT_BYTES, budget);
    auto download = sandbox.download_file(path, limit);
    if (download.too_large) {
      const char* reason =
          limit == MAX_ARTIFACT_BYTES || (download.size && *download.size > MAX_ARTIFACT_BYTES)
              ? "larger than the 25 MiB limit of one file"
              : "over the 100 MiB limit of all files of one run";
      logger()->warn("Skipping {}: {}", path, reason);
      skipped.push_back(
          json::object{{"file_path", path},
                       {"size", download.size ? json::value(*download.size) : json::value(nullptr)},
                       {"reason", reason}});
      continue;
    }
    if (download.data.empty()) continue;
    budget -= download.data.size();
    created_files.push_back(Attachment::from_bytes(
        std::move(download.data), _extract_filename(path), json::object{{"file_path", path}}));
  }
  if (created_files.empty()) {
    if (skipped.empty()) {
      record["message"] = "No new files were created during execution";
    } else {
      record["message"] = _skipped_files_summary(skipped);
      record["skipped_files"] = std::move(skipped);
    }
    return record;
  }
  json::array artifacts = _create_artifacts_from_files(created_files);
  if (!artifacts.empty()) {
    std::string summary = _create_execution_summary(record, created_files);
    if (!skipped.empty()) summary += "\n" + _skipped_files_summary(skipped);
    json::object response =
        _create_multiple_artifacts_response(std::move(summary), std::move(artifacts));
    if (!skipped.empty()) response["skipped_files"] = std::move(skipped);
    return response;
  }
  logger()->warn("Files were detected but could not be downloaded");
  return record;
}

std::string _skipped_files_summary(const json::array& skipped) {
  std::string out = "Not returned: " + std::to_string(skipped.size()) +
                    " file(s) created during execution were too large:\n";
  for (const auto& entry : skipped) {
    const json::object& file = entry.as_object();
    const json::value& size = file.at("size");
    out += "- `";
    out += file.at("file_path").as_string();
    out += "` (";
    out += size.is_null() ? std::string("size unknown")
                          : std::to_string(size.to_number<std::uint64_t>()) + " bytes";
    out += "): ";
    out += file.at("reason").as_string();
    out += '\n';
  }
  return out;
}

json::object _convert_execution_result_to_dict(const ExecutionResult& result) {
  return json::object{{"status", kivo::sandbox::value_of(result.status)},
                      {"code", result.code},
                      {"stdout", result.std_out},
                      {"stderr", result.std_err},
                      {"error", result.error},
                      {"duration_ms", result.duration_ms}};
}

std::string _create_error_result(const std::string& code, const std::string& error_message,
                                 std::int64_t duration_ms) {
  return kivo::json_text::indented_ascii(json::object{{"status", "error"},
                                                      {"code", code},
                                                      {"stdout", ""},
                                                      {"stderr", ""},
                                                      {"error", error_message},
                                                      {"duration_ms", duration_ms}});
}

std::string _create_execution_summary(const json::object& result_dict,
                                      const std::vector<Attachment>& created_files) {
  const auto text = [&](const char* key) -> std::string_view {
    const auto* v = result_dict.if_contains(key);
    return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };
  std::string out = "Code executed successfully (status: ";
  out += text("status");
  out += ").\n";
  if (!text("error").empty()) {
    out += "Error: ";
    out += text("error");
    out += '\n';
  }
  if (!text("stdout").empty()) {
    out += "Output: ";
    out += text("stdout");
    out += '\n';
  }
  out += "Downloaded " + std::to_string(created_files.size()) +
         " file(s) created during execution:\n\n";
  for (const auto& file : created_files) {
    const auto* path = file.metadata.if_contains("file_path");
    const std::string_view path_text =
        path && path->is_string() ? std::string_view(path->get_string()) : std::string_view();
    if (file.mime_type.starts_with("image/")) {
      out +=
          "- **" + file.filename + "** (Image): ![" + file.filename + "](" + file.filename + ")\n";
    } else {
      out += "- **" + file.filename + "** (" + file.mime_type + "): `";
      out += path_text;
      out += "`\n";
    }
  }
  return out;
}

json::array _create_artifacts_from_files(const std::vector<Attachment>& created_files) {
  json::array payloads;
  try {
    for (const auto& file : created_files) {
      const auto& path = file.metadata.at("file_path").as_string();
      logger()->debug("Processing newly created file: {}", std::string_view(path));
      if (auto payload = _create_artifact(file)) payloads.emplace_back(std::move(*payload));
    }
  } catch (const std::exception& e) {
    logger()->warn("Error creating artifacts from files: {}", e.what());
  }
  return payloads;
}

std::optional<json::object> _create_artifact(const Attachment& file) {
  const std::string path(file.metadata.at("file_path").as_string());
  try {
    const std::string description = "File created during execution: " + path;
    auto response = _create_artifact_response(description, file, description);
    logger()->info("Successfully created artifact: {} ({} bytes)", path, file.data.size());
    return std::move(response.at("artifact").as_object());
  } catch (const std::exception& e) {
    logger()->warn("Failed to create artifact: {}: {}", path, e.what());
    return std::nullopt;
  }
}

json::object _create_artifact_response(const std::string& result, const Attachment& artifact,
                                       const std::string& artifact_description) {
  json::object response;
  response.emplace("result", result);
  response.emplace("artifact", artifact_payload(artifact, artifact_description));
  return response;
}

std::string _encode_to_base64(std::string_view data) { return kivo::codec::base64_encode(data); }

json::object _build_artifact_payload(std::string b64_data, const std::string& name,
                                     const std::string& description, const std::string& mime_type) {
  json::object payload;
  payload.reserve(5);
  payload.emplace("artifact_type", "file");
  payload.emplace("data", b64_data);
  payload.emplace("name", name);
  payload.emplace("description", description);
  payload.emplace("mime_type", mime_type);
  return payload;
}

json::object _create_multiple_artifacts_response(std::string result, json::array artifacts) {
  json::object response;
  response.emplace("result", std::move(result));
  response.emplace("artifacts", std::move(artifacts));
  return response;
}

std::string _extract_filename(const std::string& file_path) {
  const auto slash = file_path.rfind('/');
  std::string name = slash == std::string::npos ? file_path : file_path.substr(slash + 1);
  if (!name.empty()) return name;
  return "sandbox_file_" + std::to_string(std::hash<std::string>{}(file_path) % 10000);
}

}  // namespace kivo::code_interpreter

// (a) What one code run costs this server outside the sandbox service: the data file of 10,000
//     records, and five created files of 1 MiB turned into artifacts with their summary and
//     written as the JSON answer; beside copying the same bytes once (the floor).
// (b) The same run end to end through the pipeline against the loopback stand-in (the file
//     watcher's fixed 0.5 s wait included).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "kivo_server_plugins/auth/bearer.h"
#include "kivo_server_plugins/code_interpreter/helper/execute_code.h"
#include "kivo_server_plugins/code_interpreter/service/sandbox_creator.h"
#include "platform/json_text/writer.h"
#include "platform/kivo_core/allocator.h"
#include "platform/kivo_core/config.h"
#include "tests/support/fake_e2b/fake_e2b.h"

namespace {

namespace json = boost::json;
namespace ci = kivo::code_interpreter;
using kivo::sandbox::Attachment;

constexpr int ROWS = 10'000;
constexpr int FILES = 5;
constexpr std::size_t FILE_BYTES = std::size_t(1) << 20;

json::array records() {
  json::array out;
  out.reserve(ROWS);
  for (int i = 0; i < ROWS; ++i)
    out.push_back(json::object{{"id", i},
                               {"name", "customer " + std::to_string(i)},
                               {"city", i % 7 ? "Lyon" : "Paris, FR"},
                               {"score", i * 0.25},
                               {"active", i % 2 == 0}});
  return out;
}

std::string file_content(int n) {
  std::string s(FILE_BYTES, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 31 + n) & 0xFF);
  return s;
}

// One run's work as the served route does it: the data source as the run holds it, the downloaded
// bytes handed over, the answer moved into its envelope and written once as the HTTP layer writes
// it. Its own function so that an instruction count can single it out
// (valgrind --tool=callgrind --toggle-collect='*run_work*').
[[gnu::noinline]] std::string run_work(const json::value& data,
                                       const std::vector<std::string>& contents,
                                       const json::object& record) {
  const auto upload = ci::_create_files(data);
  std::vector<Attachment> created;
  for (int n = 0; n < FILES; ++n) {
    const std::string path = "/out/file" + std::to_string(n) + ".bin";
    created.push_back(
        Attachment::from_bytes(contents[n], ci::_extract_filename(path), {{"file_path", path}}));
  }
  auto artifacts = ci::_create_artifacts_from_files(created);
  // A value, as the response wrapper holds it: an object would be copied into one to be written.
  json::value envelope = json::object();
  envelope.get_object().emplace(
      "data", ci::_create_multiple_artifacts_response(
                  ci::_create_execution_summary(record, created), std::move(artifacts)));
  envelope.get_object().emplace("meta", nullptr);
  benchmark::DoNotOptimize(upload);
  return kivo::json_text::compact(envelope);
}

void BM_RunWorkOutsideTheService(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const json::value data = records();
  std::vector<std::string> contents;
  for (int n = 0; n < FILES; ++n) contents.push_back(file_content(n));
  const json::object record{{"status", "success"}, {"code", "c"}, {"stdout", "done\n"},
                            {"stderr", ""},        {"error", ""}, {"duration_ms", 10}};
  for (auto _ : state) {
    const std::string body = run_work(data, contents, record);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(state.iterations() * FILES * FILE_BYTES);
}
BENCHMARK(BM_RunWorkOutsideTheService)->Unit(benchmark::kMillisecond);

// The floor: one copy of the same bytes.
void BM_ReferenceCopyOfTheSameBytes(benchmark::State& state) {
  const std::string csv = ci::records_to_csv(records());
  std::vector<std::string> contents;
  for (int n = 0; n < FILES; ++n) contents.push_back(file_content(n));
  std::string target(csv.size() + FILES * FILE_BYTES, '\0');
  for (auto _ : state) {
    std::memcpy(target.data(), csv.data(), csv.size());
    for (int n = 0; n < FILES; ++n)
      std::memcpy(target.data() + csv.size() + n * FILE_BYTES, contents[n].data(), FILE_BYTES);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * FILES * FILE_BYTES);
}
BENCHMARK(BM_ReferenceCopyOfTheSameBytes)->Unit(benchmark::kMillisecond);

// The floor of writing the answer once into fresh memory, as the server must: the downloaded
// bytes handed over in fresh buffers and one fresh buffer of the answer's size, filled by copying.
// On this kind of machine the page faults of fresh memory cost much of a run.
void BM_ReferenceFreshBuffersOfTheAnswersSize(benchmark::State& state) {
  const std::string csv = ci::records_to_csv(records());
  std::vector<std::string> contents;
  for (int n = 0; n < FILES; ++n) contents.push_back(file_content(n));
  constexpr std::size_t BASE64_BYTES = (FILE_BYTES + 2) / 3 * 4;
  const std::size_t answer_size = csv.size() + FILES * BASE64_BYTES;
  for (auto _ : state) {
    std::vector<std::string> downloads(contents.begin(), contents.end());
    std::string csv_copy = csv;
    auto answer = std::make_unique_for_overwrite<char[]>(answer_size);
    std::size_t at = 0;
    std::memcpy(answer.get(), csv_copy.data(), csv_copy.size());
    at += csv_copy.size();
    for (const auto& d : downloads) {
      // The Base64 text is a third larger than the bytes: copy them and a third again.
      std::memcpy(answer.get() + at, d.data(), d.size());
      std::memcpy(answer.get() + at + d.size(), d.data(), BASE64_BYTES - d.size());
      at += BASE64_BYTES;
    }
    benchmark::DoNotOptimize(answer.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * FILES * FILE_BYTES);
}
BENCHMARK(BM_ReferenceFreshBuffersOfTheAnswersSize)->Unit(benchmark::kMillisecond);

void BM_WholeRunAgainstTheLoopbackStandIn(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  kivo::testing::FakeE2B fake;
  const std::string code = "make_files()";
  kivo::testing::FakeE2B::Script script;
  for (int n = 0; n < FILES; ++n)
    script.effects.push_back({kivo::testing::FakeE2B::Effect::CREATE_FILE,
                              "/out/file" + std::to_string(n) + ".bin", file_content(n)});
  fake.on_code(code, script);
  auto config = std::make_shared<kivo_core::ConfigService>(
      std::map<std::string, std::string>{{"E2B_DOMAIN", "e2b.test"},
                                         {"E2B_API_URL", fake.base_url()},
                                         {"E2B_SANDBOX_URL", fake.base_url()}});
  auto key =
      std::make_shared<kivo::auth::BearerTokenAuthentication>(kivo::testing::FakeE2B::API_KEY);
  ci::CodeRun run;
  run.code = code;
  run.data_source = records();
  run.output_dirs = std::vector<std::string>{"/out"};
  for (auto _ : state) {
    ci::SandboxCreatorService creator(key, config);
    const auto answer = ci::execute_code(creator, run);
    if (!answer.is_object() || answer.as_object().at("artifacts").as_array().size() != FILES)
      state.SkipWithError("the run did not answer five artifacts");
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_WholeRunAgainstTheLoopbackStandIn)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  kivo_core::tune_allocator(argv);  // as kivo serve does at start-up
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

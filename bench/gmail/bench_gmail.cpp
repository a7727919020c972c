// (a) set_email_message + serialisation + raw encoding of a message with a 2, 10 and 20 MB
//     attachment (as text; for 10 MB also as the JSON member it is sent as), beside Base64 of
//     the same 10 MB: ms/MB,
//     peak RSS growth in MB, minor page faults per MB and, where the machine lets a process
//     count them, instructions per MB.
// (b) decode_email_body of a 200-part answer, beside copying the answer.
// (c) compute_label_stats_task over 200 labels, beside the 201 bare Gmail calls it makes to the
//     same loopback fake: cost per label beyond the fake's.
// (d) "/list_labels" through its route handler, beside the bare labels.list call.
// (e) "/get_attachment" of 20 MB through its route handler and the stream: MB/s and RSS growth
//     as a multiple of the size. The fake runs in this process and its copies count too;
//     bench_gmail_download measures the serving process of `kivo serve` alone.
#include <benchmark/benchmark.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "kivo_server_plugins/google/auth/auth.h"
#include "kivo_server_plugins/google_mail/helper/common.h"
#include "kivo_server_plugins/google_mail/routes/attachments.h"
#include "kivo_server_plugins/google_mail/routes/labels.h"
#include "kivo_server_plugins/google_mail/tasks/label_stats_task.h"
#include "kivo_server_plugins/google_mail/utils/email.h"
#include "platform/google_api/api_client.h"
#include "platform/http_client/client.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/encryption.h"
#include "platform/mime/encoding.h"
#include "platform/taskq/queue.h"
#include "tests/support/fake_google/fake_gmail.h"

namespace {

namespace json = boost::json;
namespace gm = kivo::google_mail;

constexpr std::size_t MB = 1 << 20;

// Fills n bytes by a fixed formula, so each run builds the same file. The cast keeps the low eight
// bits of the shifted product: i = 0 gives 0, and i = 1 gives 324027, whose low byte is 187.
std::string bytes_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// Resets the peak RSS mark, then reads it (kB).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }
// The line reads like "VmHWM:   12345 kB": substr(6) drops the label, and stol skips the blanks
// and stops before the unit. Without such a line the result is 0.
long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
// Resident size now, in kB, taken as the baseline before reset_peak(). The reset lowers the mark
// to the present size, so peak_kb() minus this value is the growth since then.
long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Instructions this thread retires in user space, or nothing where counters are not allowed.
class InstructionCounter {
 public:
  // A failed open leaves fd_ negative. start() then does nothing and stop() returns 0, so callers
  // can use the counter unconditionally and ask available() before they report it.
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    // Pid 0 with cpu -1 follows the calling thread on whichever processor it runs. Threads it
    // starts are not counted, since attr.inherit stays 0.
    fd_ = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool available() const { return fd_ >= 0; }
  void start() {
    if (fd_ < 0) return;
    ::ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ::ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  // Disables the counter before reading it, so the read itself adds nothing. With read_format left
  // at 0 the kernel returns one 64-bit value; a short or failed read counts as 0.
  long long stop() {
    if (fd_ < 0) return 0;
    ::ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    long long n = 0;
    if (::read(fd_, &n, sizeof n) != sizeof n) return 0;
    return n;
  }

 private:
  int fd_ = -1;
};

gm::utils::EmailMessageFields message_with(const std::string& file) {
  gm::utils::EmailMessageFields f;
  f.mail_to = "ana@example.com";
  f.mail_from = "me";
  f.mail_subject = "Report";
  f.mail_body = "<p>see attached</p>";
  f.mail_attachments = std::vector<kivo::handler::InputFile>{kivo::handler::InputFile(
      kivo::web::UploadedFile::from_memory("mail_attachments", "data.bin", file))};
  return f;
}

// Runs `body` once per iteration on a fresh upload of `file` and reports the counters.
template <class Body>
void measure_message(benchmark::State& state, const std::string& file, Body body) {
  long growth = 0;
  long faults = 0;
  long long instructions = 0;
  InstructionCounter counter;
  for (auto _ : state) {
    state.PauseTiming();
    // The upload is built with the clock stopped and before the baseline is read, so neither its
    // time nor its memory counts against `body`.
    auto f = message_with(file);
    const long before = rss_kb();
    reset_peak();
    const long faults_before = minor_faults();
    counter.start();
    state.ResumeTiming();
    body(f);
    state.PauseTiming();
    instructions += counter.stop();
    faults += minor_faults() - faults_before;
    // The largest growth is kept, not a mean: later iterations can reuse pages the allocator still
    // holds and would then show less.
    growth = std::max(growth, peak_kb() - before);
    state.ResumeTiming();
  }
  const double mbs = static_cast<double>(file.size()) / MB;
  // Faults and instructions are summed over the iterations, so they are divided by iterations
  // times size: 8 rounds of 10 MB make 80. The growth belongs to one iteration and is divided by
  // the size alone: 40960 kB over 10 MB gives 4.
  const double per_mb = static_cast<double>(state.iterations()) * mbs;
  state.counters["peak_growth_per_MB"] = static_cast<double>(growth) / 1024 / mbs;
  state.counters["faults_per_MB"] = static_cast<double>(faults) / per_mb;
  // Left out where the counter could not be opened, so that a 0 is not read as a measurement.
  if (counter.available())
    state.counters["instr_per_MB"] = static_cast<double>(instructions) / per_mb;
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.size()));
}

void BM_BuildMessage(benchmark::State& state) {
  const std::string file = bytes_of(static_cast<std::size_t>(state.range(0)) * MB);
  measure_message(state, file, [](const gm::utils::EmailMessageFields& f) {
    std::string raw = gm::utils::encode_raw(gm::utils::set_email_message(f));
    benchmark::DoNotOptimize(raw.data());
  });
}
BENCHMARK(BM_BuildMessage)->Unit(benchmark::kMillisecond)->Iterations(8)->Arg(2)->Arg(10)->Arg(20);

// What sending makes: the message as the `raw` member of the JSON body.
void BM_BuildRawMember(benchmark::State& state) {
  const std::string file = bytes_of(static_cast<std::size_t>(state.range(0)) * MB);
  measure_message(state, file, [](const gm::utils::EmailMessageFields& f) {
    json::object body;
    body["raw"] = gm::utils::raw_member(gm::utils::set_email_message(f));
    benchmark::DoNotOptimize(body);
  });
}
BENCHMARK(BM_BuildRawMember)->Unit(benchmark::kMillisecond)->Iterations(8)->Arg(10);

// Goes through measure_message like the others and leaves its message unused, so the rows differ
// only in the work done in the lambda.
void BM_Base64Reference(benchmark::State& state) {
  const std::string file = bytes_of(static_cast<std::size_t>(state.range(0)) * MB);
  measure_message(state, file, [&file](const gm::utils::EmailMessageFields&) {
    std::string encoded = kivo::mime::base64_encode(file);
    benchmark::DoNotOptimize(encoded.data());
  });
}
BENCHMARK(BM_Base64Reference)->Unit(benchmark::kMillisecond)->Iterations(8)->Arg(10);

// Builds a multipart answer with n sibling HTML parts of 600 characters each. Every part repeats
// one letter, cycling after 26: part 0 holds 'a', part 25 'z' and part 26 'a' again. `size` is the
// length before encoding.
json::object answer_with_parts(int n) {
  json::array parts;
  for (int i = 0; i < n; ++i) {
    parts.push_back(json::object{
        {"partId", std::to_string(i)},
        {"mimeType", "text/html"},
        {"headers", json::array{json::object{{"name", "Content-Type"}, {"value", "text/html"}}}},
        {"body",
         json::object{{"size", 600},
                      {"data", kivo::testing::gmail_b64encode(std::string(600, 'a' + i % 26))}}}});
  }
  return {{"id", "m1"},
          {"payload", json::object{{"mimeType", "multipart/mixed"}, {"parts", parts}}}};
}

void BM_DecodeBody200Parts(benchmark::State& state) {
  const auto answer = answer_with_parts(200);
  for (auto _ : state) benchmark::DoNotOptimize(gm::helper::decode_email_body(answer));
}
BENCHMARK(BM_DecodeBody200Parts)->Unit(benchmark::kMicrosecond);

void BM_CopyAnswer200PartsReference(benchmark::State& state) {
  const auto answer = answer_with_parts(200);
  for (auto _ : state) {
    json::object copy = answer;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyAnswer200PartsReference)->Unit(benchmark::kMicrosecond);

// One fake mailbox with 200 labels and a 20 MB attachment, shared by (c) to (e).
struct Mailbox {
  // Members initialise in the order they are declared: gmail is built on google, and config asks
  // google for its root URL, so google has to stay first.
  kivo::testing::FakeGoogle google;
  kivo::testing::FakeGmail gmail{google, "ana@example.com"};
  std::shared_ptr<kivo_core::ConfigService> config = std::make_shared<kivo_core::ConfigService>(
      std::map<std::string, std::string>{{"GOOGLE_API_ROOT_URL", google.root_url()}});
  std::shared_ptr<kivo::google::auth::GoogleCredentials> credentials;
  std::shared_ptr<kivo_core::CacheService> cache = kivo_core::make_cache_service("memory");
  std::shared_ptr<kivo_core::EncryptionManager> encryption =
      std::make_shared<kivo_core::EncryptionManager>(kivo_core::EncryptionManager::from_setting(
          kivo_core::EncryptionManager::generate_key_setting()));
  std::shared_ptr<kivo::taskq::InlineTaskQueue> queue;

  Mailbox() {
    credentials = std::make_shared<kivo::google::auth::GoogleCredentials>(
        google.issue_access_token("ana@example.com"), std::nullopt, std::nullopt, config);
    // The ids L0 to L199 are rebuilt by the bare calls in BM_Bare201GmailCallsReference, so both
    // places must agree. The counts differ by label: L7 has 7 messages, 3 of them unread.
    for (int i = 0; i < 200; ++i) {
      gmail.add_label(json::object{{"id", "L" + std::to_string(i)},
                                   {"name", "Label " + std::to_string(i)},
                                   {"messagesTotal", i},
                                   {"messagesUnread", i / 2}});
    }
    gmail.add_message(json::object{{"id", "m1"}, {"threadId", "t1"}});
    gmail.add_attachment("m1", "big", bytes_of(20 * MB));
    queue = std::make_shared<kivo::taskq::InlineTaskQueue>(
        kivo::taskq::TaskServices{cache, config, encryption});
    // The task is later given only the address, so the credentials are stored beforehand,
    // encrypted, under the key derived from that address. The queue shares this cache and
    // encryption manager.
    cache->set(gm::tasks::get_label_stats_auth_key("ana@example.com"),
               encryption->encrypt(credentials->to_json()));
  }
  // Creates a new client on each call; the benchmarks call it once before their loop, so setting
  // it up is not timed.
  std::shared_ptr<kivo::google_api::ApiClient> client() const {
    return std::make_shared<kivo::google_api::ApiClient>(
        credentials->endpoints(), credentials->get_credentials(), kivo::http::default_client());
  }
};

// Built on first use and shared from then on, so a run filtered to the message benchmarks does not
// set it up. The benchmarks that need it call it before their loop, which keeps the set-up
// untimed.
Mailbox& mailbox() {
  static Mailbox m;
  return m;
}

void BM_LabelStats200Labels(benchmark::State& state) {
  auto& m = mailbox();
  const auto& task = gm::tasks::register_label_stats_task();
  for (auto _ : state) {
    // get() yields the task's result, whose element 1 is null on success. Anything else marks the
    // run as failed, so a quick error is not taken for a good time.
    auto pair = m.queue->apply(task, json::array{"ana@example.com"}).get();
    if (!pair.at(1).is_null()) state.SkipWithError("the task failed");
  }
  // Lets a reader work out the cost per label: 90 ms here against 50 ms for the bare calls would
  // leave 40 ms, or 0.2 ms for each of the 200 labels.
  state.counters["labels"] = 200;
}
BENCHMARK(BM_LabelStats200Labels)->Unit(benchmark::kMillisecond);

void BM_Bare201GmailCallsReference(benchmark::State& state) {
  auto& m = mailbox();
  const auto client = m.client();
  namespace methods = kivo::google_api::methods;
  for (auto _ : state) {
    client->execute(methods::gmail_labels_list, {{"userId", "me"}});
    for (int i = 0; i < 200; ++i)
      client->execute(methods::gmail_labels_get,
                      {{"userId", "me"}, {"id", "L" + std::to_string(i)}});
  }
}
BENCHMARK(BM_Bare201GmailCallsReference)->Unit(benchmark::kMillisecond);

void BM_ListLabelsRoute(benchmark::State& state) {
  auto& m = mailbox();
  // The lambda hands back the mailbox's credentials whatever the headers hold, so the empty
  // headers below are enough.
  gm::routes::GoogleMailLabelsRoutes routes(
      [&m](const kivo::handler::ExposedDefaultHeaders&) { return m.credentials; }, m.cache);
  const kivo::handler::ExposedDefaultHeaders headers;
  for (auto _ : state) benchmark::DoNotOptimize(routes.list_labels(headers));
}
BENCHMARK(BM_ListLabelsRoute)->Unit(benchmark::kMicrosecond);

void BM_BareLabelsListReference(benchmark::State& state) {
  auto& m = mailbox();
  const auto client = m.client();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        client->execute(kivo::google_api::methods::gmail_labels_list, {{"userId", "me"}}));
}
BENCHMARK(BM_BareLabelsListReference)->Unit(benchmark::kMicrosecond);

void BM_GetAttachment20MB(benchmark::State& state) {
  auto& m = mailbox();
  gm::routes::GoogleMailAttachmentsRoutes routes(
      [&m](const kivo::handler::ExposedDefaultHeaders&) { return m.credentials; });
  gm::requests::GetAttachmentsRequest request;
  request.message_id = "m1";
  request.attachment_id = "big";
  const kivo::handler::ExposedDefaultHeaders headers;
  double multiple = 0;
  for (auto _ : state) {
    const long before = rss_kb();
    reset_peak();
    auto response = routes.get_attachment(request, headers);
    // Each chunk is dropped once its size is added, so the receiving side does not gather the
    // file. The total must be exact, since a truncated stream would look both fast and small.
    std::size_t sent = 0;
    while (auto chunk = response->next_chunk()()) sent += chunk->size();
    if (sent != 20 * MB) state.SkipWithError("short download");
    // Both sides are in kB: a growth of 40960 over 20 times 1024 gives 2, twice the attachment.
    multiple = std::max(multiple, static_cast<double>(peak_kb() - before) / (20.0 * 1024));
  }
  state.counters["rss_growth_x_size"] = multiple;
  state.SetBytesProcessed(state.iterations() * 20 * MB);
}
BENCHMARK(BM_GetAttachment20MB)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_BareAttachmentGet20MBReference(benchmark::State& state) {
  auto& m = mailbox();
  const auto client = m.client();
  double multiple = 0;
  for (auto _ : state) {
    const long before = rss_kb();
    reset_peak();
    // The answer is held as one value until the end of the iteration, so the peak includes it.
    auto answer = client->execute(kivo::google_api::methods::gmail_attachments_get,
                                  {{"userId", "me"}, {"messageId", "m1"}, {"id", "big"}});
    benchmark::DoNotOptimize(answer);
    multiple = std::max(multiple, static_cast<double>(peak_kb() - before) / (20.0 * 1024));
  }
  state.counters["rss_growth_x_size"] = multiple;
  state.SetBytesProcessed(state.iterations() * 20 * MB);
}
BENCHMARK(BM_BareAttachmentGet20MBReference)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

BENCHMARK_MAIN();

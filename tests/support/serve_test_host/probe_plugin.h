#pragma once
// The integration test plugin ("test_plugin") with business routes that exercise the serving
// handlers: request models, response filters, error answers, uploads, after-answer tasks,
// redirects, the route markers and callback deliveries.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "kivo_server_plugins/handler/input.h"
#include "kivo_server_plugins/handler/model.h"
#include "tests/support/common/test_plugin.h"

namespace kivo::test_support {

struct EchoRequest : kivo::handler::BaseRequestModel {
  std::string text;
  std::int64_t count = 1;
  static void describe(kivo::record::Binder<EchoRequest>& b);
};

struct UploadRequest : kivo::handler::BaseRequestModel {
  kivo::handler::InputFile file;
  std::string note;
  static void describe(kivo::record::Binder<UploadRequest>& b);
};

struct AttachRequest : kivo::handler::BaseRequestModel {
  std::string note;
  std::optional<kivo::handler::InputFile> file;
  static void describe(kivo::record::Binder<AttachRequest>& b);
};

// Callback URLs that the answer's result is posted to afterwards.
struct DeliverRequest : kivo::handler::BaseRequestModel {
  std::vector<std::string> callback_urls;
  static void describe(kivo::record::Binder<DeliverRequest>& b);
};

class ProbePlugin : public TestIntegrationPlugin {
 public:
  explicit ProbePlugin(const kivo_core::ServiceBundle& services);

 private:
  std::atomic<int> later_runs_{0};
};

}  // namespace kivo::test_support

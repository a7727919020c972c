/*
 * Sets up the Google Docs plugin. The constructor fills in its identity and OAuth scopes, then
 * reads the Markdown limits from the configuration and hands them to the conversion helper, which
 * keeps them for the whole process. Routes are built separately, in _set_routes, and settings()
 * publishes the same four keys with their ranges.
 */
#include "kivo_server_plugins/google_docs/plugin.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/json/object.hpp>

#include "kivo_server_plugins/google_docs/helper/update_document_markdown.h"
#include "kivo_server_plugins/google_docs/router.h"
#include "platform/kivo_core/config.h"
#include "platform/kivo_core/error_mapping.h"

namespace kivo::google_docs {

GoogleDocsApiPlugin::GoogleDocsApiPlugin(const kivo_core::ServiceBundle& services)
    : GoogleApiPlugin(services) {
  name = "google_docs";
  version = "0.1.0";
  description = "Google Docs API plugin";
  icon = "//gdocs.png";
  // The Drive scopes are needed beside the Docs one because the Markdown update goes through
  // Drive's files.update. Accounts linked earlier keep their old grant until they consent again,
  // so a scope added here does not reach them at once.
  scope = {"openid",
           std::string(google_api::USERINFO_EMAIL_SCOPE),
           std::string(google_api::USERINFO_PROFILE_SCOPE),
           "https://www.googleapis.com/auth/documents",
           "https://www.googleapis.com/auth/drive",
           "https://www.googleapis.com/auth/drive.file"};
  if (const auto* config = context.config.get()) {
    // The sign is tested before the cast: -1 as std::size_t would become a huge limit.
    const auto positive = [config](const char* key, std::size_t default_value) {
      const long long value = config->get_int(key, static_cast<long long>(default_value));
      if (value <= 0) throw std::invalid_argument(std::string(key) + " must be a positive number");
      return static_cast<std::size_t>(value);
    };
    const helper::MarkdownLimits defaults;
    // Values go by position into fields of one type, so a swapped pair would still compile. With
    // the defaults one conversion needs 16 MiB + 224 * 2 MiB = 464 MiB, which fits the 1 GiB
    // allowed; a combination that does not fit throws here.
    helper::set_markdown_limits({
        positive(helper::GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING, defaults.max_bytes),
        positive(helper::GOOGLE_DOCS_MAX_MARKDOWN_NODES_SETTING, defaults.max_nodes),
        positive(helper::GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS_SETTING, defaults.max_conversions),
        positive(helper::GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES_SETTING, defaults.max_memory_bytes),
    });
  }
}

void GoogleDocsApiPlugin::_set_routes() {
  adopt_routes(kivo::google::GoogleApiRoutes::create<GoogleDocsApiRoutes>(
      context, default_auth_scheme_getter()));
}

kivo::common::SettingList settings() {
  static constexpr kivo::common::Setting MAX_MARKDOWN_BYTES{
      helper::GOOGLE_DOCS_MAX_MARKDOWN_BYTES_SETTING, nullptr,
      "largest markdown_content of one Markdown update",
      kivo::common::setting_form::integer(1, 1LL << 30)};
  static constexpr kivo::common::Setting MAX_MARKDOWN_NODES{
      helper::GOOGLE_DOCS_MAX_MARKDOWN_NODES_SETTING, nullptr,
      "blocks, list items and inline elements of one Markdown update",
      kivo::common::setting_form::integer(1, 1LL << 32)};
  static constexpr kivo::common::Setting MAX_MARKDOWN_CONVERSIONS{
      helper::GOOGLE_DOCS_MAX_MARKDOWN_CONVERSIONS_SETTING, nullptr,
      "Markdown updates converted at once", kivo::common::setting_form::integer(1, 1024)};
  // LL keeps the shift in 64 bits; 1 << 50 would overflow a 32-bit int.
  static constexpr kivo::common::Setting MAX_MARKDOWN_MEMORY_BYTES{
      helper::GOOGLE_DOCS_MAX_MARKDOWN_MEMORY_BYTES_SETTING, nullptr,
      "memory the Markdown updates converted at once may take together",
      kivo::common::setting_form::integer(1, 1LL << 50)};
  static constexpr const kivo::common::Setting* LIST[] = {&MAX_MARKDOWN_BYTES, &MAX_MARKDOWN_NODES,
                                                          &MAX_MARKDOWN_CONVERSIONS,
                                                          &MAX_MARKDOWN_MEMORY_BYTES};
  return LIST;
}

}  // namespace kivo::google_docs

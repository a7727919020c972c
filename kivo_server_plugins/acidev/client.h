#pragma once
// Client of the ACI.dev platform API: app configurations, apps, linked accounts and functions
// of one project, authenticated with the project's API key.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/http_client/encoding.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo::acidev {

// The platform answered outside 200-299, could not be reached, or sent no JSON. The caller
// sees the platform's 400/404/409/422 with its text; the project key's 401/403, 5xx and
// transport failures answer 502. The API key is never part of the message.
class AcidevApiError : public kivo_core::KivoException {
 public:
  // status 0: no answer (transport failure); `error` then says why.
  AcidevApiError(long status, std::string error);
  long status() const noexcept { return status_; }              // the platform's status
  const std::string& error() const noexcept { return error_; }  // the platform's "error" text

 private:
  long status_;
  std::string error_;
};

// Tool-definition format of functions.search.
enum class FunctionDefinitionFormat { ANTHROPIC, OPENAI, BASIC };
std::string_view to_value(FunctionDefinitionFormat format);

struct FunctionExecutionResult {
  bool success = false;
  boost::json::value data;   // the function's result
  boost::json::value error;  // the platform's description of a failure
};

// Thread-safe: one client serves every request of a plugin. GETs are retried on 429 and 5xx;
// link and execute never.
class ACI {
 public:
  static constexpr std::chrono::seconds TIMEOUT{30};
  static constexpr std::chrono::seconds EXECUTE_TIMEOUT{60};
  // Page size of the listing calls; a shorter page is the last one.
  static constexpr int PAGE_LIMIT = 100;

  ACI(std::string api_key, std::string base_url);
  ACI(const ACI&) = delete;
  ACI& operator=(const ACI&) = delete;

  const std::string& base_url() const noexcept { return base_url_; }

  class Transport;

  class AppConfigurations {
   public:
    explicit AppConfigurations(const Transport& t) : t_(t) {}
    // Every page, in the platform's order; each entry has "app_name".
    std::vector<boost::json::object> list() const;

   private:
    const Transport& t_;
  };

  class Apps {
   public:
    explicit Apps(const Transport& t) : t_(t) {}
    // "description", "logo", "security_schemes".
    boost::json::object get(const std::string& app_name) const;

   private:
    const Transport& t_;
  };

  class LinkedAccounts {
   public:
    explicit LinkedAccounts(const Transport& t) : t_(t) {}
    // The owner's linked accounts (of one app when given), each with "id".
    std::vector<boost::json::object> list(const std::optional<std::string>& linked_account_owner_id,
                                          const std::optional<std::string>& app_name) const;
    // "security_credentials" is {} for an account linked without authentication.
    boost::json::object get(const std::string& linked_account_id) const;
    // "no_auth": the new linked account; "oauth2": the authorization URL (text) the user opens,
    // after which the platform sends the browser to `after_oauth2_link_redirect_url`. Other
    // schemes are std::invalid_argument.
    boost::json::value link(
        const std::string& app_name, const std::string& linked_account_owner_id,
        const std::string& security_scheme,
        const std::optional<std::string>& after_oauth2_link_redirect_url = std::nullopt) const;
    void delete_(const std::string& linked_account_id) const;

   private:
    const Transport& t_;
  };

  class Functions {
   public:
    explicit Functions(const Transport& t) : t_(t) {}
    // Every page of the definitions of `app_names` (nothing: all apps), in `format`.
    boost::json::array search(const std::optional<std::vector<std::string>>& app_names,
                              FunctionDefinitionFormat format) const;
    // `function_arguments` nothing: {}.
    FunctionExecutionResult execute(const std::string& function_name,
                                    const std::optional<boost::json::object>& function_arguments,
                                    const std::string& linked_account_owner_id) const;

   private:
    const Transport& t_;
  };

 private:
  std::string base_url_;
  std::unique_ptr<Transport> transport_;

 public:
  // Declared after the transport they use.
  const AppConfigurations app_configurations;
  const Apps apps;
  const LinkedAccounts linked_accounts;
  const Functions functions;

  ~ACI();
};

// The answer of functions.execute, read leniently: "success" by its truth value.
FunctionExecutionResult parse_execution_result(const boost::json::value& answer);
// The "error" text of a platform error body, or the body itself when it holds none (cut).
std::string error_text_of(long status, const std::string& body);

}  // namespace kivo::acidev

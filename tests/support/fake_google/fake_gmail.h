#pragma once
// A small Gmail v1 on top of FakeGoogle: one mailbox ("me" of any token the fake issued) with
// messages, attachments, drafts, labels, threads, send-as aliases and the vacation settings.
// Unknown ids answer Gmail's 404; a test can make any path fail.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tests/support/fake_google/fake_google.h"

namespace kivo::testing {

// URL-safe Base64 with padding, and its strict inverse (std::invalid_argument).
std::string gmail_b64encode(std::string_view bytes);
std::string gmail_b64decode(std::string_view text);

class FakeGmail {
 public:
  // Serves the Gmail routes on `google`, which must outlive this object.
  explicit FakeGmail(FakeGoogle& google, std::string email = "user@example.com");

  static constexpr std::string_view PREFIX = "/gmail/v1/users/me";

  void set_send_as(boost::json::array aliases);
  // A stored message; its id and threadId are taken from it.
  void add_message(boost::json::object message);
  void add_attachment(const std::string& message_id, const std::string& attachment_id,
                      std::string_view bytes);
  // A label of the listing, with the details users.labels.get answers for it.
  void add_label(boost::json::object details);
  void add_thread(boost::json::object thread);
  void set_vacation(boost::json::object settings);
  // The next request to `path` (under PREFIX, e.g. "/labels/L1") answers Gmail's error `status`.
  void fail(std::string method, std::string path, int status, std::string message);

  // What was sent with users.messages.send: the decoded raw message and the body as sent.
  struct Sent {
    std::string raw;
    boost::json::object body;
  };
  std::vector<Sent> sent() const;
  boost::json::object draft(const std::string& id) const;  // {} when unknown
  boost::json::object label(const std::string& id) const;  // {} when unknown
  boost::json::object vacation() const;
  std::string email() const { return email_; }

 private:
  web::Response answer(web::Request& r);

  FakeGoogle& google_;
  const std::string email_;
  mutable std::mutex mutex_;  // guards everything below
  boost::json::array send_as_;
  std::map<std::string, boost::json::object> messages_;
  std::vector<std::string> message_order_;
  std::map<std::string, std::string> attachments_;  // "message/attachment" -> bytes
  std::vector<boost::json::object> labels_;
  std::map<std::string, boost::json::object> threads_;
  std::map<std::string, boost::json::object> drafts_;
  boost::json::object vacation_;
  std::vector<Sent> sent_;
  std::map<std::string, std::pair<int, std::string>> failures_;  // "METHOD path"
  int counter_ = 0;
};

}  // namespace kivo::testing

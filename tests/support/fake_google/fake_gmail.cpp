/*
 * Answers Gmail REST requests from mailbox state held in memory, so tests can seed a mailbox, run
 * a client against it and inspect the result. The constructor points one wildcard route per HTTP
 * method at answer(), which checks the token and user, parses the body, takes the lock, consumes a
 * planned failure if one matches, and then dispatches on the path segments. Setters and request
 * handlers change the same containers under one mutex, and getters hand out copies taken under it.
 * Ids made while serving come from a single counter.
 */
#include "tests/support/fake_google/fake_gmail.h"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::testing {

namespace json = boost::json;

namespace {

// A character's position is its 6-bit value, for encoding and decoding alike; '-' is 62 and '_' is
// 63.
constexpr std::string_view URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

web::Response ok(const json::value& v) { return web::json_response(200, v); }

web::Response not_found() {
  return google_error(404, "Requested entity was not found.", "notFound", "NOT_FOUND");
}

// Empty pieces are dropped, so "/messages//m1/" gives {"messages", "m1"} and the leading slash
// adds no segment.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Returns a copy, and an empty array when the field is absent or not an array, so callers can loop
// without checking.
json::array labels_of(const json::value* v) {
  if (v == nullptr || !v->is_array()) return {};
  return v->as_array();
}

}  // namespace

std::string gmail_b64encode(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += URL_ALPHABET[(v >> s) & 63];
  }
  // One byte left over: its 8 bits are padded with zeros to two digits. "M" (77) gives 19 and 16,
  // so "TQ==".
  if (bytes.size() - i == 1) {
    const unsigned v = p[i] << 16;
    out += URL_ALPHABET[(v >> 18) & 63];
    out += URL_ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    // Two bytes left over need three digits: "Ma" becomes "TWE=".
    const unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    out += URL_ALPHABET[(v >> 18) & 63];
    out += URL_ALPHABET[(v >> 12) & 63];
    out += URL_ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Trailing padding is optional. Any other character outside the alphabet throws, including '+',
// '/' and an '=' in the middle.
std::string gmail_b64decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (const char c : text) {
    const auto d = URL_ALPHABET.find(c);
    if (d == std::string_view::npos) throw std::invalid_argument("not base64url");
    // Old bits shift out of the top of the unsigned accumulator harmlessly, since only the lowest
    // `bits` bits still matter. For "TQ", 19 * 64 + 16 = 1232 with 12 bits; shifting right by 4
    // yields 77, "M", and the last 4 bits are dropped.
    acc = (acc << 6) | static_cast<unsigned>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

FakeGmail::FakeGmail(FakeGoogle& google, std::string email)
    : google_(google), email_(std::move(email)) {
  // The handlers capture `this`, so this object must still exist whenever one of these routes is
  // served.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    google_.route(method, "/gmail/v1/users/{user}/{rest:path}",
                  [this](web::Request& r) { return answer(r); });
  }
}

void FakeGmail::set_send_as(json::array aliases) {
  std::lock_guard lock(mutex_);
  send_as_ = std::move(aliases);
}

void FakeGmail::add_message(json::object message) {
  std::lock_guard lock(mutex_);
  const std::string id(message.at("id").as_string());
  // Adding an id again replaces the message but keeps its place in the listing. The id was copied
  // out first because the message is moved from below.
  if (!messages_.contains(id)) message_order_.push_back(id);
  messages_[id] = std::move(message);
}

void FakeGmail::add_attachment(const std::string& message_id, const std::string& attachment_id,
                               std::string_view bytes) {
  std::lock_guard lock(mutex_);
  attachments_[message_id + "/" + attachment_id] = std::string(bytes);
}

void FakeGmail::add_label(json::object details) {
  std::lock_guard lock(mutex_);
  labels_.push_back(std::move(details));
}

void FakeGmail::add_thread(json::object thread) {
  std::lock_guard lock(mutex_);
  threads_[std::string(thread.at("id").as_string())] = std::move(thread);
}

void FakeGmail::set_vacation(json::object settings) {
  std::lock_guard lock(mutex_);
  vacation_ = std::move(settings);
}

void FakeGmail::fail(std::string method, std::string path, int status, std::string message) {
  std::lock_guard lock(mutex_);
  // The key has to match what answer() builds, such as "GET /labels/L1", leading slash included. A
  // second call for the same key replaces the first.
  failures_[method + " " + path] = {status, std::move(message)};
}

std::vector<FakeGmail::Sent> FakeGmail::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

json::object FakeGmail::draft(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = drafts_.find(id);
  return it == drafts_.end() ? json::object{} : it->second;
}

json::object FakeGmail::label(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& l : labels_)
    if (l.at("id").as_string() == id) return l;
  return {};
}

json::object FakeGmail::vacation() const {
  std::lock_guard lock(mutex_);
  return vacation_;
}

web::Response FakeGmail::answer(web::Request& r) {
  if (auto denied = google_.check_bearer(r)) return *denied;
  if (r.path_params["user"] != "me") {
    return google_error(403, "Delegation denied", "forbidden", "PERMISSION_DENIED");
  }
  const std::string rest = "/" + r.path_params["rest"];
  const auto seg = split(rest);
  json::object body;
  // An empty body leaves an empty object, so a route that reads a required field with at() throws.
  // A body that isn't a JSON object throws here, before any state is touched.
  if (!r.body.empty()) body = json::parse(r.body).as_object();
  const std::string& m = r.method;

  // Held for the whole dispatch, so each request sees and changes the mailbox as one step. The
  // mutex is not recursive: code below must not call the public getters or setters, which lock it
  // too.
  std::lock_guard lock(mutex_);
  // Comes before the routes, so a request chosen to fail changes nothing in the mailbox. The entry
  // is erased on use, and a repeat of the request is served normally.
  if (const auto f = failures_.find(m + " " + rest); f != failures_.end()) {
    // Copies the pair; a reference into it would dangle after the erase.
    const auto [status, text] = f->second;
    failures_.erase(f);
    return google_error(status, text, status == 404 ? "notFound" : "failedPrecondition",
                        status == 404 ? "NOT_FOUND" : "FAILED_PRECONDITION");
  }
  // The prefixes share one counter, so numbers aren't consecutive per kind: on a new mailbox the
  // first draft is "r1" with message "m2" and thread "t3". Needs the lock held.
  const auto next_id = [this](std::string_view prefix) {
    return std::string(prefix) + std::to_string(++counter_);
  };

  if (seg == std::vector<std::string>{"profile"} && m == "GET") {
    return ok({{"emailAddress", email_}, {"messagesTotal", messages_.size()}});
  }
  if (seg == std::vector<std::string>{"settings", "sendAs"} && m == "GET") {
    return ok({{"sendAs", send_as_}});
  }
  if (seg == std::vector<std::string>{"settings", "vacation"}) {
    // PUT replaces the settings whole, without merging; other methods just read them.
    if (m == "PUT") vacation_ = body;
    return ok(vacation_);
  }
  if (seg[0] == "messages") {
    // Has to precede the id lookup below, which would take "send" for a message id and answer 404.
    if (seg.size() == 2 && seg[1] == "send" && m == "POST") {
      const std::string id = next_id("m");
      const std::string thread =
          body.contains("threadId") ? std::string(body.at("threadId").as_string()) : "t" + id;
      // Decoding comes before the message is stored, so an undecodable raw throws without leaving
      // a message behind.
      sent_.push_back({gmail_b64decode(body.at("raw").as_string()), body});
      json::object message{{"id", id}, {"threadId", thread}, {"labelIds", json::array{"SENT"}}};
      messages_[id] = message;
      message_order_.push_back(id);
      return ok(message);
    }
    if (seg.size() == 1 && m == "GET") {
      json::array list;
      // Follows insertion order; the map alone would put "m10" before "m2". Each id here must also
      // be in messages_, and its message needs a threadId.
      for (const auto& id : message_order_) {
        list.push_back(json::object{{"id", id}, {"threadId", messages_[id].at("threadId")}});
      }
      return ok({{"messages", list}, {"resultSizeEstimate", list.size()}});
    }
    if (seg.size() >= 2) {
      const auto it = messages_.find(seg[1]);
      if (seg.size() == 4 && seg[2] == "attachments" && m == "GET") {
        const auto a = attachments_.find(seg[1] + "/" + seg[3]);
        // Both must exist: deleting a message leaves its attachment bytes stored, and the message
        // check is what hides them.
        if (it == messages_.end() || a == attachments_.end()) return not_found();
        return ok({{"size", a->second.size()}, {"data", gmail_b64encode(a->second)}});
      }
      if (it == messages_.end()) return not_found();
      json::object& message = it->second;
      if (seg.size() == 2 && m == "GET") {
        const auto format = r.query_param("format").value_or("full");
        if (format == "minimal") {
          return ok({{"id", message.at("id")}, {"threadId", message.at("threadId")}});
        }
        return ok(message);
      }
      if (seg.size() == 2 && m == "DELETE") {
        messages_.erase(it);
        // Uses the path segment because the erase above invalidated `it`.
        std::erase(message_order_, seg[1]);
        return web::Response{204, {}, {}, {}};
      }
      // A working copy, written back only once an action has matched, so an unknown action answers
      // 404 and leaves the message unchanged.
      auto labels = labels_of(message.if_contains("labelIds"));
      auto drop = [&](std::string_view label) {
        json::array kept;
        for (const auto& l : labels)
          if (l.as_string() != label) kept.push_back(l);
        labels = std::move(kept);
      };
      if (seg.size() == 3 && seg[2] == "modify" && m == "POST") {
        // Removal runs before adding, so a label named in both lists ends up present: [A, B] with
        // B removed and added is [A, B] again.
        for (const auto& l : labels_of(body.if_contains("removeLabelIds"))) drop(l.as_string());
        for (const auto& l : labels_of(body.if_contains("addLabelIds"))) labels.push_back(l);
      } else if (seg.size() == 3 && seg[2] == "trash" && m == "POST") {
        labels.push_back("TRASH");
      } else if (seg.size() == 3 && seg[2] == "untrash" && m == "POST") {
        drop("TRASH");
      } else {
        return not_found();
      }
      message["labelIds"] = labels;
      return ok(message);
    }
  }
  if (seg[0] == "drafts") {
    if (seg.size() == 1 && m == "POST") {
      const std::string id = next_id("r");
      json::object message{
          {"id", next_id("m")}, {"threadId", next_id("t")}, {"labelIds", json::array{"DRAFT"}}};
      // The raw text sits beside the message, not in it, so replies that return the message omit
      // it unless format=raw asks for it.
      drafts_[id] = {{"id", id}, {"message", message}, {"raw", body.at("message").at("raw")}};
      return ok({{"id", id}, {"message", message}});
    }
    if (seg.size() == 1 && m == "GET") {
      json::array list;
      for (const auto& [id, d] : drafts_)
        list.push_back(json::object{{"id", id}, {"message", d.at("message")}});
      return ok({{"drafts", list}, {"resultSizeEstimate", list.size()}});
    }
    if (seg.size() == 2 && seg[1] == "send" && m == "POST") {
      const auto it = drafts_.find(std::string(body.at("id").as_string()));
      if (it == drafts_.end()) return not_found();
      // Copied before the draft is erased. The sent message is recorded in sent_ but not added to
      // messages_, so the messages routes don't find it.
      json::object message = it->second.at("message").as_object();
      message["labelIds"] = json::array{"SENT"};
      sent_.push_back({gmail_b64decode(it->second.at("raw").as_string()), body});
      drafts_.erase(it);
      return ok(message);
    }
    if (seg.size() == 2) {
      const auto it = drafts_.find(seg[1]);
      if (it == drafts_.end()) return not_found();
      if (m == "PUT") {
        // Only the raw content changes; the draft keeps its message id and thread id.
        it->second["raw"] = body.at("message").at("raw");
        return ok({{"id", seg[1]}, {"message", it->second.at("message")}});
      }
      if (m == "GET") {
        json::object message = it->second.at("message").as_object();
        if (r.query_param("format").value_or("full") == "raw")
          message["raw"] = it->second.at("raw");
        return ok({{"id", seg[1]}, {"message", message}});
      }
    }
  }
  if (seg[0] == "labels") {
    if (seg.size() == 1 && m == "GET") {
      json::array list;
      for (const auto& l : labels_) {
        // The listing carries just id, name and type; other details come from fetching the label
        // by id.
        json::object listed{{"id", l.at("id")}, {"name", l.at("name")}};
        if (const auto* t = l.if_contains("type")) listed["type"] = *t;
        list.push_back(listed);
      }
      return ok({{"labels", list}});
    }
    if (seg.size() == 1 && m == "POST") {
      for (const auto& l : labels_) {
        if (l.at("name") == body.at("name")) {
          return google_error(409, "Label name exists or conflicts", "duplicate", "ALREADY_EXISTS");
        }
      }
      json::object created = body;
      // Overwrites any id the client supplied.
      created["id"] = next_id("Label_");
      labels_.push_back(created);
      return ok(created);
    }
    if (seg.size() == 2) {
      for (auto it = labels_.begin(); it != labels_.end(); ++it) {
        if (it->at("id").as_string() != seg[1]) continue;
        if (m == "GET") return ok(*it);
        if (m == "PUT") {
          // A full replacement: fields missing from the body are lost, while the id stays the one
          // in the path.
          json::object updated = body;
          updated["id"] = seg[1];
          *it = updated;
          return ok(updated);
        }
        if (m == "DELETE") {
          // Returns straight after erasing, since the loop's iterator is no longer valid.
          labels_.erase(it);
          return web::Response{204, {}, {}, {}};
        }
      }
      // Reached for an unknown id, and also for a known label with an unhandled method such as
      // PATCH.
      return not_found();
    }
  }
  if (seg[0] == "threads") {
    if (seg.size() == 1 && m == "GET") {
      json::array list;
      for (const auto& entry : threads_) list.push_back(json::object{{"id", entry.first}});
      return ok({{"threads", list}, {"resultSizeEstimate", list.size()}});
    }
    if (seg.size() >= 2) {
      const auto it = threads_.find(seg[1]);
      if (it == threads_.end()) return not_found();
      if (seg.size() == 2 && m == "GET") return ok(it->second);
      // Acknowledges the change with the id alone; the stored thread and its labels stay as they
      // were.
      if (seg.size() == 3 && seg[2] == "modify" && m == "POST") return ok({{"id", seg[1]}});
    }
  }
  return not_found();
}

}  // namespace kivo::testing

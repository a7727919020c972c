/*
 * Carries a task message through Redis. A run waits as a stream entry holding its JSON under field
 * m, and a worker's read leaves it pending until it is finished, acked, or swapped for a copy in
 * the delayed sorted set, which move_due later puts back on the stream. Steps that touch several
 * keys are Lua scripts, so no other client sees them half done. finish_call and retry_call only
 * build such a script call and send nothing; the other functions taking a connection talk to Redis
 * themselves. The parse functions turn raw replies into entries and outcomes.
 */
#include "platform/taskq/broker.h"

#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace kivo::taskq::detail {

namespace {

// Redis's clock in milliseconds as `now`, the same for every worker.
constexpr std::string_view NOW_LUA = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))lua";

// KEYS[4] to KEYS[9] are passed only when ARGV[6] is '1', so the script returns before it reaches
// them otherwise. Finished header indexes go into a set, so a task that runs twice counts once:
// with size 3, finishes of 0, 2, 2, 1 give counts 1, 2, 2, 3 and the last queues the body. SET NX
// on the fired key lets just one caller settle the chord, be it the last success or the first
// failure. The done list is deleted before the push to keep it at one element.
const Script FINISH_SCRIPT(R"lua(
local function store(result, done, outcome)
  redis.call('SET', result, outcome, 'EX', ARGV[2])
  redis.call('DEL', done)
  redis.call('RPUSH', done, '1')
  redis.call('EXPIRE', done, ARGV[2])
end
store(KEYS[1], KEYS[2], ARGV[1])
if ARGV[4] ~= '' then
  redis.call('XACK', KEYS[3], ARGV[3], ARGV[4])
  redis.call('XDEL', KEYS[3], ARGV[4])
end
if ARGV[6] ~= '1' then return 0 end
if ARGV[5] == '1' then
  redis.call('SADD', KEYS[4], ARGV[7])
  redis.call('EXPIRE', KEYS[4], ARGV[2])
  if redis.call('SCARD', KEYS[4]) >= tonumber(ARGV[8]) and
     redis.call('SET', KEYS[5], '1', 'NX', 'EX', ARGV[2]) then
    local body = redis.call('GET', KEYS[6])
    if body then
      redis.call('XADD', KEYS[7], '*', 'm', body)
    else
      store(KEYS[8], KEYS[9], '{"status":"FAILURE","error":{"kind":"RuntimeError","status":500,"message":"The chord body expired before its header finished"}}')
    end
    return 1
  end
elseif redis.call('SET', KEYS[5], '1', 'NX', 'EX', ARGV[2]) then
  store(KEYS[8], KEYS[9], ARGV[1])
  return 2
end
return 0
)lua");

// The score is the due time on Redis's clock: at now = 1000000 a delay of 5000 gives 1005000. The
// member is the whole message text, and a sorted set holds equal texts once; the id and the
// retries count in the text keep runs and attempts apart. Scheduling and acking share one script,
// so the run is never lost between the two.
const Script RETRY_SCRIPT(std::string(NOW_LUA) + R"lua(
redis.call('ZADD', KEYS[1], now + tonumber(ARGV[2]), ARGV[1])
if ARGV[4] ~= '' then
  redis.call('XACK', KEYS[2], ARGV[3], ARGV[4])
  redis.call('XDEL', KEYS[2], ARGV[4])
end
return 1
)lua");

// Moves at most 100 messages a call, so a backlog of 250 needs three. Workers may call it at the
// same time: ZREM and XADD run in one script, so a due message reaches the stream once.
const Script MOVE_DUE_SCRIPT(std::string(NOW_LUA) + R"lua(
local due = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', now, 'LIMIT', 0, 100)
for _, m in ipairs(due) do
  redis.call('ZREM', KEYS[1], m)
  redis.call('XADD', KEYS[2], '*', 'm', m)
end
return #due
)lua");

// One sorted set maps each worker to its last beat, and a new beat overwrites the old score. Names
// silent for a day (86400000 ms) are removed here, so the set does not grow with workers that are
// gone.
const Script HEARTBEAT_SCRIPT(std::string(NOW_LUA) + R"lua(
redis.call('ZADD', KEYS[1], now, ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - 86400000)
return now
)lua");

// The window's edge counts as live: with now = 100000 and a window of 15000, scores from 85000 up
// are returned.
const Script LIVE_SCRIPT(std::string(NOW_LUA) + R"lua(
return redis.call('ZRANGEBYSCORE', KEYS[1], now - tonumber(ARGV[1]), '+inf')
)lua");

// Deleting a consumer drops its pending entries: only one that holds none goes.
const Script DROP_CONSUMER_SCRIPT(R"lua(
local pending = redis.call('XPENDING', KEYS[1], ARGV[1], '-', '+', 1, ARGV[2])
if #pending > 0 then return 0 end
redis.call('XGROUP', 'DELCONSUMER', KEYS[1], ARGV[1], ARGV[2])
return 1
)lua");

// A missing field and one of another type both give an empty string, which decode treats as
// absent.
std::string get_string(const boost::json::object& object, const char* name) {
  auto* value = object.if_contains(name);
  return value && value->is_string() ? std::string(value->as_string()) : std::string();
}

// Gives 0 for a missing field and for a number that is not held as int64, such as 2.0.
long long get_int(const boost::json::object& object, const char* name) {
  auto* value = object.if_contains(name);
  return value && value->is_int64() ? value->as_int64() : 0;
}

using Type = RedisReply::Type;

}  // namespace

// The chord and header fields are written only when set, and decode leaves the defaults where they
// are missing, so a plain task stays short and still reads back the same.
std::string Message::encode() const {
  boost::json::object out{{"id", id},     {"task", task},     {"queue", queue},
                          {"args", args}, {"kwargs", kwargs}, {"retries", retries}};
  if (!chord_id.empty()) {
    out["chord"] = boost::json::object{{"id", chord_id},
                                       {"index", chord_index},
                                       {"size", chord_size},
                                       {"body_id", chord_body_id},
                                       {"body_queue", chord_body_queue}};
  }
  if (!header.empty()) out["header"] = boost::json::array(header.begin(), header.end());
  return boost::json::serialize(out);
}

// Only id and task are required. A missing queue becomes "default", and other fields that are
// missing or of the wrong type keep their empty or zero values. The error_code form of parse
// reports bad JSON without throwing its own exception, so callers have just std::invalid_argument
// to handle.
Message Message::decode(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) throw std::invalid_argument("Malformed task message");
  const auto& object = value.as_object();
  Message message;
  message.id = get_string(object, "id");
  message.task = get_string(object, "task");
  message.queue = get_string(object, "queue");
  if (message.queue.empty()) message.queue = "default";
  if (message.id.empty() || message.task.empty())
    throw std::invalid_argument("Malformed task message");
  if (auto* args = object.if_contains("args"); args && args->is_array())
    message.args = args->as_array();
  if (auto* kwargs = object.if_contains("kwargs"); kwargs && kwargs->is_object())
    message.kwargs = kwargs->as_object();
  message.retries = static_cast<int>(get_int(object, "retries"));
  if (auto* chord = object.if_contains("chord"); chord && chord->is_object()) {
    const auto& c = chord->as_object();
    message.chord_id = get_string(c, "id");
    message.chord_index = static_cast<int>(get_int(c, "index"));
    message.chord_size = static_cast<int>(get_int(c, "size"));
    message.chord_body_id = get_string(c, "body_id");
    message.chord_body_queue = get_string(c, "body_queue");
  }
  if (auto* header = object.if_contains("header"); header && header->is_array()) {
    for (const auto& h : header->as_array())
      if (h.is_string()) message.header.emplace_back(h.as_string());
  }
  return message;
}

// Uses command and not checked because a BUSYGROUP error means that the group exists already,
// which is success here. Starting the group at "0" lets it deliver entries that were added to the
// stream before the group was created.
void ensure_group(RedisConnection& connection, const std::string& stream) {
  auto reply = connection.command({"XGROUP", "CREATE", stream, GROUP, "0", "MKSTREAM"});
  if (reply.type == RedisReply::Type::error && reply.str.rfind("BUSYGROUP", 0) != 0)
    throw RedisError("Redis XGROUP CREATE failed: " + reply.str);
}

// The order of the keys and arguments is the contract with FINISH_SCRIPT, which reads them by
// position; change both together. Without a chord there are three keys, with one there are nine.
ScriptCall finish_call(const Keys& keys, const Message& message, const std::string& entry_id,
                       const TaskOutcome& outcome, long long ttl_seconds) {
  const bool chord = !message.chord_id.empty();
  std::vector<std::string> k{keys.result(message.id), keys.done(message.id),
                             keys.stream(message.queue)};
  if (chord) {
    k.push_back(keys.chord(message.chord_id, "done"));
    k.push_back(keys.chord(message.chord_id, "fired"));
    k.push_back(keys.chord(message.chord_id, "body"));
    // A body without a queue of its own goes to the queue of the header task that completes the
    // chord.
    k.push_back(
        keys.stream(message.chord_body_queue.empty() ? message.queue : message.chord_body_queue));
    k.push_back(keys.result(message.chord_body_id));
    k.push_back(keys.done(message.chord_body_id));
  }
  return ScriptCall{&FINISH_SCRIPT,
                    std::move(k),
                    {boost::json::serialize(outcome.to_json()), std::to_string(ttl_seconds), GROUP,
                     entry_id, outcome.success ? "1" : "0", chord ? "1" : "0",
                     std::to_string(message.chord_index), std::to_string(message.chord_size)}};
}

// The entry is acked on the stream of next.queue, so `next` must keep the queue that the entry was
// read from.
ScriptCall retry_call(const Keys& keys, const Message& next, const std::string& entry_id,
                      long long delay_ms) {
  return ScriptCall{&RETRY_SCRIPT,
                    {keys.delayed(next.queue), keys.stream(next.queue)},
                    {next.encode(), std::to_string(delay_ms), GROUP, entry_id}};
}

// XACK only takes the entry off the group's pending list; XDEL is what removes it from the stream.
void ack(RedisConnection& connection, const Keys& keys, const std::string& queue,
         const std::string& entry_id) {
  const std::string stream = keys.stream(queue);
  connection.checked({"XACK", stream, GROUP, entry_id});
  connection.checked({"XDEL", stream, entry_id});
}

void move_due(RedisConnection& connection, const Keys& keys, const std::string& queue) {
  connection.eval({&MOVE_DUE_SCRIPT, {keys.delayed(queue), keys.stream(queue)}, {}});
}

void heartbeat(RedisConnection& connection, const Keys& keys, const std::string& worker) {
  connection.eval({&HEARTBEAT_SCRIPT, {keys.workers()}, {worker}});
}

bool drop_consumer(RedisConnection& connection, const std::string& stream,
                   const std::string& consumer) {
  const auto reply = connection.eval({&DROP_CONSUMER_SCRIPT, {stream}, {GROUP, consumer}});
  return expect(reply, {Type::integer}).integer == 1;
}

// Names come in order of score, so the worker silent for longest is first.
std::vector<std::string> live_workers(RedisConnection& connection, const Keys& keys,
                                      long long window_ms) {
  const auto reply = connection.eval({&LIVE_SCRIPT, {keys.workers()}, {std::to_string(window_ms)}});
  std::vector<std::string> names;
  for (const auto& name : expect(reply, {Type::array}).elements)
    names.push_back(expect(name, {Type::string}).str);
  return names;
}

std::optional<TaskOutcome> read_outcome(RedisConnection& connection, const Keys& keys,
                                        const std::string& id) {
  return parse_outcome(connection.checked({"GET", keys.result(id)}));
}

// A nil reply means that no outcome is stored, because the run has not ended or its result has
// expired. Text that is not a JSON object becomes a failed outcome, not an exception, so a caller
// that waits for the result gets an end.
std::optional<TaskOutcome> parse_outcome(const RedisReply& reply) {
  if (expect(reply, {Type::string, Type::nil}).is_nil()) return std::nullopt;
  boost::system::error_code ec;
  auto value = boost::json::parse(reply.str, ec);
  if (ec || !value.is_object())
    return TaskOutcome{false, nullptr, TaskError{"RuntimeError", 500, "Malformed task result"}};
  return TaskOutcome::from_json(value.as_object());
}

// An entry has the form [id, [name, value, ...]]. For ["5-0", ["m", "x"]] the body is "x"; when
// the second part is not an array the entry is kept without a body, so the caller still learns its
// id and can ack it. Items that are not arrays are skipped.
std::vector<Entry> parse_entries(const RedisReply& reply, const std::string& stream) {
  std::vector<Entry> out;
  for (const auto& item : reply.elements) {
    if (item.type != RedisReply::Type::array || item.elements.empty()) continue;
    Entry entry{stream, item.elements[0].str, std::nullopt};
    if (item.elements.size() > 1 && item.elements[1].type == RedisReply::Type::array) {
      const auto& fields = item.elements[1].elements;
      // Steps over name and value pairs; the i + 1 bound keeps the value in range if the count is
      // odd.
      for (size_t i = 0; i + 1 < fields.size(); i += 2)
        if (fields[i].str == "m") entry.body = fields[i + 1].str;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The reply nests one level deeper than parse_entries expects: a list of [stream name, entries]
// pairs. Nil is how a read reports that nothing arrived, and gives an empty list.
std::vector<Entry> parse_read_reply(const RedisReply& reply) {
  std::vector<Entry> out;
  if (expect(reply, {Type::array, Type::nil}).is_nil()) return out;
  for (const auto& stream : reply.elements) {
    if (stream.elements.size() < 2) continue;
    auto entries = parse_entries(stream.elements[1], stream.elements[0].str);
    out.insert(out.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  return out;
}

}  // namespace kivo::taskq::detail

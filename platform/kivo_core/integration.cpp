/*
 * Stores credentials for outside services in the integrations table, encrypting them before a
 * write and decrypting them after a read. Statements go through helpers that keep one prepared
 * statement per SQL text and bind string values by position. The columns client_id, user_id and
 * connector together name a caller's group, in which one row is flagged as the default; inserts,
 * selections and deletions each maintain that flag. Default lookups and existence checks pass
 * through the credential cache, and a shared cache can also remember that a group is empty, which
 * a create then overwrites.
 */
#include "platform/kivo_core/integration.h"
#include "platform/log/logger.h"

#include <soci/soci.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <stdexcept>

#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/credential_cache.h"
#include "platform/kivo_core/database.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"

namespace kivo_core {
namespace {

constexpr int CREATE_ATTEMPTS = 3;  // a lost race for the default slot is retried
// The order matters: TextStatement binds its seven output strings to these columns by position, so
// a column added or moved here has to be added or moved there too.
constexpr const char* COLUMNS =
    "id, client_id, user_id, connector, user_identifier, auth_string, auth_scopes";
// Values are bound by position, so parameter lists for this condition run client, user, connector;
// RECORD_KEYS continues the same order with the user identifier.
constexpr const char* CALLER_CONNECTOR = "client_id = :c AND user_id = :u AND connector = :k";
constexpr const char* RECORD_KEYS =
    "client_id = :c AND user_id = :u AND connector = :k AND user_identifier = :i";

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = kivo::log::named("kivo_core.integration");
  return instance;
}

// An empty list becomes "[]" rather than an empty text, so scopes_from_json can read back whatever
// this wrote; {"read", "write"} becomes ["read","write"].
std::string scopes_to_json(const std::vector<std::string>& scopes) {
  boost::json::array arr;
  for (const auto& s : scopes) arr.emplace_back(s);
  return boost::json::serialize(arr);
}

// Throws when the text is not a JSON array of strings, an empty text included.
std::vector<std::string> scopes_from_json(const std::string& text) {
  std::vector<std::string> out;
  // serialize() writes the bytes of a scope as they are, UTF-8 or not.
  boost::json::parse_options options;
  options.allow_invalid_utf8 = true;
  const boost::json::value parsed = boost::json::parse(text, {}, options);
  for (const auto& v : parsed.as_array()) out.emplace_back(v.as_string());
  return out;
}

using Row = CredentialCache::SealedIntegration;

// A statement with text parameters only, kept prepared per session: it reads a row of COLUMNS
// into `row`, a number into `n`, or nothing (a command).
struct TextStatement : Database::Prepared {
  // Chooses the output binding: ROW for a select of COLUMNS, NUMBER for a select of one number,
  // NOTHING for an update or delete.
  enum Into { ROW, NUMBER, NOTHING };
  // The statement holds the addresses of `row`, `n` and the elements of `params`, so these must
  // stay where they are while it lives. They are declared before `st`, and so are destroyed after
  // it.
  Row row;
  long long n = 0;
  std::vector<std::string> params;
  soci::statement st;
  // `count` fixes the number of parameters for good: `params` gets its full size before its
  // elements are bound, and resizing it later would leave the statement with dangling addresses.
  TextStatement(soci::session& s, const std::string& sql, std::size_t count, Into into)
      : params(count), st(s) {
    if (into == ROW) {
      for (std::string* column : {&row.id, &row.client_id, &row.user_id, &row.connector,
                                  &row.user_identifier, &row.auth_string, &row.auth_scopes})
        st.exchange(soci::into(*column));
    } else if (into == NUMBER) {
      st.exchange(soci::into(n));
    }
    for (auto& p : params) st.exchange(soci::use(p));
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
  }
};

// The kept statement for `sql`, with `params` bound in order; the caller ends its use.
TextStatement& bound(Database& db, soci::session& s, const std::string& sql,
                     const std::vector<std::string>& params, TextStatement::Into into) {
  // The SQL text serves both as the key of the kept statement and as the text to prepare. One text
  // must therefore always come with the same parameter count and the same Into.
  auto& q = db.prepared<TextStatement>(s, sql, sql, params.size(), into);
  // Overwrites the bound strings in place, which is how new values reach a statement that is
  // already prepared. More values than it was built with would run past the end.
  std::copy(params.begin(), params.end(), q.params.begin());
  return q;
}

// Runs `SELECT COLUMNS FROM integrations WHERE <where> <tail>` with `params` bound in order.
std::vector<Row> select_rows(Database& db, soci::session& s, const std::string& where,
                             const std::vector<std::string>& params,
                             const std::string& tail = "ORDER BY created_at, id") {
  // Only fixed fragments may go into the text; values belong in `params`. Besides keeping values
  // out of the SQL, this keeps the number of distinct prepared statements small.
  const std::string sql =
      std::string("SELECT ") + COLUMNS + " FROM integrations WHERE " + where + " " + tail;
  auto& q = bound(db, s, sql, params, TextStatement::ROW);
  Database::Use use(db, q.st);
  std::vector<Row> rows;
  // execute(true) already fetches the first row, hence the do loop: calling fetch() before the
  // first push_back would lose that row.
  if (q.st.execute(true)) {
    do {
      // Copied, not moved, as the next fetch writes into the same bound strings.
      rows.push_back(q.row);
    } while (q.st.fetch());
  }
  return rows;
}

// Returns the number of rows the command touched; callers that need an existing record take 0 as
// "not found".
long long execute_count(Database& db, soci::session& s, const std::string& sql,
                        const std::vector<std::string>& params) {
  auto& q = bound(db, s, sql, params, TextStatement::NOTHING);
  Database::Use use(db, q.st);
  q.st.execute(true);
  return q.st.get_affected_rows();
}

// True when `sql`, a select of one number, finds a row.
bool finds_row(Database& db, soci::session& s, const std::string& sql,
               const std::vector<std::string>& params) {
  // Only the arrival of a row counts, and the number itself is ignored. The query must therefore
  // return no row when nothing matches: a plain COUNT(*) returns a row holding 0 and would make
  // this true.
  auto& q = bound(db, s, sql, params, TextStatement::NUMBER);
  Database::Use use(db, q.st);
  return q.st.execute(true);
}

// After a removal: when no record of the caller's connector (`caller`: client, user and
// connector) is the default any more, its oldest becomes it.
void keep_a_default(Database& db, soci::session& s, const std::vector<std::string>& caller) {
  // Must run in the transaction of the removal, so that no other session sees the group without
  // its default. With A (default), B and C from oldest to newest, deleting C stops here because A
  // is still flagged, while deleting A goes on and flags B.
  if (finds_row(db, s,
                std::string("SELECT 1 FROM integrations WHERE ") + CALLER_CONNECTOR +
                    " AND selected = 1 LIMIT 1",
                caller))
    return;
  auto oldest = select_rows(db, s, CALLER_CONNECTOR, caller, "ORDER BY created_at, id LIMIT 1");
  // The last record of the group was removed, so nothing is left to flag.
  if (oldest.empty()) return;
  execute_count(db, s, "UPDATE integrations SET selected = 1 WHERE id = :id", {oldest.front().id});
}

// The caller's first record of the connector is the default; the partial unique index turns a
// concurrent second "first" into a unique violation, retried by the caller.
struct InsertIntegration : Database::Prepared {
  // These are bound by address in the constructor: a caller assigns all of them and then executes.
  // Being declared before `st`, they exist when it binds them.
  std::string id, client_id, user_id, connector, user_identifier, auth_string, auth_scopes;
  long long created_at = 0;
  soci::statement st;
  // The subselect needs the client, user and connector again under placeholders of their own, so
  // those three members are bound twice, in the order the placeholders appear. The CASE gives the
  // first record of a group selected = 1 and later ones 0.
  explicit InsertIntegration(soci::session& s)
      : st((s.prepare << "INSERT INTO integrations (id, client_id, user_id, connector, "
                         "user_identifier, auth_string,"
                         " auth_scopes, selected, created_at) VALUES (:id, :c, :u, :k, :i, :a, :s,"
                         " CASE WHEN EXISTS (SELECT 1 FROM integrations WHERE client_id = :c2 AND "
                         "user_id = :u2"
                         " AND connector = :k2 AND selected = 1) THEN 0 ELSE 1 END, :t)",
            soci::use(id), soci::use(client_id), soci::use(user_id), soci::use(connector),
            soci::use(user_identifier), soci::use(auth_string), soci::use(auth_scopes),
            soci::use(client_id), soci::use(user_id), soci::use(connector),
            soci::use(created_at))) {}
};

// A caller's entry in the shared cache: ABSENT while the store had no integration of the
// connector, CREATED for a while after one was stored (so that a "none" read before it cannot
// be kept).
constexpr std::string_view ABSENT = "absent";
// No reader looks for this text: has_integration() treats anything but ABSENT as a reason to ask
// the store. Its purpose is to occupy the key, so that a late add() of ABSENT fails.
constexpr std::string_view CREATED = "created";

// Create and has_integration() must build the same key, or a create would not end the cached
// absence.
std::string absence_key(const std::string& client_id, const std::string& user_id,
                        const std::string& connector) {
  return CacheService::build_key({"integration_absent", client_id, user_id, connector});
}

}  // namespace

ThirdPartyIntegrationService::ThirdPartyIntegrationService(
    std::shared_ptr<Database> db, std::shared_ptr<EncryptionManager> encryption)
    : db_(std::move(db)), encryption_(std::move(encryption)) {
  // Tests the members, since the parameters have been moved from by now.
  if (!db_ || !encryption_)
    throw std::invalid_argument("integration store needs a database and an encryption manager");
}

// The inner LIMIT 1 stops at the first row, so the count is 0 or 1 whatever the size of the table,
// and there is a result row to read even when the table is empty.
bool ThirdPartyIntegrationService::any_stored(Database& db) {
  return db.read([](soci::session& s) {
    int found = 0;
    s << "SELECT COUNT(*) FROM (SELECT 1 FROM integrations LIMIT 1) AS one", soci::into(found);
    return found > 0;
  });
}

void ThirdPartyIntegrationService::keep_absence_in(std::shared_ptr<CacheService> cache,
                                                   std::chrono::milliseconds ttl) {
  // A null `absence_` is what switches the feature off in the other methods; a zero or negative
  // ttl ends up there as well.
  absence_ = ttl.count() > 0 ? std::move(cache) : nullptr;
  absence_ttl_ = ttl;
}

namespace {
// Works on a freshly read row as well as on a cached sealed record, as it needs no more than `id`
// and `auth_string`.
template <class R>
std::string decrypted_auth_string(const R& r, const EncryptionManager& enc) {
  try {
    return enc.decrypt(r.auth_string);
  } catch (const std::exception&) {
    // A server-side fault (lost or replaced key), not bad input: never answered as a 400.
    logger()->error(
        "Stored credentials of integration {} cannot be decrypted: the encryption key changed",
        r.id);
    throw KivoException(
        "The stored credentials of this integration cannot be decrypted: the encryption key "
        "changed",
        500);
  }
}

// Takes the row's texts when given it to keep, copies them from a kept one.
template <class R>
ThirdPartyIntegrationAuth to_record(R&& r, const EncryptionManager& enc) {
  // Each forward moves or copies just the member named after it, so using `r` repeatedly is fine
  // as long as no member is taken twice.
  ThirdPartyIntegrationAuth a;
  a.client_id = std::forward<R>(r).client_id;
  a.user_id = std::forward<R>(r).user_id;
  a.connector = std::forward<R>(r).connector;
  a.user_identifier = std::forward<R>(r).user_identifier;
  a.auth_string = decrypted_auth_string(r, enc);
  // Taken after the decryption, because a failure there logs r.id; moved out earlier, the log line
  // would lose the id.
  a.id = std::forward<R>(r).id;
  a.auth_scopes = scopes_from_json(r.auth_scopes);
  return a;
}

// One record that does not decrypt makes the whole list fail, as the exception is not caught here.
std::vector<ThirdPartyIntegrationAuth> to_records(std::vector<Row> rows,
                                                  const EncryptionManager& enc) {
  std::vector<ThirdPartyIntegrationAuth> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(to_record(std::move(r), enc));
  return out;
}
}  // namespace

ThirdPartyIntegrationAuth ThirdPartyIntegrationService::create_integration(
    const ThirdPartyIntegrationAuth& record) {
  // An empty user identifier is accepted; only the three parts that name the group are required.
  if (record.client_id.empty() || record.user_id.empty() || record.connector.empty()) {
    throw std::invalid_argument("integration needs client_id, user_id and connector");
  }
  // The id, the ciphertext and the scopes are made once and reused by each attempt; only the
  // creation time is taken anew.
  const std::string id = Database::new_uuid();
  const std::string sealed = encryption_->encrypt(record.auth_string);
  const std::string scopes = scopes_to_json(record.auth_scopes);
  // Leaves by break on success or by an exception. With CREATE_ATTEMPTS = 3, lost races in
  // attempts 1 and 2 are retried, and a third passes the database error on.
  for (int attempt = 1;; ++attempt) {
    try {
      db_->with_session([&](soci::session& s) {
        auto& q = db_->prepared<InsertIntegration>(s, "insert_integration");
        Database::Use use(*db_, q.st);
        q.id = id;
        q.client_id = record.client_id;
        q.user_id = record.user_id;
        q.connector = record.connector;
        q.user_identifier = record.user_identifier;
        q.auth_string = sealed;
        q.auth_scopes = scopes;
        q.created_at = Database::now_micros();
        q.st.execute(true);
      });
      break;
    } catch (const std::exception& e) {
      if (!Database::is_unique_violation(e)) throw;
      // A unique violation has two possible causes. If the same four keys are stored, the record
      // is a duplicate and a retry is pointless. Otherwise another insert took the default slot,
      // and on the next attempt the subselect finds that default and inserts 0.
      if (get_integration(record.client_id, record.user_id, record.connector,
                          record.user_identifier)) {
        throw UserAlreadyExistsException("Integration already exists");
      }
      if (attempt >= CREATE_ATTEMPTS) throw;
      logger()->debug("Another integration became the default meanwhile, retrying");
    }
  }
  logger()->info("Created integration {} for connector {}", id, record.connector);
  // Comes after the insert has finished: marking the entry earlier would let the mark age before
  // the row is visible to readers.
  if (absence_) {
    try {
      // Rounds up to whole seconds, so the mark lasts at least the full ttl that has_integration()
      // counts on: 1500 ms gives 2499 / 1000 = 2, 2000 ms gives 2, and 1 ms gives 1 instead of 0.
      const long long seconds = (absence_ttl_.count() + 999) / 1000;
      absence_->set(absence_key(record.client_id, record.user_id, record.connector), CREATED,
                    seconds);
    } catch (const std::exception& e) {
      // The row is already stored, so a cache failure must not be reported as a failed create.
      logger()->warn("Could not end the cached absence of integration {}: {}", id, e.what());
    }
  }
  // Built from the input, without reading the row back, so `auth_string` is the plain text the
  // caller passed.
  ThirdPartyIntegrationAuth stored = record;
  stored.id = id;
  return stored;
}

std::optional<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::string& user_identifier) {
  auto rows = db_->read([&](soci::session& s) {
    return select_rows(*db_, s, RECORD_KEYS, {client_id, user_id, connector, user_identifier});
  });
  if (rows.empty()) return std::nullopt;
  // Decrypts after the read has returned, so the session is not held up by it.
  return to_record(std::move(rows.front()), *encryption_);
}

std::vector<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_integrations(
    const std::string& client_id, const std::string& user_id, const std::string& connector) {
  auto rows = db_->read([&](soci::session& s) {
    return select_rows(*db_, s, CALLER_CONNECTOR, {client_id, user_id, connector});
  });
  return to_records(std::move(rows), *encryption_);
}

namespace {
// The sealed record of get_specific_or_default_integration, or null.
CredentialCache::Record specific_or_default(Database& db, const std::string& client_id,
                                            const std::string& user_id,
                                            const std::string& connector,
                                            const std::optional<std::string>& user_identifier) {
  // What is handed to the cache is the sealed row, so the cache holds ciphertext and each lookup
  // decrypts for itself.
  auto read = [&](const CredentialCache::Ticket&) -> std::optional<CredentialCache::Record> {
    auto rows = db.read([&](soci::session& s) {
      // A given identifier that matches nothing yields nothing; there is no fallback to the
      // default record in that case.
      if (user_identifier)
        return select_rows(db, s, RECORD_KEYS, {client_id, user_id, connector, *user_identifier});
      // The selected record; should the flag be missing (older data), the oldest one. There
      // is at most one selected record (integrations_one_selected), which that index finds
      // without a sort.
      auto selected = select_rows(db, s, std::string(CALLER_CONNECTOR) + " AND selected = 1",
                                  {client_id, user_id, connector}, "LIMIT 1");
      if (!selected.empty()) return selected;
      return select_rows(db, s, CALLER_CONNECTOR, {client_id, user_id, connector},
                         "ORDER BY created_at, id LIMIT 1");
    });
    if (rows.empty()) return std::nullopt;
    return std::make_shared<const CredentialCache::SealedIntegration>(std::move(rows.front()));
  };
  // By reference: the std::function holds a pointer to the read, and no block of its own.
  return db.credential_cache().integration(client_id, user_id, connector, user_identifier,
                                           std::ref(read));
}
}  // namespace

std::optional<ThirdPartyIntegrationAuth>
ThirdPartyIntegrationService::get_specific_or_default_integration(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::optional<std::string>& user_identifier) {
  const auto record = specific_or_default(*db_, client_id, user_id, connector, user_identifier);
  if (!record) return std::nullopt;
  // The record is const and shared with the cache, so to_record copies its texts instead of moving
  // them.
  return to_record(*record, *encryption_);
}

std::optional<std::string> ThirdPartyIntegrationService::get_specific_or_default_auth_string(
    const std::string& client_id, const std::string& user_id, const std::string& connector,
    const std::optional<std::string>& user_identifier) {
  const auto record = specific_or_default(*db_, client_id, user_id, connector, user_identifier);
  if (!record) return std::nullopt;
  // Skips to_record, so the stored scopes are not parsed here.
  return decrypted_auth_string(*record, *encryption_);
}

bool ThirdPartyIntegrationService::has_integration(const std::string& client_id,
                                                   const std::string& user_id,
                                                   const std::string& connector) {
  // Runs when the credential cache asks for the answer: first the shared absence entry, then the
  // store.
  auto read = [&](const CredentialCache::Ticket& ticket) {
    std::string shared_key;
    if (absence_) {
      shared_key = absence_key(client_id, user_id, connector);
      try {
        // Only ABSENT settles the answer. A missing entry, CREATED or a failing cache leads on to
        // the store.
        if (absence_->get(shared_key) == ABSENT) return false;
      } catch (const std::exception& e) {
        logger()->debug("Cached absence of an integration not read: {}", e.what());
      }
    }
    const bool found = db_->read([&](soci::session& s) {
      // No aggregate: the unique index answers it, and the first match ends the scan.
      return finds_row(
          *db_, s, std::string("SELECT 1 FROM integrations WHERE ") + CALLER_CONNECTOR + " LIMIT 1",
          {client_id, user_id, connector});
    });
    // With a ttl of 60 s, a "none" is shared only if less than 30 s have passed since read_at. A
    // slower read might outlive the CREATED mark of a create it did not see, and would then cache
    // a wrong "none".
    if (!found && absence_ && CredentialCache::Clock::now() - ticket.read_at < absence_ttl_ / 2) {
      // A create that committed after this read began marked the entry CREATED after its
      // commit, for the whole ttl: within half of it, add() cannot overwrite that mark.
      try {
        absence_->add(shared_key, ABSENT, absence_ttl_);
      } catch (const std::exception& e) {
        logger()->debug("Absence of an integration not cached: {}", e.what());
      }
    }
    // A positive answer is not written to the shared cache, which holds absences alone.
    return found;
  };
  // By reference: the std::function holds a pointer to the read, and no block of its own.
  return db_->credential_cache().has_integration(client_id, user_id, connector, std::ref(read));
}

void ThirdPartyIntegrationService::set_selected_integration(const std::string& client_id,
                                                            const std::string& user_id,
                                                            const std::string& connector,
                                                            const std::string& user_identifier) {
  db_->with_transaction([&](soci::session& s) {
    // Clearing every row of the caller first also locks them (PostgreSQL), so two concurrent
    // selections serialise instead of breaking the one-default index.
    execute_count(*db_, s,
                  std::string("UPDATE integrations SET selected = 0 WHERE ") + CALLER_CONNECTOR,
                  {client_id, user_id, connector});
    // The old flag is already cleared here, so at most one row is flagged at a time. Throwing
    // inside the transaction undoes the clearing, and an unknown identifier leaves the previous
    // default in place.
    long long n = execute_count(
        *db_, s, std::string("UPDATE integrations SET selected = 1 WHERE ") + RECORD_KEYS,
        {client_id, user_id, connector, user_identifier});
    if (n == 0) throw NotFoundException("Integration not found");
  });
}

void ThirdPartyIntegrationService::delete_integration(const std::string& client_id,
                                                      const std::string& user_id,
                                                      const std::string& connector,
                                                      const std::string& user_identifier) {
  db_->with_transaction([&](soci::session& s) {
    long long n =
        execute_count(*db_, s, std::string("DELETE FROM integrations WHERE ") + RECORD_KEYS,
                      {client_id, user_id, connector, user_identifier});
    if (n == 0) throw NotFoundException("Integration not found");
    // In the same transaction as the delete, so both take effect together or not at all.
    keep_a_default(*db_, s, {client_id, user_id, connector});
  });
}

ThirdPartyIntegrationAuth ThirdPartyIntegrationService::update_integration_auth(
    const ThirdPartyIntegrationAuth& record, const std::string& auth_string,
    const std::vector<std::string>& auth_scopes) {
  // Encrypts before the transaction opens, which keeps the transaction short and lets an
  // encryption failure leave the database untouched.
  const std::string sealed = encryption_->encrypt(auth_string);
  const std::string scopes = scopes_to_json(auth_scopes);
  // Found by id, else by its keys.
  const std::string where = record.id ? "id = :id" : RECORD_KEYS;
  // Must match the condition above in number and order. When an id is given it alone decides, and
  // the other keys of `record` are not compared.
  const std::vector<std::string> keys =
      record.id ? std::vector<std::string>{*record.id}
                : std::vector<std::string>{record.client_id, record.user_id, record.connector,
                                           record.user_identifier};
  // The two new values come first, as SET stands before WHERE in the text: three parameters with
  // an id, six without.
  std::vector<std::string> params{sealed, scopes};
  params.insert(params.end(), keys.begin(), keys.end());
  auto rows = db_->transaction([&](soci::session& s) {
    if (execute_count(*db_, s,
                      "UPDATE integrations SET auth_string = :a, auth_scopes = :s WHERE " + where,
                      params) == 0)
      throw NotFoundException("Integration not found");
    // Read back within the transaction, so the result is the row as just written, with the stored
    // keys rather than those of `record`.
    return select_rows(*db_, s, where, keys);
  });
  if (rows.empty()) throw NotFoundException("Integration not found");
  return to_record(std::move(rows.front()), *encryption_);
}

std::vector<ThirdPartyIntegrationAuth> ThirdPartyIntegrationService::get_integrations_by_connector(
    const std::string& connector) {
  auto rows = db_->read([&](soci::session& s) {
    return select_rows(*db_, s, "connector = :k", {connector}, "ORDER BY created_at, id");
  });
  return to_records(std::move(rows), *encryption_);
}

void ThirdPartyIntegrationService::delete_integrations(const std::vector<std::string>& ids) {
  // Avoids opening a transaction for nothing.
  if (ids.empty()) return;
  db_->with_transaction([&](soci::session& s) {
    for (const std::string& id : ids) {
      // The row is read before it is deleted because its client, user and connector are needed
      // afterwards to repair the default. An id listed twice finds no row the second time and is
      // passed over.
      auto rows = select_rows(*db_, s, "id = :id", {id});
      if (rows.empty()) continue;
      const Row& row = rows.front();
      execute_count(*db_, s, "DELETE FROM integrations WHERE id = :id", {id});
      // Repaired after each deletion, not once at the end. With A (default), B and C and the ids A
      // and B, deleting A flags B, then deleting B flags C.
      keep_a_default(*db_, s, {row.client_id, row.user_id, row.connector});
    }
  });
}

}  // namespace kivo_core

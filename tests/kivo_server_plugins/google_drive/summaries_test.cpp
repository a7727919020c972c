// The file-type summaries: categories and keys, the folder walk and the drive-wide count over a
// fake Drive tree, and both dispatches with no worker (inline): cache hits, parked
// credentials, callbacks and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <sstream>

#include "kivo_server_plugins/common/callback.h"
#include "kivo_server_plugins/google_drive/helper/summarize_all_files.h"
#include "kivo_server_plugins/google_drive/helper/summarize_folder_files.h"
#include "kivo_server_plugins/google_drive/services/files.h"
#include "kivo_server_plugins/google_drive/tasks/summarize_all_files_by_type_task.h"
#include "kivo_server_plugins/google_drive/tasks/summarize_folder_files_by_type_task.h"
#include "kivo_server_plugins/google_drive/tasks/tasks.h"
#include "kivo_server_plugins/google_drive/utils/file_type_mapping.h"
#include "kivo_server_plugins/google_drive/utils/summarize_files.h"
#include "platform/fiber/fiber.h"
#include "platform/kivo_core/cache.h"
#include "platform/kivo_core/encryption.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/kivo_core/users.h"
#include "platform/log/logger.h"
#include "platform/request/context.h"
#include "platform/taskq/queue.h"
#include "tests/kivo_server_plugins/google_drive/drive_fixture.h"
#include "tests/kivo_server_plugins/google_drive/drive_tree.h"

namespace kivo::google_drive {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using testing::FOLDER;
using ::testing::HasSubstr;
using ::testing::Not;

// Has to be the address the fake user information answers with: the dispatch helpers learn the
// e-mail from there, while the tests build the cache keys from this constant.
constexpr const char* EMAIL = "user@example.com";
constexpr const char* DOC = "application/vnd.google-apps.document";
constexpr const char* PDF = "application/pdf";
constexpr const char* PNG = "image/png";
constexpr const char* SHEET = "application/vnd.google-apps.spreadsheet";
// Has no category of its own, so a shortcut is counted under "others", like PNG.
constexpr const char* SHORTCUT = "application/vnd.google-apps.shortcut";

// The lookup compares the whole text, case included, and strips no parameters: "application/PDF"
// and "text/plain; charset=utf-8" both fall to "others", as do an empty and an absent type.
TEST(FileTypeCategory, ExactWholeTextLookup) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"application/vnd.google-apps.folder", "others"},
      {"application/vnd.google-apps.drawing", "others"},
      {"image/png", "others"},
      {"application/pdf", "documents"},
      {"application/PDF", "others"},
      {"text/plain", "documents"},
      {"text/plain; charset=utf-8", "others"},
      {"", "others"},
      {std::nullopt, "others"},
      {"text/markdown", "documents"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.template",
       "forms_and_templates"},
      {"text/csv", "spreadsheets"},
      {"application/vnd.oasis.opendocument.presentation", "presentations"},
  };
  for (const auto& [mime, category] : cases)
    EXPECT_EQ(utils::get_file_type_category(mime), category) << mime.value_or("(none)");
  // Pins the size of the table, so adding or removing a mapping means changing this number along
  // with it.
  EXPECT_EQ(utils::MIMETYPE_TO_FILE_TYPE().size(), 20u);
}

TEST(SummaryKeys, PartsJoinedAsTheyAre) {
  EXPECT_EQ(utils::get_summarize_all_files_cache_key(""), "google_drive_summarize_all_files_");
  EXPECT_EQ(utils::get_summarize_all_files_cache_key("a_b@x.com"),
            "google_drive_summarize_all_files_a_b@x.com");
  EXPECT_EQ(utils::get_summarize_files_cache_key("a@x.com", ""),
            "google_drive_summarize_folder_total_files_a@x.com_");
  EXPECT_EQ(utils::get_summarize_files_cache_key("a@x.com", "f_1"),
            "google_drive_summarize_folder_total_files_a@x.com_f_1");
  // Dispatch and task share this key: the helper parks the encrypted credentials under it, and the
  // task reads them back by e-mail alone.
  EXPECT_EQ(utils::google_auth_cache_key("a@x.com"), "google_drive::auth:a@x.com");
}

// Captures one named logger.
class LogCapture {
 public:
  explicit LogCapture(const std::string& name) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Writes the bare message without time or level, so text() can be compared with exact strings
    // and with line ends.
    sink->set_pattern("%v");
    logger_ = kivo::log::named(name);
    // The sinks are set aside and replaced, not added to, so captured lines do not also go to the
    // usual output during the test.
    saved_ = logger_->sinks();
    logger_->sinks().clear();
    logger_->sinks().push_back(sink);
    // The start, finish and sending lines some tests look for would be lost if the logger were set
    // to a stricter level.
    logger_->set_level(spdlog::level::info);
  }
  // The new sink holds a reference to stream_, so the saved sinks have to be back in the logger
  // before stream_ is destroyed. The destructor body runs before the members go, which gives that
  // order.
  ~LogCapture() { logger_->sinks() = saved_; }
  std::string text() const { return stream_.str(); }

 private:
  std::ostringstream stream_;
  std::shared_ptr<spdlog::logger> logger_;
  std::vector<spdlog::sink_ptr> saved_;
};

// Sets up a whole in-process service for each test: a memory cache, an inline queue that runs
// tasks in the caller, a fake Drive fed from tree_, and two callback routes that record what is
// posted. Tests enter at one of three depths: the counting functions, the task through the queue,
// or the dispatch helpers.
class SummaryTest : public testing::DriveTest {
 protected:
  SummaryTest() {
    cache_ = kivo_core::make_cache_service("memory");
    encryption_ = std::make_shared<kivo_core::EncryptionManager>(std::string(32, 'k'));
    // The names have to be in the registry before a test applies a task or a helper dispatches
    // one.
    tasks::register_tasks();
    // The queue takes the cache and the encryption manager as they are now. A test that later puts
    // another cache into cache_ does not change the one the tasks use, so such a test has to call
    // the counting functions directly.
    kivo::taskq::set_current_queue(std::make_shared<kivo::taskq::InlineTaskQueue>(
        kivo::taskq::TaskServices{cache_, config_, encryption_}));
    kivo::common::callback::CallbackSettings settings;
    // Lifts the limit on which addresses a callback may go to, so deliveries can reach the fake
    // server.
    settings.address_policy = kivo::http::AddressPolicy::any;
    // Makes the waits of the delivery code return at once, so no test spends real time on them.
    settings.sleep = [](std::chrono::duration<double>) {};
    kivo::common::callback::set_callback_settings(settings);
    tree_.install(fake_);
    fake_.serve_userinfo();
    fake_.route("POST", "/hook", [this](web::Request& r) {
      // Deliveries can run in the background, so the handler and the test body may touch posts_ at
      // the same time.
      std::lock_guard lock(mutex_);
      posts_.push_back(json::parse(r.body));
      return web::json_response(200, json::object{});
    });
    // Holds each post until release_held().
    fake_.route("POST", "/held", [this](web::Request& r) {
      std::unique_lock lock(mutex_);
      posts_.push_back(json::parse(r.body));
      // The post is recorded and announced before the wait begins, so wait_for_held_post() can see
      // it while the delivery is still open.
      held_changed_.notify_all();
      // Waiting gives up the mutex, so release_held() can take it. The 20 second limit ends the
      // request even if a failing test never releases it.
      held_changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
      return web::json_response(200, json::object{});
    });
  }
  ~SummaryTest() override {
    // A delivery still held has to be let go before the members it uses are destroyed. The
    // callback settings are shared by the whole process, so the defaults are put back for the
    // tests that follow.
    release_held();
    kivo::common::callback::set_callback_settings(kivo::common::callback::CallbackSettings{});
  }

  // The posts once every background delivery is done.
  std::vector<json::value> posts() {
    // Has to come before the lock: the handlers need mutex_ to record their posts, so waiting for
    // them while holding it would block them.
    EXPECT_TRUE(kivo::common::callback::finish_background_deliveries());
    std::lock_guard lock(mutex_);
    return posts_;
  }
  // Gives nullopt for a missing key, which differs from a cached "{}". A value that is not JSON
  // makes the parse throw.
  std::optional<json::value> cached(const std::string& key) {
    const auto value = cache_->get(key);
    if (!value) return std::nullopt;
    return json::parse(*value);
  }
  std::string folder_key(const std::string& id) {
    return utils::get_summarize_files_cache_key(EMAIL, id);
  }
  // Calls the counting function directly, past the helper, the queue and the callbacks, so a test
  // sees only the walk and its effect on the cache.
  tasks::FolderCount count_folder(const std::string& id) {
    auto credentials = this->credentials();
    services::GoogleDriveFileService service(credentials);
    return tasks::_process_folder_summary(EMAIL, id, *cache_, service);
  }
  json::object count_all() {
    auto credentials = this->credentials();
    services::GoogleDriveFileService service(credentials);
    return tasks::_process_all_files_summary(EMAIL, *cache_, service);
  }
  json::value hook_urls() { return json::array{fake_.root_url() + "/hook"}; }

  testing::DriveTree tree_;
  std::shared_ptr<kivo_core::CacheService> cache_;
  std::shared_ptr<kivo_core::EncryptionManager> encryption_;
  void release_held() {
    // The flag changes under the mutex, so a handler that has just tested it and is about to wait
    // cannot miss the notification. It is never set back, so later posts to /held return at once.
    std::lock_guard lock(mutex_);
    released_ = true;
    held_changed_.notify_all();
  }
  bool wait_for_held_post() {
    // Returns false if no post arrives within 20 seconds. A post that came before the call counts
    // too, because the condition is tested before waiting.
    std::unique_lock lock(mutex_);
    return held_changed_.wait_for(lock, std::chrono::seconds(20),
                                  [this] { return !posts_.empty(); });
  }

  std::mutex mutex_;
  kivo::fiber::CondVar held_changed_;  // a held post suspends its fiber
  bool released_ = false;              // guarded by mutex_
  std::vector<json::value> posts_;
};

// top: doc, (sub: pdf, png, (deep: sheet), (empty)), shortcut, trashed pdf, trashed folder
// (with a doc), a parent cycle (loop-a <-> loop-b), and a file reached by two paths.
TEST_F(SummaryTest, FolderTreeCountedDepthFirstWithOneEntryPerFolder) {
  tree_.add("d1", DOC, {"top"});
  tree_.add("sub", FOLDER, {"top"});
  tree_.add("p1", PDF, {"sub"});
  tree_.add("i1", PNG, {"sub"});
  tree_.add("deep", FOLDER, {"sub"});
  tree_.add("s1", SHEET, {"deep"});
  tree_.add("empty", FOLDER, {"sub"});
  tree_.add("sc", SHORTCUT, {"top"});
  tree_.add("gone", PDF, {"top"}, true);
  tree_.add("bin", FOLDER, {"top"}, true);
  tree_.add("d-in-bin", DOC, {"bin"});
  tree_.add("loop-a", FOLDER, {"top", "loop-b"});
  tree_.add("loop-b", FOLDER, {"loop-a"});
  tree_.add("two", PDF, {"loop-a", "deep"});

  LogCapture log("kivo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task");
  // The totals below add up as follows: documents are d1, p1 and "two" twice (through deep and
  // through loop-a), which makes 4; others are i1 and the shortcut, 2; spreadsheets is s1 alone.
  const auto count = count_folder("top");
  EXPECT_FALSE(count.error);
  // Categories in the order first met: d1, then sub's own order (pdf, png, then deep's sheet and
  // "two"), the shortcut, then loop-a's "two" (two paths count twice).
  EXPECT_EQ(json::serialize(count.summary), R"({"documents":4,"others":2,"spreadsheets":1})");
  // Each folder below the requested one gets its own entry during the same walk. These comparisons
  // ignore key order; only the serialized text above pins it.
  EXPECT_EQ(cached(folder_key("deep")), json::parse(R"({"spreadsheets":1,"documents":1})"));
  // An empty folder is cached as {}, so a later count can answer from it without listing the
  // folder again.
  EXPECT_EQ(cached(folder_key("empty")), json::object());
  EXPECT_EQ(cached(folder_key("sub")),
            json::parse(R"({"documents":2,"others":1,"spreadsheets":1})"));
  EXPECT_EQ(cached(folder_key("top")), json::value(count.summary));
  // A trashed folder is not entered, so d-in-bin is not counted although it is not trashed itself.
  EXPECT_FALSE(cached(folder_key("bin")));
  // The cycle ends: loop-b is listed once, and loop-a, already on the path, adds nothing there.
  const auto listed = tree_.listed();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "loop-b"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "loop-a"), 1);
  EXPECT_THAT(listed, ElementsAre("top", "sub", "deep", "empty", "loop-a", "loop-b"));
  // loop-b was counted without loop-a: its partial count is not cached; loop-a's is whole.
  EXPECT_FALSE(cached(folder_key("loop-b")));
  EXPECT_EQ(cached(folder_key("loop-a")), json::parse(R"({"documents":1})"));
  EXPECT_EQ(log.text(), "");

  // A later count of loop-b walks it whole: loop-a and its file below it.
  EXPECT_EQ(json::serialize(count_folder("loop-b").summary), R"({"documents":1})");
}

// a and b hold each other (Drive allows several parents); c holds x and y, which hold each
// other. Each folder's count is the same whatever was counted before it, in the same cache.
TEST_F(SummaryTest, FoldersOnACycleCountTheSameWhateverWasCountedBefore) {
  tree_.add("a", FOLDER, {"b"});
  tree_.add("b", FOLDER, {"a"});
  for (const char* id : {"a1", "a2", "a3"}) tree_.add(id, DOC, {"a"});
  tree_.add("b1", PNG, {"b"});
  tree_.add("b2", SHEET, {"b"});
  tree_.add("x", FOLDER, {"c", "y"});
  tree_.add("y", FOLDER, {"c", "x"});
  tree_.add("x1", DOC, {"x"});
  tree_.add("y1", PNG, {"y"});
  // A folder on a cycle counts the files of the whole cycle once: a has its three documents plus
  // the image and the sheet of b. From c, x and y are two separate paths, each giving one document
  // and one image, hence 2 and 2.
  const std::map<std::string, json::value> whole = {
      {"a", json::parse(R"({"documents":3,"others":1,"spreadsheets":1})")},
      {"b", json::parse(R"({"documents":3,"others":1,"spreadsheets":1})")},
      {"x", json::parse(R"({"documents":1,"others":1})")},
      {"y", json::parse(R"({"documents":1,"others":1})")},
      {"c", json::parse(R"({"documents":2,"others":2})")},
  };
  // Orders that go wrong if a partial count is cached. Counting a meets b with a already on the
  // path, so storing b's result from that walk would give a wrong answer when b is requested next.
  const std::vector<std::vector<std::string>> orders = {
      {"a", "b"}, {"b", "a", "b"}, {"x", "c"}, {"y", "x", "c"}, {"c", "y", "x", "c"}};
  for (const auto& order : orders) {
    // A fresh cache for each order, so the counts can be affected only by folders counted earlier
    // in that same order.
    cache_ = kivo_core::make_cache_service("memory");
    std::string seen;
    for (const auto& id : order) {
      seen += " " + id;
      const auto count = count_folder(id);
      EXPECT_FALSE(count.error) << seen;
      EXPECT_EQ(json::value(count.summary), whole.at(id)) << "counting" << seen;
      // The folder's own answer is cached.
      EXPECT_EQ(cached(folder_key(id)), whole.at(id)) << "counting" << seen;
    }
  }
}

TEST_F(SummaryTest, CachedSubFolderIsNotListedAndFailedSubFolderAddsNothing) {
  tree_.add("d1", DOC, {"top"});
  tree_.add("hit", FOLDER, {"top"});
  tree_.add("under-hit", PDF, {"hit"});
  tree_.add("broken", FOLDER, {"top"});
  tree_.add("under-broken", PDF, {"broken"});
  tree_.fail_listing_of("broken");
  // The cached value deliberately disagrees with the tree, where the folder holds one PDF. Seeing
  // 7 presentations in the total proves that the entry was used and the folder not counted.
  cache_->set(folder_key("hit"), R"({"presentations": 7})", 3600);

  LogCapture log("kivo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task");
  const auto count = count_folder("top");
  EXPECT_FALSE(count.error);
  EXPECT_EQ(json::serialize(count.summary), R"({"documents":1,"presentations":7})");
  EXPECT_THAT(tree_.listed(), ElementsAre("top", "broken"));
  // The failed folder gets no entry of its own, so a later count tries it again. The folder above
  // it is still cached, without the files that could not be read.
  EXPECT_FALSE(cached(folder_key("broken")));
  EXPECT_EQ(cached(folder_key("top")), json::value(count.summary));
  EXPECT_THAT(log.text(), HasSubstr("Error processing folder summary on folder ID broken and "
                                    "email user@example.com: "));
}

TEST_F(SummaryTest, FolderIdsAreQuotedInTheQuery) {
  // Holds the two characters that need escaping inside a quoted query value. Without it the
  // apostrophe would end the id early: it's\odd has to be sent as it\'s\\odd.
  const std::string id = R"(it's\odd)";
  tree_.add("d1", DOC, {id});
  EXPECT_EQ(json::serialize(count_folder(id).summary), R"({"documents":1})");
  const auto requests = requests_to("/drive/v3/files");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query_param("q"), R"(trashed = false and 'it\'s\\odd' in parents)");
  EXPECT_EQ(requests[0].query_param("fields"),
            "nextPageToken, kind, incompleteSearch, files(id, mimeType)");
  EXPECT_EQ(requests[0].query_param("pageSize"), "100");
}

TEST_F(SummaryTest, FailedRequestedFolderIsReportedPostedAndNotCached) {
  tree_.fail_listing_of("top");
  // The task is applied straight to the queue, so the test has to park the credentials itself, a
  // step the dispatch helper otherwise performs.
  cache_->set(utils::google_auth_cache_key(EMAIL), encryption_->encrypt(credentials().to_json()),
              1800);
  LogCapture log("kivo_server_plugins.google_drive.tasks.summarize_folder_files_by_type_task");
  // The task takes its arguments by position: folder id, e-mail, callback URLs.
  const auto result = kivo::taskq::current_queue()
                          ->apply(tasks::summarize_folder_files_by_type_task(),
                                  json::array{"top", EMAIL, hook_urls()})
                          .get();
  // A failed listing does not make the task throw. The result keeps its usual shape with an empty
  // summary and gains an "error" text.
  EXPECT_EQ(result.at("folder_id"), "top");
  EXPECT_EQ(result.at("summary"), json::object());
  EXPECT_THAT(std::string(result.at("error").as_string()),
              HasSubstr("Error processing folder summary on folder ID top and email "
                        "user@example.com: "));
  EXPECT_FALSE(cached(folder_key("top")));
  // The failure is posted to the callback exactly as it is returned, so a receiver learns of it
  // instead of waiting for a summary.
  EXPECT_THAT(posts(), ElementsAre(result));
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("Start processing folder files ID: top\n"));
  EXPECT_LT(text.find("Error processing folder summary"),
            text.find("Finish processing folder files ID: top\n"));
  EXPECT_LT(text.find("Finish processing folder files ID: top\n"),
            text.find("Sending folder summary for folder ID: top\n"));
}

// Parked credentials that cannot be read count as none: the server's own loss, never the caller's
// bad input (it was a 400 "Invalid encrypted value").
TEST_F(SummaryTest, TaskWithoutParkedCredentialsFailsBeforeDrive) {
  // Nothing was parked under the e-mail, so the task throws, and get() passes the exception on to
  // the caller.
  EXPECT_THROW(kivo::taskq::current_queue()
                   ->apply(tasks::summarize_folder_files_by_type_task(),
                           json::array{"top", EMAIL, hook_urls()})
                   .get(),
               std::runtime_error);
  cache_->set(utils::google_auth_cache_key(EMAIL), "not encrypted", 1800);
  try {
    kivo::taskq::current_queue()
        ->apply(tasks::summarize_all_files_by_type_task(), json::array{EMAIL})
        .get();
    ADD_FAILURE() << "an unreadable parked credential was used";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No Google credentials are parked"));
  }
  // Both tasks stopped before any listing, and unlike a failed listing this failure posts nothing
  // to the callback.
  EXPECT_TRUE(requests_to("/drive/v3/files").empty());
  EXPECT_TRUE(posts().empty());
}

TEST_F(SummaryTest, DriveWideCountSplitsByFirstParent) {
  tree_.add("top", FOLDER, {tree_.root_id()});
  tree_.add("mine", FOLDER, {"top"});
  tree_.add("cycle", FOLDER, {"mine", "top"});  // reached twice: queued once
  tree_.add("mine", FOLDER, {"cycle"});
  tree_.add("bin", FOLDER, {"top"}, true);
  tree_.add("r1", DOC, {tree_.root_id()});
  tree_.add("m1", PDF, {"mine"});
  // Only the first parent decides. Here cycle comes first and lies under the root, so the sheet
  // belongs to My Drive; s1 names elsewhere first and counts as shared although mine is its second
  // parent.
  tree_.add("m2", SHEET, {"cycle", "elsewhere"});
  tree_.add("s1", PDF, {"elsewhere", "mine"});
  tree_.add("s2", PNG, {});
  tree_.add("b1", DOC, {"bin"});
  tree_.add("t1", DOC, {"top"}, true);

  // My Drive gets r1, m1 and m2. Shared gets s1, s2 (no parent) and b1, whose folder is trashed
  // and so not reached from the root. t1 is trashed and counts nowhere. Documents come to 2 + 2 =
  // 4.
  const auto summary = count_all();
  EXPECT_EQ(json::serialize(summary),
            R"({"total_all_files":{"documents":4,"spreadsheets":1,"others":1},)"
            R"("total_shared_with_me_files":{"documents":2,"others":1},)"
            R"("total_my_drive_files":{"documents":2,"spreadsheets":1}})");
  EXPECT_EQ(cached(utils::get_summarize_all_files_cache_key(EMAIL)), json::value(summary));
  for (const auto& [category, count] : summary.at("total_all_files").as_object()) {
    // Each total has to equal the sum of its two halves. A category missing from one half counts
    // as 0, as "others" does in My Drive.
    std::int64_t split = 0;
    for (const char* member : {"total_shared_with_me_files", "total_my_drive_files"})
      if (auto* c = summary.at(member).as_object().if_contains(category)) split += c->as_int64();
    EXPECT_EQ(count.as_int64(), split) << category;
  }
  // Root, top, mine, cycle: each folder's children listed once.
  const auto listed = tree_.listed();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "mine"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "cycle"), 1);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), "bin"), 0);
}

TEST_F(SummaryTest, DriveWideFailureIsReportedAndNotCached) {
  tree_.add("top", FOLDER, {tree_.root_id()});
  tree_.fail_listing_of("top");
  const std::string key = utils::get_summarize_all_files_cache_key(EMAIL);
  // count_all() works below the cache lookup, so this entry does not answer the call. It is here
  // to show that a failed count leaves the earlier value in place.
  cache_->set(key, R"({"old": true})", 3600);
  LogCapture log("kivo_server_plugins.google_drive.tasks.summarize_all_files_by_type_task");
  const auto summary = count_all();
  // All three members stay present and empty after a failure, so a reader can use them without
  // checking for "error" first.
  EXPECT_EQ(summary.at("total_all_files"), json::object());
  EXPECT_EQ(summary.at("total_shared_with_me_files"), json::object());
  EXPECT_EQ(summary.at("total_my_drive_files"), json::object());
  EXPECT_THAT(std::string(summary.at("error").as_string()),
              HasSubstr("Error processing all files summary for email user@example.com: "));
  EXPECT_EQ(cached(key), json::parse(R"({"old": true})"));
  EXPECT_THAT(log.text(), HasSubstr("Error processing all files summary for email"));
}

TEST_F(SummaryTest, NoRootItemMeansEverythingIsShared) {
  // No item sits in the root, so no folder is reached from it. The file's first parent is then not
  // among the My Drive folders, and the file counts as shared.
  tree_.add("f", FOLDER, {"elsewhere"});
  tree_.add("x", DOC, {"f"});
  EXPECT_EQ(json::serialize(count_all()),
            R"({"total_all_files":{"documents":1},"total_shared_with_me_files":{"documents":1},)"
            R"("total_my_drive_files":{}})");
}

TEST_F(SummaryTest, InlineFolderDispatchParksEncryptedCredentialsAndPosts) {
  tree_.add("d1", DOC, {"top"});
  LogCapture log("kivo_server_plugins.google_drive.helper.summarize_folder_files");
  auto creds = credentials();
  const std::vector<std::string> urls{fake_.root_url() + "/hook"};
  // With the last argument false the cache is not asked for an answer. Since no worker is there,
  // the count runs inside this call and the finished summary comes back directly.
  const auto answer =
      helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top", urls, false);
  EXPECT_EQ(json::serialize(answer), R"({"folder_id":"top","summary":{"documents":1}})");
  EXPECT_THAT(posts(), ElementsAre(json::value(answer)));
  EXPECT_THAT(log.text(), HasSubstr("No worker available, processing folder top synchronously"));
  const auto parked = cache_->get(utils::google_auth_cache_key(EMAIL));
  ASSERT_TRUE(parked);
  // The parked text must show neither the access token nor the refresh token, yet decrypt to
  // exactly the JSON of the credentials the caller passed in.
  EXPECT_THAT(*parked, Not(HasSubstr(*creds.token())));
  EXPECT_THAT(*parked, Not(HasSubstr("refresh-1")));
  EXPECT_EQ(encryption_->decrypt(*parked), creds.to_json());

  // A hit ("{}" too) answers from the cache, posts again and starts nothing.
  cache_->set(folder_key("top"), "{}", 3600);
  const auto before = requests_to("/drive/v3/files").size();
  const auto hit =
      helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top", urls, true);
  EXPECT_EQ(json::serialize(hit), R"({"folder_id":"top","summary":{}})");
  EXPECT_EQ(requests_to("/drive/v3/files").size(), before);
  EXPECT_EQ(posts().size(), 2u);
  EXPECT_THAT(log.text(), HasSubstr("Sending folder summary for folder ID: top"));
}

TEST_F(SummaryTest, CachedSummaryAnswersBeforeItsCallbackIsDelivered) {
  // The answer has to come from this entry: the tree is empty, so a fresh count could not give 2
  // documents.
  cache_->set(folder_key("top"), R"({"documents": 2})", 3600);
  auto creds = credentials();
  const std::vector<std::string> urls{fake_.root_url() + "/held"};
  // The callback is still held when the answer comes, and it is posted once.
  const auto hit =
      helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top", urls, true);
  EXPECT_EQ(json::serialize(hit), R"({"folder_id":"top","summary":{"documents":2}})");
  // Proves that the delivery had started and was still open after the answer was returned.
  ASSERT_TRUE(wait_for_held_post());
  // Has to come before posts(), which waits for the background deliveries and would otherwise sit
  // until the held handler's own time limit.
  release_held();
  EXPECT_THAT(posts(), ElementsAre(json::value(hit)));
}

TEST_F(SummaryTest, InlineDriveWideDispatchAndItsHit) {
  tree_.add("r1", DOC, {tree_.root_id()});
  auto creds = credentials();
  const auto answer = helper::summarize_total_files_by_type(creds, cache_.get(), std::nullopt);
  EXPECT_EQ(json::serialize(answer),
            R"({"total_all_files":{"documents":1},"total_shared_with_me_files":{},)"
            R"("total_my_drive_files":{"documents":1}})");
  const auto before = fake_.requests().size();
  // Even a hit asks who the caller is, because the cache key is built from the e-mail address.
  EXPECT_EQ(helper::summarize_total_files_by_type(creds, cache_.get(), true), answer);
  EXPECT_EQ(fake_.requests().size(), before + 1);  // the user information only
}

// A cached value that is no summary (not JSON, not UTF-8, not counts) is a miss: counted
// again, never answered as the summary.
TEST_F(SummaryTest, CachedValuesOfAnotherShapeAreCountedAgain) {
  tree_.add("d1", DOC, {"top"});
  tree_.add("sub", FOLDER, {"top"});
  tree_.add("s1", PDF, {"sub"});
  tree_.add("r1", DOC, {tree_.root_id()});
  auto creds = credentials();
  const auto folder = [&] {
    return json::serialize(helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top",
                                                                        std::nullopt, true));
  };
  const auto drive = [&] {
    return json::serialize(helper::summarize_total_files_by_type(creds, cache_.get(), true));
  };
  // Baselines taken with sound data. They also fill the cache, and the loop then overwrites those
  // entries with values of the wrong shape.
  const std::string folder_counted = folder();
  const std::string drive_counted = drive();
  const std::string drive_key = utils::get_summarize_all_files_cache_key(EMAIL);

  LogCapture log("kivo_server_plugins.google_drive.utils.summarize_files");
  // Beyond text that cannot be parsed, these are valid JSON of the wrong shape: a string, an
  // array, counts that are text, fractional or boolean, and a drive-wide object lacking two of its
  // three members.
  for (const std::string bad :
       {R"("a summary")", "not JSON", "\xff", "[1, 2]", R"({"documents": "2"})",
        R"({"documents": 1.5})", R"({"total_all_files": {}})",
        R"({"total_all_files": {"documents": true}, "total_shared_with_me_files": {},)"
        R"( "total_my_drive_files": {}})"}) {
    // The sub-folder's entry is spoiled as well, so recounting top meets a bad value during the
    // walk, not just at the first lookup.
    for (const std::string& key : {folder_key("top"), folder_key("sub"), drive_key})
      cache_->set(key, bad, 3600);
    EXPECT_EQ(folder(), folder_counted) << bad;
    EXPECT_EQ(drive(), drive_counted) << bad;
  }
  EXPECT_THAT(log.text(), HasSubstr("is no summary; it is counted again"));
}

// A caller holding its share of the waiting deliveries is refused before the Drive is read;
// another caller is served and posted to.
TEST_F(SummaryTest, ACallbackThatCannotBeDeliveredIsRefusedBeforeTheCount) {
  namespace cb = kivo::common::callback;
  tree_.add("d1", DOC, {"top"});
  auto creds = credentials();
  const std::vector<std::string> urls{fake_.root_url() + "/hook"};
  // The busy caller's other requests keep room for their deliveries.
  std::deque<kivo::request::Context> busy(cb::CALLER_QUEUED_SHARE + 1);
  // Each request gets a Caller object of its own with the same key, so the share has to be counted
  // by key and not by object.
  for (auto& request : busy) request.caller = std::make_shared<kivo_core::Caller>("busy-key");
  std::deque<cb::DeliveryRoom> held;
  for (std::size_t i = 0; i < cb::CALLER_QUEUED_SHARE; ++i) {
    kivo::request::Scope scope(&busy[i]);
    // The room is taken while the scope is active, so it is charged to the busy caller. It stays
    // taken as long as held lives, which is until the end of the test.
    held.emplace_back(hook_urls());
  }
  {
    kivo::request::Scope scope(&busy.back());
    try {
      helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top", urls, false);
      ADD_FAILURE();
    } catch (const kivo_core::DependencyUnavailableException& e) {
      EXPECT_EQ(e.status_code(), 503);
    }
  }
  // The refusal comes before the first listing, so no Drive requests are spent on a summary that
  // could not be delivered.
  EXPECT_TRUE(requests_to("/drive/v3/files").empty());
  kivo::request::Context other;
  other.caller = std::make_shared<kivo_core::Caller>("other-key");
  {
    // The busy caller's rooms are still held at this point, so success here shows that the limit
    // applies per caller and not to the queue as a whole.
    kivo::request::Scope scope(&other);
    const auto answer =
        helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top", urls, false);
    EXPECT_THAT(posts(), ElementsAre(json::value(answer)));
  }
}

TEST_F(SummaryTest, DispatchRefusals) {
  auto creds = credentials();
  try {
    helper::summarize_total_files_by_type(creds, nullptr, true);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "cache_service is required");
  }
  EXPECT_THROW(helper::summarize_folder_total_files_by_type(creds, nullptr, "top"),
               std::invalid_argument);
  // A missing cache is refused before any request goes out, including the one for the user
  // information.
  EXPECT_TRUE(fake_.requests().empty());

  // An account without an e-mail would share its keys with every other such account.
  fake_.route("GET", "/oauth2/v2/userinfo", [](web::Request&) {
    return web::json_response(200, json::object{{"id", "1"}});
  });
  try {
    helper::summarize_folder_total_files_by_type(creds, cache_.get(), "top");
    ADD_FAILURE();
  } catch (const kivo_core::KivoException& e) {
    // The fault lies with the answer of the upstream service and not with the caller's input, so
    // the status is 502.
    EXPECT_EQ(e.status_code(), 502);
    EXPECT_THAT(e.what(), HasSubstr("no e-mail address"));
  }
  // Nothing may be parked under the key of an empty e-mail; the check has to come before the
  // credentials are stored.
  EXPECT_FALSE(cache_->get(utils::google_auth_cache_key("")));
  EXPECT_TRUE(requests_to("/drive/v3/files").empty());
}

TEST(SummaryTasks, BothRegisteredWithTheirOwnLimits) {
  // The fixture registers the tasks for each of its tests as well, so repeated registration in one
  // process has to work.
  tasks::register_tasks();
  for (const char* name :
       {tasks::SUMMARIZE_ALL_FILES_TASK_NAME, tasks::SUMMARIZE_FOLDER_FILES_TASK_NAME}) {
    const auto task = kivo::taskq::TaskRegistry::global().lookup(name);
    EXPECT_EQ(task->options.max_retries, 3) << name;
    EXPECT_EQ(task->options.default_retry_delay, 2.0) << name;
    // The soft limit comes 30 seconds before the hard one, so a task has that long to finish up
    // once the soft limit is reached.
    EXPECT_EQ(task->options.soft_time_limit, 300.0) << name;
    EXPECT_EQ(task->options.time_limit, 330.0) << name;
  }
}

}  // namespace
}  // namespace kivo::google_drive

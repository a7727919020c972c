// GitHub releases with their assets, uploader/author accounts and reaction counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "platform/datetime/iso8601.h"

namespace kivo::record {
// A forward declaration is enough because describe takes the binder by reference. A source file
// that defines a describe method has to include the record header itself.
template <class T>
class Binder;
}

namespace kivo::github {

// Release reaction. plus_one and minus_one are read from "+1" and "-1" only.
struct ReleaseReaction {
  std::string url;
  // The zeros here and below are starting values, not fallbacks: describe marks the counts as
  // required, so a missing count is refused.
  std::int64_t total_count = 0;
  std::int64_t plus_one = 0;
  std::int64_t minus_one = 0;
  std::int64_t laugh = 0;
  std::int64_t confused = 0;
  std::int64_t heart = 0;
  std::int64_t hooray = 0;
  std::int64_t eyes = 0;
  std::int64_t rocket = 0;
  static void describe(kivo::record::Binder<ReleaseReaction>& b);
  static ReleaseReaction from_dict(const boost::json::value& data);
  friend bool operator==(const ReleaseReaction&, const ReleaseReaction&) = default;
};

// Release asset uploader.
struct ReleaseAssetUploader {
  std::string login;
  std::int64_t id = 0;
  // A string added to this list also needs its own line in describe, otherwise validation does not
  // fill it.
  std::string node_id, avatar_url, gravatar_id, url, html_url, followers_url, following_url,
      gists_url, starred_url, subscriptions_url, organizations_url, repos_url, events_url,
      received_events_url, type;
  bool site_admin = false;
  static void describe(kivo::record::Binder<ReleaseAssetUploader>& b);
  static ReleaseAssetUploader from_dict(const boost::json::value& data);
  friend bool operator==(const ReleaseAssetUploader&, const ReleaseAssetUploader&) = default;
};

// Release asset.
struct ReleaseAsset {
  std::string url, browser_download_url;
  std::int64_t id = 0;
  std::string node_id, name;
  std::optional<std::string> label;  // present, may be null
  std::string state, content_type;
  std::int64_t size = 0;
  std::int64_t download_count = 0;
  // Held as a parsed date-time, so an unreadable text is refused during validation.
  kivo::datetime::DateTime created_at;
  kivo::datetime::DateTime updated_at;
  std::optional<ReleaseAssetUploader> uploader;  // present, may be null
  static void describe(kivo::record::Binder<ReleaseAsset>& b);
  static ReleaseAsset from_dict(const boost::json::value& data);
  friend bool operator==(const ReleaseAsset&, const ReleaseAsset&) = default;
};

// Release Model.
struct Release {
  std::string url, html_url, assets_url, upload_url;
  // Null is allowed but the keys must be there, as for name and body below.
  std::optional<std::string> tarball_url, zipball_url;
  std::int64_t id = 0;
  std::string node_id, tag_name, target_commitish;
  std::optional<std::string> name, body;
  bool draft = false;
  bool prerelease = false;
  kivo::datetime::DateTime created_at;
  // Empty for a draft, which GitHub answers with a null date.
  std::optional<kivo::datetime::DateTime> published_at;
  // Not optional, unlike the uploader of an asset: a release has no state for a missing author.
  ReleaseAssetUploader author;
  // A release without assets has an empty list; the key itself is required.
  std::vector<ReleaseAsset> assets;
  // These and the members below may be missing from the answer altogether, and are then empty.
  std::optional<std::string> body_html, body_text;
  std::optional<std::int64_t> mentions_count;
  std::optional<std::string> discussion_url;
  std::optional<ReleaseReaction> reactions;
  static void describe(kivo::record::Binder<Release>& b);
  // Every member offered to validation; a refusal is a GithubPayloadError (GitHub's fault).
  static Release from_dict(const boost::json::value& data);
  friend bool operator==(const Release&, const Release&) = default;
};

}  // namespace kivo::github

/*
 * Turns GitHub's release JSON into typed records. The describe methods list, for each record type,
 * the JSON keys, the members they fill and whether a key must be present; the record library reads
 * these lists when it validates. The from_dict methods pass through one template, which refuses
 * anything but an object, runs the validation and reports a refusal as GithubPayloadError. Release
 * holds its assets, author and reactions as members, and an asset holds its uploader, so one call
 * on a release builds the whole tree.
 */
#include "kivo_server_plugins/github/entities/release.h"

#include "kivo_server_plugins/github/entities/plain_record.h"
#include "platform/datetime/record.h"
#include "platform/record/record.h"

namespace kivo::github {
namespace {

namespace rec = kivo::record;

// Shared body of the four from_dict methods. T must have a describe method, since both the
// validation and the name in the error text come from the record type built for it.
template <class T>
T validated_release(const boost::json::value& data) {
  // Checked before validation so that a list, a string or null gets a short message naming the
  // type, for example "Release needs an object".
  if (!data.is_object()) throw GithubPayloadError(rec::record_type<T>()->name + " needs an object");
  try {
    return rec::validate<T>(data);
  } catch (const rec::ValidationError& e) {
    // Callers then have one exception type for bad GitHub data, with the validator's own text kept
    // after the prefix. Exceptions of other types pass through unchanged.
    throw GithubPayloadError(std::string("GitHub data failed validation: ") + e.what());
  }
}

}  // namespace

void ReleaseReaction::describe(rec::Binder<ReleaseReaction>& b) {
  using T = ReleaseReaction;
  b.name("ReleaseReaction").description("Release reaction.");
  b.field("url", &T::url).required();
  b.field("total_count", &T::total_count).required();
  // GitHub's key "+1" cannot be a C++ member name, so the alias ties the key to plus_one. The next
  // field does the same for "-1".
  b.field("plus_one", &T::plus_one).required().alias("+1");
  b.field("minus_one", &T::minus_one).required().alias("-1");
  b.field("laugh", &T::laugh).required();
  b.field("confused", &T::confused).required();
  b.field("heart", &T::heart).required();
  b.field("hooray", &T::hooray).required();
  b.field("eyes", &T::eyes).required();
  b.field("rocket", &T::rocket).required();
}

void ReleaseAssetUploader::describe(rec::Binder<ReleaseAssetUploader>& b) {
  using T = ReleaseAssetUploader;
  b.name("ReleaseAssetUploader").description("Release asset uploader.");
  b.field("login", &T::login).required();
  b.field("id", &T::id).required();
  b.field("node_id", &T::node_id).required();
  b.field("avatar_url", &T::avatar_url).required();
  b.field("gravatar_id", &T::gravatar_id).required();
  b.field("url", &T::url).required();
  b.field("html_url", &T::html_url).required();
  b.field("followers_url", &T::followers_url).required();
  b.field("following_url", &T::following_url).required();
  b.field("gists_url", &T::gists_url).required();
  b.field("starred_url", &T::starred_url).required();
  b.field("subscriptions_url", &T::subscriptions_url).required();
  b.field("organizations_url", &T::organizations_url).required();
  b.field("repos_url", &T::repos_url).required();
  b.field("events_url", &T::events_url).required();
  b.field("received_events_url", &T::received_events_url).required();
  b.field("type", &T::type).required();
  b.field("site_admin", &T::site_admin).required();
}

void ReleaseAsset::describe(rec::Binder<ReleaseAsset>& b) {
  using T = ReleaseAsset;
  b.name("ReleaseAsset").description("Release asset.");
  b.field("url", &T::url).required();
  b.field("browser_download_url", &T::browser_download_url).required();
  b.field("id", &T::id).required();
  b.field("node_id", &T::node_id).required();
  b.field("name", &T::name).required();
  // Required concerns the key, not the value: label is an optional member, so a null is accepted
  // while a missing key is refused. The uploader below follows the same rule.
  b.field("label", &T::label).required();
  b.field("state", &T::state).required();
  b.field("content_type", &T::content_type).required();
  b.field("size", &T::size).required();
  b.field("download_count", &T::download_count).required();
  b.field("created_at", &T::created_at).required();
  b.field("updated_at", &T::updated_at).required();
  b.field("uploader", &T::uploader).required();
}

void Release::describe(rec::Binder<Release>& b) {
  using T = Release;
  b.name("Release").description("Release Model.");
  b.field("url", &T::url).required();
  b.field("html_url", &T::html_url).required();
  b.field("assets_url", &T::assets_url).required();
  b.field("upload_url", &T::upload_url).required();
  // The two archive links, and name, body and published_at further down, must be present as keys
  // but may hold null, because their members are optional.
  b.field("tarball_url", &T::tarball_url).required();
  b.field("zipball_url", &T::zipball_url).required();
  b.field("id", &T::id).required();
  b.field("node_id", &T::node_id).required();
  b.field("tag_name", &T::tag_name).required();
  b.field("target_commitish", &T::target_commitish).required();
  b.field("name", &T::name).required();
  b.field("body", &T::body).required();
  b.field("draft", &T::draft).required();
  b.field("prerelease", &T::prerelease).required();
  b.field("created_at", &T::created_at).required();
  b.field("published_at", &T::published_at).required();
  b.field("author", &T::author).required();
  b.field("assets", &T::assets).required();
  // From here on nothing is marked required, so a release without these keys still validates and
  // the optional members stay empty.
  b.field("body_html", &T::body_html);
  b.field("body_text", &T::body_text);
  b.field("mentions_count", &T::mentions_count);
  b.field("discussion_url", &T::discussion_url);
  b.field("reactions", &T::reactions);
}

ReleaseReaction ReleaseReaction::from_dict(const boost::json::value& data) {
  return validated_release<ReleaseReaction>(data);
}
ReleaseAssetUploader ReleaseAssetUploader::from_dict(const boost::json::value& data) {
  return validated_release<ReleaseAssetUploader>(data);
}
ReleaseAsset ReleaseAsset::from_dict(const boost::json::value& data) {
  return validated_release<ReleaseAsset>(data);
}
Release Release::from_dict(const boost::json::value& data) {
  return validated_release<Release>(data);
}

}  // namespace kivo::github

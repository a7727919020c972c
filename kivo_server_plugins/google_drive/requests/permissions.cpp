/*
 * Describes the Drive permission requests to the record layer: each describe function ties wire
 * names to struct members and adds required marks, formats and texts. The three leading fields
 * come from one template, so they stay alike in all five models. Create and update also register a
 * date check, since these two carry an expiration time. The spellings of roles and types stand
 * twice, in to_string and in the enum bindings at the end, and a change to one needs the same
 * change in the other.
 */
#include "kivo_server_plugins/google_drive/requests/permissions.h"

#include <stdexcept>

#include "kivo_server_plugins/google_docs/requests/comments.h"

namespace kivo::google_drive::requests {

namespace rec = kivo::record;
using kivo::handler::BaseRequestModel;

namespace {

// Shared by create and update, so that both state the same limits to the caller.
const char* const EXPIRATION_TIME_DESCRIPTION =
    "The time at which this permission will expire (RFC 3339 date-time). Expiration times have "
    "the following restrictions: they can only be set on user and group permissions; the time "
    "must be in the future; the time cannot be more than a year in the future.";

// The three fields every permission model opens with; `file_id_description` only where the
// model gives one.
template <class T>
void base_permission_fields(rec::Binder<T>& b, const char* file_id_description = nullptr) {
  // Works for a T that has these three members under exactly these names, which the header's macro
  // provides. The handle is kept because the description is added in a second step: null leaves
  // file_id without one, and only delete passes a text.
  auto id = b.field("file_id", &T::file_id);
  if (file_id_description != nullptr) id.description(file_id_description);
  b.field("supports_all_drives", &T::supports_all_drives);
  b.field("use_domain_admin_access", &T::use_domain_admin_access);
}

// Validate date format.
void validate_dates(boost::json::object& record) {
  // The check looks at a JSON object, so the key is the wire name and not the C++ member. Renaming
  // the field in a describe function means renaming it here too.
  kivo::google_docs::requests::validate_date_fields(record, {"expiration_time"});
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. With no default label,
// a compiler that checks switches can point out a newly added role.
std::string_view to_string(RoleEnum value) {
  switch (value) {
    case RoleEnum::READER:
      return "reader";
    case RoleEnum::COMMENTER:
      return "commenter";
    case RoleEnum::WRITER:
      return "writer";
    // Camel case here, unlike the other five: this is the spelling Drive's API uses.
    case RoleEnum::FILE_ORGANIZER:
      return "fileOrganizer";
    case RoleEnum::ORGANIZER:
      return "organizer";
    case RoleEnum::OWNER:
      return "owner";
  }
  // Reached only by a value that is no enumerator, such as static_cast<RoleEnum>(6), as the six
  // roles run from 0 to 5.
  throw std::logic_error("unknown role");
}

std::string_view to_string(TypeEnum value) {
  switch (value) {
    case TypeEnum::USER:
      return "user";
    case TypeEnum::GROUP:
      return "group";
    case TypeEnum::DOMAIN:
      return "domain";
    case TypeEnum::ANYONE:
      return "anyone";
  }
  // The four types run from 0 to 3, so a cast 4 would end here instead of running off the end of
  // the function.
  throw std::logic_error("unknown type");
}

// The struct starts role at READER and type at USER, so the filled struct alone can't show whether
// the caller chose them. The required marks on these two state that the caller has to name both.
void CreatePermissionRequest::describe(rec::Binder<CreatePermissionRequest>& b) {
  using R = CreatePermissionRequest;
  b.inherit<BaseRequestModel>()
      .name("CreatePermissionRequest")
      .description("Create permission request model.");
  base_permission_fields(b);
  b.field("role", &R::role)
      .required()
      .description(
          "The role of the permission.             Example: reader | commenter | writer | "
          "organizer | fileOrganizer | owner");
  b.field("type", &R::type)
      .required()
      .description("The type of the permission. example: user | group | domain | anyone");
  b.field("email_address", &R::email_address)
      .description("The email address of the user or group to which this permission refers.");
  b.field("expiration_time", &R::expiration_time)
      .format("date-time")
      .description(EXPIRATION_TIME_DESCRIPTION);
  b.field("allow_file_discovery", &R::allow_file_discovery)
      .description(
          "Whether the permission allows the file to be discovered through search.             "
          "This is only applicable for permissions of type `domain` or `anyone`.");
  b.field("view", &R::view)
      .description(
          "Indicates the view for this permission. Only populated for permissions that belong to "
          "a view. 'published' and 'metadata' are the only supported values. - published: The "
          "permission's role is published_reader. - metadata: The item is only visible to the "
          "metadata view because the item has limited access and the scope has at least read "
          "access to the parent. Note: The metadata view is currently only supported on "
          "folders.");
  b.field("email_message", &R::email_message)
      .description("A plain text custom message to include in the notification email.");
  b.field("move_to_new_owners_root", &R::move_to_new_owners_root)
      .description(
          "This parameter will only take effect if the item is not in a shared drive and the "
          "request is attempting to transfer the ownership of the item. If set to `true`, the "
          "item will be moved to the new owner's My Drive root folder and all prior parents "
          "removed. If set to `false`, parents are not changed.");
  b.field("send_notification_email", &R::send_notification_email)
      .description(
          "Whether to send a notification email when sharing to users or groups. This defaults "
          "to true for users and groups, and is not allowed for other requests. It must not be "
          "disabled for ownership transfers.");
  b.field("transfer_ownership", &R::transfer_ownership)
      .description(
          "Whether to transfer ownership to the specified user and downgrade the current owner "
          "to a writer. This parameter is required as an acknowledgement of the side effect.");
  // The hook takes the JSON object and not the model, which is why one plain function serves both
  // create and update.
  b.after(validate_dates);
}

void ListPermissionRequest::describe(rec::Binder<ListPermissionRequest>& b) {
  using R = ListPermissionRequest;
  b.inherit<BaseRequestModel>()
      .name("ListPermissionRequest")
      .description("List permission request model.");
  base_permission_fields(b);
  b.field("include_permissions_for_view", &R::include_permissions_for_view)
      .description(
          "Specifies which additional view's permissions to include in the response.             "
          "Only 'published' is supported.");
  // Optional with no default, because a missing size means two things: at most 100 results for
  // files in a shared drive, the entire list for others. A default number would take the second
  // away.
  b.field("page_size", &R::page_size)
      .description(
          "The maximum number of permissions to return per page. When not set for files in a "
          "shared drive, at most 100 results will be returned. When not set for files that are "
          "not in a shared drive, the entire list will be returned.");
  b.field("page_token", &R::page_token)
      .description(
          "The token for continuing a previous list request on the next page.             This "
          "should be set to the value of 'nextPageToken' from the previous response.");
}

void GetPermissionRequest::describe(rec::Binder<GetPermissionRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("GetPermissionRequest")
      .description("Get permission request model.");
  base_permission_fields(b);
  b.field("permission_id", &GetPermissionRequest::permission_id)
      .description("The ID of the permission to retrieve.");
}

void UpdatePermissionRequest::describe(rec::Binder<UpdatePermissionRequest>& b) {
  using R = UpdatePermissionRequest;
  b.inherit<BaseRequestModel>()
      .name("UpdatePermissionRequest")
      .description("Update permission request model.");
  base_permission_fields(b);
  b.field("permission_id", &R::permission_id).description("The ID of the permission to update.");
  // Not marked required, unlike in create: the member is an optional, so an update without a role
  // stays distinct from one that sets reader.
  b.field("role", &R::role)
      .description(
          "The role granted by this permission. Currently, the allowed values are: owner, "
          "organizer, fileOrganizer, writer, commenter, reader.");
  b.field("expiration_time", &R::expiration_time)
      .format("date-time")
      .description(EXPIRATION_TIME_DESCRIPTION);
  // A flag of its own, because an absent expiration_time only says that no new time was given and
  // so can't ask for the old one to be removed.
  b.field("remove_expiration", &R::remove_expiration)
      .description("Indicates whether to remove the expiration time of the permission.");
  b.field("transfer_ownership", &R::transfer_ownership)
      .description(
          "Indicates whether to transfer ownership to the specified user and downgrade the "
          "current owner to a writer. This parameter is required as an acknowledgement of the "
          "side effect.");
  b.field("enforce_expensive_access", &R::enforce_expensive_access)
      .description("Indicates whether to enforce expensive access.");
  b.after(validate_dates);
}

// No inherit call here, matching the struct, which derives from the plain record model. No date
// hook either, as there is no expiration time to check.
void DeletePermissionRequest::describe(rec::Binder<DeletePermissionRequest>& b) {
  using R = DeletePermissionRequest;
  b.name("DeletePermissionRequest").description("Delete permission request model.");
  base_permission_fields(b, "The ID of the file to which the permission belongs.");
  b.field("permission_id", &R::permission_id).description("The ID of the permission to delete.");
  b.field("enforce_expensive_access", &R::enforce_expensive_access)
      .description("Indicates whether the request should enforce expensive access rules.");
}

}  // namespace kivo::google_drive::requests

// Stands outside the requests namespace because a member of a kivo::record specialization must be
// defined in a namespace that encloses it. It takes no "template <>" since the specialization is
// already explicit.
void kivo::record::Describe<kivo::google_drive::requests::RoleEnum>::describe(
    kivo::record::EnumBinder<kivo::google_drive::requests::RoleEnum>& b) {
  using kivo::google_drive::requests::RoleEnum;
  b.name("RoleEnum").description("Enum for permission roles.");
  // Each entry pairs the enumerator with its name and its wire text. The last must equal what
  // to_string returns: FILE_ORGANIZER is "fileOrganizer" in both.
  b.value(RoleEnum::READER, "READER", "reader")
      .value(RoleEnum::COMMENTER, "COMMENTER", "commenter")
      .value(RoleEnum::WRITER, "WRITER", "writer")
      .value(RoleEnum::FILE_ORGANIZER, "FILE_ORGANIZER", "fileOrganizer")
      .value(RoleEnum::ORGANIZER, "ORGANIZER", "organizer")
      .value(RoleEnum::OWNER, "OWNER", "owner");
}

void kivo::record::Describe<kivo::google_drive::requests::TypeEnum>::describe(
    kivo::record::EnumBinder<kivo::google_drive::requests::TypeEnum>& b) {
  using kivo::google_drive::requests::TypeEnum;
  b.name("TypeEnum").description("Enum for permission types.");
  // The wire texts repeat those of to_string(TypeEnum), so a new type needs an entry in both
  // places.
  b.value(TypeEnum::USER, "USER", "user")
      .value(TypeEnum::GROUP, "GROUP", "group")
      .value(TypeEnum::DOMAIN, "DOMAIN", "domain")
      .value(TypeEnum::ANYONE, "ANYONE", "anyone");
}

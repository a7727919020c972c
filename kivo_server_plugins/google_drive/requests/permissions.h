/*
 * Holds the typed requests for creating, listing, getting, updating and deleting a Drive file's
 * permissions. Each struct pairs its members with a static describe function that binds them to
 * wire names, so a new member also needs a line there. Optional members keep "not given" apart
 * from false or an empty text. The enum specializations at the end give roles and types their wire
 * spellings.
 */
#pragma once
// This module contains the permissions request models for the Google Drive plugin.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/handler/model.h"
#include "platform/record/record.h"

namespace kivo::google_drive::requests {

// Enum for permission roles.
enum class RoleEnum { READER, COMMENTER, WRITER, FILE_ORGANIZER, ORGANIZER, OWNER };
// Enum for permission types.
enum class TypeEnum { USER, GROUP, DOMAIN, ANYONE };
// Gives the wire spelling, such as "fileOrganizer", and throws std::logic_error for a value
// outside the enumerators.
std::string_view to_string(RoleEnum value);
std::string_view to_string(TypeEnum value);

// Base class for permission requests: every model declares these three first (after the
// response-shaping fields) through describe_base_permission_fields.
#define KIVO_BASE_PERMISSION_FIELDS        \
  std::string file_id;                     \
  std::optional<bool> supports_all_drives; \
  std::optional<bool> use_domain_admin_access

struct CreatePermissionRequest : kivo::handler::BaseRequestModel {
  KIVO_BASE_PERMISSION_FIELDS;
  // The initial values keep the two enums from being indeterminate in a fresh struct; describe
  // still marks both fields as required.
  RoleEnum role = RoleEnum::READER;
  TypeEnum type = TypeEnum::USER;
  std::optional<std::string> email_address;
  // Kept as text; the date check that describe registers refers to it by its wire name.
  std::optional<std::string> expiration_time;
  std::optional<bool> allow_file_discovery;
  std::optional<std::string> view;
  std::optional<std::string> email_message;
  std::optional<bool> move_to_new_owners_root;
  std::optional<bool> send_notification_email;
  std::optional<bool> transfer_ownership;
  static void describe(kivo::record::Binder<CreatePermissionRequest>& b);
};

struct ListPermissionRequest : kivo::handler::BaseRequestModel {
  KIVO_BASE_PERMISSION_FIELDS;
  std::optional<std::string> include_permissions_for_view;
  std::optional<std::int64_t> page_size;
  std::optional<std::string> page_token;
  static void describe(kivo::record::Binder<ListPermissionRequest>& b);
};

struct GetPermissionRequest : kivo::handler::BaseRequestModel {
  KIVO_BASE_PERMISSION_FIELDS;
  std::string permission_id;
  static void describe(kivo::record::Binder<GetPermissionRequest>& b);
};

struct UpdatePermissionRequest : kivo::handler::BaseRequestModel {
  KIVO_BASE_PERMISSION_FIELDS;
  std::string permission_id;
  // Optional, where create has a plain role: empty means that the request names no role.
  std::optional<RoleEnum> role;
  std::optional<std::string> expiration_time;
  std::optional<bool> remove_expiration;
  std::optional<bool> transfer_ownership;
  std::optional<bool> enforce_expensive_access;  // sent as Drive's enforceExpansiveAccess
  static void describe(kivo::record::Binder<UpdatePermissionRequest>& b);
};

// A plain record: no response shaping.
struct DeletePermissionRequest : kivo::record::Model {
  KIVO_BASE_PERMISSION_FIELDS;
  std::string permission_id;
  std::optional<bool> enforce_expensive_access;  // sent as Drive's enforceExpansiveAccess
  static void describe(kivo::record::Binder<DeletePermissionRequest>& b);
};

#undef KIVO_BASE_PERMISSION_FIELDS

}  // namespace kivo::google_drive::requests

// Declared in the header next to the enum, because a specialization must be visible before the
// first use that would instantiate the general template.
template <>
struct kivo::record::Describe<kivo::google_drive::requests::RoleEnum> {
  static void describe(kivo::record::EnumBinder<kivo::google_drive::requests::RoleEnum>& b);
};
template <>
struct kivo::record::Describe<kivo::google_drive::requests::TypeEnum> {
  static void describe(kivo::record::EnumBinder<kivo::google_drive::requests::TypeEnum>& b);
};

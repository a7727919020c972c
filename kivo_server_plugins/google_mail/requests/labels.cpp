/*
 * Describes the label request bodies and the one for per-label totals. The create and modify
 * models inherit visibility, owner type and colours from BaseLabelRequestModel and add the name;
 * the remaining models extend BaseRequestModel directly. Two long texts are shared: the colour
 * palette, joined to both colour descriptions, and the rules for a label name. Sharing them keeps
 * the documentation of related fields identical.
 */
#include "kivo_server_plugins/google_mail/requests/labels.h"

namespace kivo::google_mail::requests {

namespace rec = kivo::record;
using kivo::handler::BaseRequestModel;

// Adjacent literals are merged into one string, so each row must end with a comma and a space or
// two colours would run together. Being a std::string with static storage, it is built during
// static initialisation, and describe must not be called from another file's static initialiser
// before that has happened.
const std::string _ColorField::COLOR_DESCRIPTION =
    "Should be a hex color code (including the #). Use one of the predefined color values from "
    "these values: "
    "#000000, #434343, #666666, #999999, #cccccc, #efefef, #f3f3f3, #ffffff, "
    "#fb4c2f, #ffad47, #fad165, #16a766, #43d692, #4a86e8, #a479e2, #f691b3, "
    "#f6c5be, #ffe6c7, #fef1d1, #b9e4d0, #c6f3de, #c9daf8, #e4d7f5, #fcdee8, "
    "#efa093, #ffd6a2, #fce8b3, #89d3b2, #a0eac9, #a4c2f4, #d0bcf1, #fbc8d9, "
    "#e66550, #ffbc6b, #fcda83, #44b984, #68dfa9, #6d9eeb, #b694e8, #f7a7c0, "
    "#cc3a21, #eaa041, #f2c960, #149e60, #3dc789, #3c78d8, #8e63ce, #e07798, "
    "#ac2b16, #cf8933, #d5ae49, #0b804b, #2a9c68, #285bac, #653e9b, #b65775, "
    "#822111, #a46a21, #aa8831, #076239, #1a764d, #1c4587, #41236d, #83334c, "
    "#464646, #e7e7e7, #0d3472, #b6cff5, #0d3b44, #98d7e4, #3d188e, #e3d7ff, "
    "#711a36, #fbd3e0, #8a1c0a, #f2b2a8, #7a2e0b, #ffc8af, #7a4706, #ffdeb5, "
    "#594c05, #fbe983, #684e07, #fdedc1, #0b4f30, #b3efd3, #04502e, #a2dcc1, "
    "#c2c2c2, #4986e7, #2da2bb, #b99aff, #994a64, #f691b2, #ff7537, #ffad46, "
    "#662e37, #ebdbde, #cca6ac, #094228, #42d692, #16a765";

namespace {
// Used for the name in both the create and modify models, where one field is mandatory and the
// other optional, so the wording has to fit both.
constexpr const char* LABEL_NAME_DESCRIPTION =
    "Name of the label.             Must be between 1 and 255 characters long.             Cannot "
    "be empty or contain only whitespace characters.";
}  // namespace

// Holds what creating and modifying have in common. Its defaults pass to both derived models
// through inherit, so changing one here affects both routes.
void BaseLabelRequestModel::describe(rec::Binder<BaseLabelRequestModel>& b) {
  b.inherit<BaseRequestModel>()
      .name("BaseLabelRequestModel")
      .description("Base Label request model.");
  // The three values are Gmail's own spellings and are case-sensitive. They control the label's
  // place in the label list, whereas the next field controls how it shows on messages.
  b.field("label_list_visibility", &BaseLabelRequestModel::label_list_visibility)
      .default_value("labelShow")
      .description(
          "Visibility of the label in the label list.             Can be 'labelShow', "
          "'labelShowIfUnread', or 'labelHide'.");
  b.field("message_list_visibility", &BaseLabelRequestModel::message_list_visibility)
      .default_value("show")
      .description(
          "Visibility of the label in the message list.             Can be 'show' or 'hide'.");
  // The default matches labels made through the API, which belong to the user; system labels such
  // as INBOX are created by Gmail itself.
  b.field("type", &BaseLabelRequestModel::type)
      .default_value("user")
      .description(
          "The owner type for the label.             User labels are created by the user and can "
          "be modified and deleted by             the user and can be applied to any message or "
          "thread.             Can be 'user' or 'system'.");
  // A literal can be joined directly here because COLOR_DESCRIPTION is a std::string. Both colour
  // fields have no default, so leaving them out does not select a colour from the palette.
  b.field("bgcolor", &BaseLabelRequestModel::bgcolor)
      .description("Background color of the label. " + _ColorField::COLOR_DESCRIPTION);
  b.field("textcolor", &BaseLabelRequestModel::textcolor)
      .description("Text color of the label. " + _ColorField::COLOR_DESCRIPTION);
}

void GetLabelDetailsRequest::describe(rec::Binder<GetLabelDetailsRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("GetLabelDetailsRequest")
      .description("Get Label Details request model.");
  // Expects the label's identifier and not its display name. For a user label the two differ, and
  // renaming the label changes the name alone.
  b.field("label_id", &GetLabelDetailsRequest::label_id)
      .description("ID of the label to retrieve details for.");
}

// Binds name to a plain string, so a label cannot be described without one, while the inherited
// appearance settings may be left out.
void CreateLabelsRequest::describe(rec::Binder<CreateLabelsRequest>& b) {
  b.inherit<BaseLabelRequestModel>()
      .name("CreateLabelsRequest")
      .description("Create Labels request model.");
  b.field("name", &CreateLabelsRequest::name).description(LABEL_NAME_DESCRIPTION);
}

// Identifies the label by label_id and keeps name optional, so a label can be recoloured, for
// instance, without repeating its name.
void ModifyLabelsRequest::describe(rec::Binder<ModifyLabelsRequest>& b) {
  b.inherit<BaseLabelRequestModel>()
      .name("ModifyLabelsRequest")
      .description("Modify Labels request model.");
  b.field("label_id", &ModifyLabelsRequest::label_id).description("ID of the label to modify.");
  b.field("name", &ModifyLabelsRequest::name).description(LABEL_NAME_DESCRIPTION);
}

// Carries the identifier alone; none of the inherited appearance fields would have a use here, so
// it skips BaseLabelRequestModel.
void DeleteLabelRequest::describe(rec::Binder<DeleteLabelRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("DeleteLabelRequest")
      .description("Delete Labels request model.");
  b.field("label_id", &DeleteLabelRequest::label_id).description("ID of the label to delete.");
}

void TotalEmailPerLabelRequest::describe(rec::Binder<TotalEmailPerLabelRequest>& b) {
  b.inherit<BaseRequestModel>()
      .name("TotalEmailPerLabelRequest")
      .description("Total Email Per Label request model.");
  // No default is declared, so the value can be true, false or null. Null and false both mean
  // background mode, and a caller who needs the totals in the answer must send true.
  b.field("waiting", &TotalEmailPerLabelRequest::waiting)
      .description(
          "Waiting mode. If True, wait for completion and return actual data (sync mode). If "
          "False or None, process in background and return immediately (background mode).");
}

}  // namespace kivo::google_mail::requests

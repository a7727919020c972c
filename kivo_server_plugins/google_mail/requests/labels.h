/*
 * Declares the label bodies in two groups: create and modify share BaseLabelRequestModel, and the
 * rest carry a single field on top of the common request base. The split keeps appearance settings
 * out of requests that just name a label or ask for totals.
 */
#pragma once
// Bodies of the label routes and of the per-label statistics.
#include <optional>
#include <string>
#include <string_view>

#include "kivo_server_plugins/handler/model.h"

namespace kivo::google_mail::requests {

// Gmail's label colour palette, appended to the descriptions of the colour fields.
struct _ColorField {
  // Declared here and defined in the source file, so including this header does not duplicate the
  // text.
  static const std::string COLOR_DESCRIPTION;
};

// The visibility and type members are open strings; their accepted values are given in the
// descriptions and not by an enum.
struct BaseLabelRequestModel : kivo::handler::BaseRequestModel {
  std::optional<std::string> label_list_visibility;
  std::optional<std::string> message_list_visibility;
  std::optional<std::string> type;
  std::optional<std::string> bgcolor;
  std::optional<std::string> textcolor;
  static void describe(kivo::record::Binder<BaseLabelRequestModel>& b);
};

struct GetLabelDetailsRequest : kivo::handler::BaseRequestModel {
  std::string label_id;
  static void describe(kivo::record::Binder<GetLabelDetailsRequest>& b);
};

struct CreateLabelsRequest : BaseLabelRequestModel {
  std::string name;
  static void describe(kivo::record::Binder<CreateLabelsRequest>& b);
};

struct ModifyLabelsRequest : BaseLabelRequestModel {
  std::string label_id;
  // Optional here but mandatory when creating, since an existing label already has a name.
  std::optional<std::string> name;
  static void describe(kivo::record::Binder<ModifyLabelsRequest>& b);
};

struct DeleteLabelRequest : kivo::handler::BaseRequestModel {
  std::string label_id;
  static void describe(kivo::record::Binder<DeleteLabelRequest>& b);
};

struct TotalEmailPerLabelRequest : kivo::handler::BaseRequestModel {
  // Three states are possible, with null treated like false.
  std::optional<bool> waiting;
  static void describe(kivo::record::Binder<TotalEmailPerLabelRequest>& b);
};

}  // namespace kivo::google_mail::requests

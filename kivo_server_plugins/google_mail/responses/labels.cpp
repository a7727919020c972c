/*
 * Binds the label statistics record to its field names, defaults and descriptions. The label's id,
 * name and type are required; the other fields fall back to an empty text or 0. A consumer
 * therefore needs no null handling for them, unlike with GmailLabel, whose optional fields default
 * to null.
 */
#include "kivo_server_plugins/google_mail/responses/labels.h"

namespace kivo::google_mail::responses {

void LabelStatsResponse::describe(kivo::record::Binder<LabelStatsResponse>& b) {
  using R = LabelStatsResponse;
  b.name("LabelStatsResponse").description("Google Mail Labels Response.");
  b.field("id", &R::id).required().description("The unique identifier for the label.");
  b.field("name", &R::name).required().description("The display name of the label.");
  b.field("type", &R::type).required().description("The type of the label (e.g., system).");
  b.field("label_list_visibility", &R::label_list_visibility)
      .default_value("")
      .description("Visibility in the label list.");
  b.field("message_list_visibility", &R::message_list_visibility)
      .default_value("")
      .description("Visibility in messages list.");
  // With a default of 0, a count that was not supplied reads the same as a real count of zero. The
  // default repeats the member's initializer in the header, so change the two together.
  b.field("messages_total", &R::messages_total)
      .default_value(0)
      .description("Total number of messages with this label.");
  b.field("messages_unread", &R::messages_unread)
      .default_value(0)
      .description("Number of unread messages with this label.");
  b.field("messages_read", &R::messages_read)
      .default_value(0)
      .description("Number of read messages with this label.");
  b.field("threads_total", &R::threads_total)
      .default_value(0)
      .description("Total number of threads with this label.");
  b.field("threads_unread", &R::threads_unread)
      .default_value(0)
      .description("Number of unread threads with this label.");
  b.field("threads_read", &R::threads_read)
      .default_value(0)
      .description("Number of read threads with this label.");
  // The two colors lie flat beside the counts, where GmailLabel nests them in a color record of
  // its own.
  b.field("bg_color", &R::bg_color).default_value("").description("Background color of the label.");
  b.field("text_color", &R::text_color).default_value("").description("Text color of the label.");
}

}  // namespace kivo::google_mail::responses

/*
 * Hands file bytes to the office library and rewords its failures so that each message starts with
 * the converter's prefix. Size and nesting errors keep their own exception types; other standard
 * exceptions become std::invalid_argument.
 */
#include "kivo_server_plugins/google_drive/services/markdown_converters/converters/base.h"

#include <exception>

#include "kivo_server_plugins/google_drive/services/download.h"
#include "platform/kivo_core/exceptions.h"
#include "platform/office/office.h"

namespace kivo::google_drive::services {

void require_mime_type(std::string_view class_name, std::optional<std::string_view> mime_type) {
  if (mime_type) return;
  const std::string name(class_name);
  throw std::logic_error(name + " must specify a mime_type parameter. Usage: class " + name +
                         "(MarkdownConverter, mime_type='application/pdf')");
}

std::string convert_to_markdown(std::string_view file_content) {
  return kivo::office::convert_to_markdown(file_content);
}

std::string convert_with_prefix(std::string_view file_content, std::string_view prefix) {
  try {
    return convert_to_markdown(file_content);
  } catch (const kivo::office::ContentTooLargeError& e) {
    throw ContentTooLargeError(std::string(prefix) + e.what());
  } catch (const kivo::office::NestingTooDeepError& e) {
    throw kivo_core::KivoException(std::string(prefix) + e.what(), 422);
  } catch (const std::exception& e) {
    // Handlers are tried in order, so this general one has to stay last. The original exception is
    // nested and can be reached with std::rethrow_if_nested.
    std::throw_with_nested(std::invalid_argument(std::string(prefix) + e.what()));
  }
}

}  // namespace kivo::google_drive::services

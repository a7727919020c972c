/*
 * Hands out an element's text style, turning a missing one into an exception instead of a null
 * dereference.
 */
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/paragraph_element/paragraph_element.h"

#include <stdexcept>

namespace kivo::google_docs::copy_content {

UpdateTextStyle& ParagraphElement::get_style() const {
  if (!style_) throw std::logic_error("Paragraph element without a text style");
  return *style_;
}

}  // namespace kivo::google_docs::copy_content

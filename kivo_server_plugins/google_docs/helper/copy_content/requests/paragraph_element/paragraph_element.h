#pragma once
// One inserted element of a paragraph with the text style that covers it.
#include <memory>

#include "kivo_server_plugins/google_docs/helper/copy_content/requests/base.h"
#include "kivo_server_plugins/google_docs/helper/copy_content/requests/update_text_style.h"

namespace kivo::google_docs::copy_content {

// The element is an InsertText, InsertInlineImage, InsertPageBreak or CreateFootnote; users
// tell them apart with dynamic_cast.
class ParagraphElement {
 public:
  ParagraphElement(std::unique_ptr<BatchUpdateRequest> element,
                   std::unique_ptr<UpdateTextStyle> style)
      : element_(std::move(element)), style_(std::move(style)) {}

  BatchUpdateRequest& get_element() const { return *element_; }
  // std::logic_error when the element was built without a style.
  UpdateTextStyle& get_style() const;
  bool has_style() const noexcept { return style_ != nullptr; }

 private:
  std::unique_ptr<BatchUpdateRequest> element_;
  std::unique_ptr<UpdateTextStyle> style_;
};

}  // namespace kivo::google_docs::copy_content

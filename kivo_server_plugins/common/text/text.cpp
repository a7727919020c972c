#include "kivo_server_plugins/common/text/text.h"

#include <locale>

#include <boost/locale/conversion.hpp>
#include <boost/locale/generator.hpp>

namespace kivo::common {

std::string unicode_lower(std::string_view text) {
  bool ascii = true;
  for (const unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  static const std::locale locale = boost::locale::generator{}("en_US.UTF-8");
  return boost::locale::to_lower(std::string(text), locale);
}

}  // namespace kivo::common

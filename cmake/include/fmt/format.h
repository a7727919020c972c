// Wraps the system <fmt/format.h>: libfmt 9 holds the compiled vformat_to<char> (every spdlog
// call goes through it) but its header does not declare it extern, so each file that logs
// compiled the whole formatter again. Found first on the include path (cmake/KivoTargets.cmake).
#pragma once
#include_next <fmt/format.h>

// GCC only: clang mangles this declaration differently from the GCC-built library.
#if !defined(FMT_HEADER_ONLY) && FMT_VERSION >= 90000 && FMT_VERSION < 100000 && \
    defined(__GNUC__) && !defined(__clang__)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template FMT_API void vformat_to<char>(
    buffer<char>&, basic_string_view<char>,
    basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif

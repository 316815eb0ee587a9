#pragma once
// The strict reader for documents whose published reading rules speak of
// fields: a repeated key is refused as everywhere, and its error names the
// key alone, "duplicate field `slug`", instead of its path.

#include <string_view>

#include "torvex_base/json.hpp"

namespace torvex_base::json {

Result<Document> read_naming_fields(std::string_view text, const Limits& limits);

}  // namespace torvex_base::json

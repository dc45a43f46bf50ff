#pragma once

#include <string_view>

namespace fnrt::valuestream {

// Whether a field name begins with an upper-case letter (in any script): only
// such fields are carried by the value stream. The name is UTF-8.
bool IsExportedName(std::string_view name);

}  // namespace fnrt::valuestream

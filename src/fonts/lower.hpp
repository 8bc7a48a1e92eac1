// Unicode lower-casing, used to sort family names without regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace fonts {

// `s` with every letter mapped to its simple lower-case form (Unicode 14 character data);
// other characters and invalid bytes are kept as they are.
std::string lowerText(std::string_view s);

}  // namespace fonts

// Base64 in the standard alphabet with padding (RFC 4648), as Go's base64.StdEncoding writes
// and reads it: the bytes fields of records and the inline credentials of a kubeconfig.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vozava {

std::string EncodeBase64(std::string_view data);
// Line breaks (\r, \n) are skipped; anything else that is not the alphabet or a padding that
// ends the text fails with "illegal base64 data at input byte <offset>".
[[nodiscard]] Result<std::string> DecodeBase64(std::string_view s);

}  // namespace vozava

// Internal IDs: 16 characters of lowercase base32, the names kubelet sees for vozava's pod
// sandboxes and containers.
#pragma once

#include <cstddef>
#include <string>

namespace vozava::inbound {

// CreateID: the MD5 digest of a new random UUID's text, base32-encoded with the alphabet
// "abcdefghijklmnopqrstuvwxyz234567", cut to `length` characters.
std::string CreateID(size_t length);

}  // namespace vozava::inbound

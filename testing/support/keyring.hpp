#pragma once

// The session's keyring as tests need it: locked, as a user locks it, so that what the program
// says of a locked keyring can be checked against the real Secret Service.

namespace zorvik::testing {

// Locks the default keyring of the session bus's Secret Service; answers whether it was locked.
bool lock_default_keyring();

}  // namespace zorvik::testing

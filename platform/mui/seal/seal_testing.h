// Hooks for tests of the sealing module.
#pragma once

namespace mui_seal {

// How long a call waits for the Secret Service before it takes the key
// file instead (milliseconds; the default when 0).
void SetServiceDeadlineForTesting(int milliseconds);
// Forgets that the Secret Service failed to answer, so the next call asks
// it again.
void ResetServiceStateForTesting();

}  // namespace mui_seal

// The reader registry's entry points for the API layer.
#pragma once

namespace morvex {

class CSCardContext;

// If g_deviceChanged is set, clears it and runs a discovery pass on
// context with the configured device lists.
void refreshReadersIfChanged(CSCardContext& context);

// Deletes every reader in s_readers (under s_lock) and empties the list.
void deleteAllReaders();

}  // namespace morvex

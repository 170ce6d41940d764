// The reader registry's entry points for the API layer, and the hook
// through which the card layer learns of readers that go away.
#pragma once
#include <string>

namespace morvex {

class CSCardContext;

// If g_deviceChanged is set, clears it and runs a discovery pass on
// context with the configured device lists (getEnabledDevices()). The flag
// is cleared before the pass, so a device change seen while the pass runs
// leaves it set for the next one; if the pass fails, it is set again.
void refreshReadersIfChanged(CSCardContext& context);

// Deletes every reader in s_readers (under s_lock) and empties the list;
// the cards of each reader are removed first.
void deleteAllReaders();

// Removes and deletes every card object handed out for the reader called
// readerName (card/card_list.h defines it, with s_cards). The registry
// itself removes the cards of each reader it drops by the reader's address
// (removeCardsOfReader), before the reader is deleted, so no card outlives
// its reader.
void invalidateCardsInReader(const std::string& readerName);

}  // namespace morvex

// The USB relay card link: sends the relay table's pattern to the card.
#pragma once

#include "core/result.h"

namespace relaisd {

// One self-contained update: open the card, shift in the pattern of
// config.Relais with 28 packets, latch it, close everything. Prints its
// progress lines; the caller prints the error. When other threads run, the
// caller holds `mutex` for the whole call.
Status updateUsbRelaysStrict();

}  // namespace relaisd

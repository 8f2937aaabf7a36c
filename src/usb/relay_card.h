// The USB relay card link: sends the relay table's pattern to the card.
#pragma once

#include "core/result.h"

namespace relaisd {

// One self-contained update: open the card, shift in the pattern of
// config.Relais with 28 packets, latch it, close everything.
Status updateUsbRelaysStrict();

}  // namespace relaisd

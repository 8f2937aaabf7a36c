#include "usb/relay_card.h"

namespace relaisd {

// Not built yet: the card link lands with the USB work.
Status updateUsbRelaysStrict() { return makeError("USB-Kartenanbindung noch nicht gebaut"); }

}  // namespace relaisd

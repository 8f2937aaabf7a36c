// relaisd: measures five DC voltages, switches the main switch and the USB
// relay card, and serves the HTTPS interface. Startup runs in eight stages
// (src/core/startup.cpp).
#include "adc/voltage.h"
#include "core/startup.h"

int main() { relaisd::runDaemon(relaisd::initAdsDevices); }

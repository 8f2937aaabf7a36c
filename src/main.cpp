// relaisd: measures five DC voltages, switches the main switch and the USB
// relay card, and serves the HTTPS interface. Startup runs in eight stages
// (src/daemon/startup.cpp).
#include "adc/voltage.h"
#include "daemon/startup.h"

int main() { relaisd::runDaemon(relaisd::initAdsDevices); }

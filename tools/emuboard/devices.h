// Building the emulated devices in a umockdev testbed.
#pragma once

#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace emuboard {

// Device nodes that must refuse open() with EACCES (handled by the shim).
extern std::vector<std::string> deniedNodes;

void addI2cBuses(UMockdevTestbed* testbed);
void addGpioChardevs(UMockdevTestbed* testbed);
void addGpioSysfsClass(UMockdevTestbed* testbed);  // /sys/class/gpio/gpiochip<base> for every chip
void startGpioSysfs(UMockdevTestbed* testbed);     // export/unexport and gpioN files as FIFOs
void stopGpioSysfs();
void addRelayCards(UMockdevTestbed* testbed);
void releaseRelayCards();  // drops held URBs before the testbed goes

}  // namespace emuboard

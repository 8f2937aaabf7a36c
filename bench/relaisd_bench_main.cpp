// relaisd_bench: the daemon's eight startup stages with one change, the
// converters answered from memory (memory_i2c.h) instead of /dev/i2c-N.
// The server, TLS, the hardware lock and the real conversion wait of
// 1,162,790 ns stay as they are, so the status latency it shows is the
// board's limit plus our own overhead, without the cost of an emulated bus.
// GPIO and the USB card still go to whatever the process finds (the
// emulated board in scripts/bench). Never installed.
#include "adc/voltage.h"
#include "core/config.h"
#include "core/log.h"
#include "daemon/startup.h"
#include "hw/hardware.h"
#include "memory_i2c.h"

using namespace relaisd;

int main() {
    runDaemon([] {
        // The configured bus name is looked up as usual; only the transfers stay in memory.
        registerI2cBus(hardware.i2c, 1);
        Status opened = openAdsDevices(hardware.i2c, config.I2CBus, config.ADS1115Address1,
                                       config.ADS1115Address2, memoryI2cSystem());
        if (!opened) fatalStop("I2C Bus Fehler: " + opened.error().text);
    });
}

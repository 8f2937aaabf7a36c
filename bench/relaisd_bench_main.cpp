// relaisd_bench: the daemon's eight startup stages with one change, the
// converters answered from memory (memory_i2c.h) instead of /dev/i2c-N.
// The server, TLS, the hardware lock and the real conversion wait of
// 1,162,790 ns stay as they are, so the status latency it shows is the
// board's limit plus our own overhead, without the cost of an emulated bus.
// GPIO and the USB card still go to whatever the process finds (the
// emulated board in scripts/bench). Never installed.
#include <string>

#include "adc/voltage.h"
#include "core/config.h"
#include "core/lifecycle.h"
#include "core/log.h"
#include "hw/hardware.h"
#include "memory_i2c.h"
#include "relays/main_switch.h"
#include "relays/switching.h"
#include "usb/relay_card.h"
#include "web/server.h"

using namespace relaisd;

int main() {
    loadVersionInfo();
    loadConfig();
    if (Status hw = initHardware(); !hw) fatalStop("Hardware-Init fehlgeschlagen: " + hw.error().text);

    // The configured bus name is looked up as usual; only the transfers stay in memory.
    registerI2cBus(hardware.i2c, 1);
    Status opened = openAdsDevices(hardware.i2c, config.I2CBus, config.ADS1115Address1, config.ADS1115Address2,
                                   memoryI2cSystem());
    if (!opened) fatalStop("I2C Bus Fehler: " + opened.error().text);

    initMainSwitch();
    if (Status reset = updateUsbRelaysStrict(); !reset) {
        fatalStop("[❌] KRITISCHER FEHLER: USB-Relais-Reset beim Start fehlgeschlagen! Programm gestoppt: " +
                  reset.error().text);
    }
    watchStopSignals();

    Server server = NewServer(config.WebPort, readVoltageCallback, toggleRelaisCallback, getRelaisStateCallback,
                              callbackGetVersion, getVoltNamesCallback);
    printOut("Verschlüsselter HTTPS-Webserver gestartet auf Port " + config.WebPort + "...\n");
    Error failure = server.Start(config.SSLCert, config.SSLKey);
    fatalStop(failure.text);
}

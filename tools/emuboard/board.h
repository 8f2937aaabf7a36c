// The board description (BOARD.json) as plain data.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace emuboard {

// One converter input: a fixed raw code, or a voltage that may swing
// sinusoidally by `drift` volts with period `periodSeconds`.
struct InputSpec {
    std::optional<int> raw;
    double volts = 0.0;
    double drift = 0.0;
    double periodSeconds = 60.0;
};

struct Ads1115Spec {
    int address = 0;
    std::vector<InputSpec> inputs;  // AIN0..AIN3; missing ones read 0 V
};

struct I2cBusSpec {
    int number = 0;
    std::vector<Ads1115Spec> converters;
    std::string fault;  // "", "eio" (every transfer fails), "access_denied" (node not openable)
};

struct GpioChipSpec {
    std::string name;   // "gpiochip0"
    std::string label;  // "pinctrl-bcm2835"
    int base = 0;       // global number of line 0
    std::vector<std::string> lines;
};

struct RelayCardSpec {
    // "", "kernel_driver", "stall", "hang", "gone", "access_denied", and the
    // refusals of one setup step: "detach_fails", "config_unreadable",
    // "set_configuration_fails", "claim_fails", "alt_setting_fails"
    std::string fault;
    int at = 0;         // packet number (1-based) for stall/hang/gone
    int busNumber = 1;
    int deviceNumber = 0;  // 0: assigned
};

struct BoardSpec {
    std::vector<I2cBusSpec> buses;
    std::vector<GpioChipSpec> chips;
    std::string gpioInterface = "chardev";  // or "sysfs"
    std::vector<RelayCardSpec> cards;
};

// Parses BOARD.json text; throws std::runtime_error with a readable reason.
BoardSpec parseBoard(const std::string& text);

}  // namespace emuboard

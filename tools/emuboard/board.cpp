/*
 * Turns BOARD.json text into a BoardSpec, checking types and allowed values as it goes. On the
 * first problem it throws std::runtime_error with the "board description: " prefix. Buses with
 * their converters, GPIO chips, the GPIO interface and USB relay cards are read in that order, and
 * optional keys keep the struct defaults. Once parsing is done, relay cards without a device
 * number get one assigned.
 */
#include "board.h"

#include <boost/json.hpp>
#include <set>
#include <stdexcept>

namespace emuboard {

namespace json = boost::json;

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("board description: " + what); }

// A key set to JSON null counts as absent, so callers keep their defaults for it.
const json::value* field(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->value().is_null() ? nullptr : &it->value();
}

// Accepts only signed and unsigned JSON integers; a number written with a fraction part, such as
// 3.0, parses as a double and is rejected.
int toInt(const json::value& v, const std::string& what) {
    if (v.is_int64()) return static_cast<int>(v.as_int64());
    if (v.is_uint64()) return static_cast<int>(v.as_uint64());
    fail(what + " must be an integer");
}

// Integers are widened to double, so "volts": 12 and "volts": 12.0 mean the same.
double toDouble(const json::value& v, const std::string& what) {
    if (v.is_double()) return v.as_double();
    if (v.is_int64()) return static_cast<double>(v.as_int64());
    if (v.is_uint64()) return static_cast<double>(v.as_uint64());
    fail(what + " must be a number");
}

const json::array& toArray(const json::value& v, const std::string& what) {
    if (!v.is_array()) fail(what + " must be an array");
    return v.as_array();
}

const json::object& toObject(const json::value& v, const std::string& what) {
    if (!v.is_object()) fail(what + " must be an object");
    return v.as_object();
}

// An input is one of three things: null (0 V by default), a bare integer taken as a raw conversion
// code, or an object with a required volts and optional drift and period_s. A bare non-integer
// such as 1.5 fails as not an object.
InputSpec parseInput(const json::value& v) {
    InputSpec input;
    if (v.is_null()) return input;
    if (v.is_int64() || v.is_uint64()) {
        input.raw = toInt(v, "input");
        return input;
    }
    const json::object& o = toObject(v, "input");
    const json::value* volts = field(o, "volts");
    if (!volts) fail("input object needs \"volts\"");
    input.volts = toDouble(*volts, "volts");
    if (auto* d = field(o, "drift")) input.drift = toDouble(*d, "drift");
    if (auto* p = field(o, "period_s")) input.periodSeconds = toDouble(*p, "period_s");
    // This check runs after the optional override, so the default of 60 s passes and a zero or
    // negative period_s from the file is refused.
    if (input.periodSeconds <= 0) fail("period_s must be positive");
    return input;
}

RelayCardSpec parseCard(const json::value& v) {
    RelayCardSpec card;
    if (!v.is_object()) fail("relay card must be an object");
    const json::object& o = v.as_object();
    if (auto* b = field(o, "bus")) card.busNumber = toInt(*b, "bus");
    if (auto* d = field(o, "device")) card.deviceNumber = toInt(*d, "device");
    const json::value* fault = field(o, "fault");
    // Without a fault key the card keeps an empty fault.
    if (!fault) return card;
    if (fault->is_string()) {
        std::string name(fault->as_string());
        static const std::set<std::string> known = {"kernel_driver",   "access_denied",           "detach_fails",
                                                    "config_unreadable", "set_configuration_fails", "claim_fails",
                                                    "alt_setting_fails"};
        // Only these named setup faults are accepted as a plain string; packet faults need the
        // object form below.
        if (!known.count(name)) fail("unknown card fault \"" + name + "\"");
        card.fault = name;
        return card;
    }
    const json::object& f = toObject(*fault, "card fault");
    // The first of stall_at, hang_at and gone_at that is present wins. The fault name is the key
    // without its "_at" suffix, so {"hang_at": 5} gives fault "hang" at packet 5.
    for (const char* kind : {"stall_at", "hang_at", "gone_at"})
        if (auto* n = field(f, kind)) {
            card.fault = std::string(kind).substr(0, std::string(kind).size() - 3);
            card.at = toInt(*n, kind);
            if (card.at < 1) fail(std::string(kind) + " counts packets from 1");
            return card;
        }
    fail("card fault object needs stall_at, hang_at or gone_at");
}

}  // namespace

BoardSpec parseBoard(const std::string& text) {
    boost::system::error_code ec;
    json::value root = json::parse(text, ec);
    // The error-code overload is used so a parse error can be rethrown with the board prefix.
    if (ec) fail("not JSON: " + ec.message());
    const json::object& top = toObject(root, "top level");
    BoardSpec board;

    if (auto* buses = field(top, "i2c_buses"))
        for (auto& b : toArray(*buses, "i2c_buses")) {
            const json::object& bo = toObject(b, "bus");
            I2cBusSpec bus;
            const json::value* number = field(bo, "number");
            if (!number) fail("bus needs \"number\"");
            bus.number = toInt(*number, "number");
            if (auto* f = field(bo, "fault")) {
                if (!f->is_string()) fail("bus fault must be a string");
                bus.fault = std::string(f->as_string());
                if (bus.fault != "eio" && bus.fault != "access_denied") fail("unknown bus fault \"" + bus.fault + "\"");
            }
            if (auto* list = field(bo, "ads1115"))
                for (auto& c : toArray(*list, "ads1115")) {
                    const json::object& co = toObject(c, "converter");
                    Ads1115Spec conv;
                    const json::value* address = field(co, "address");
                    if (!address) fail("converter needs \"address\"");
                    conv.address = toInt(*address, "address");
                    if (auto* inputs = field(co, "inputs"))
                        for (auto& in : toArray(*inputs, "inputs")) conv.inputs.push_back(parseInput(in));
                    // More than four inputs is an error. Fewer are padded with default inputs up
                    // to four, so indexes 0..3 are always valid later.
                    if (conv.inputs.size() > 4) fail("an ADS1115 has four inputs");
                    conv.inputs.resize(4);
                    bus.converters.push_back(conv);
                }
            board.buses.push_back(bus);
        }

    if (auto* chips = field(top, "gpio_chips"))
        for (auto& c : toArray(*chips, "gpio_chips")) {
            const json::object& co = toObject(c, "chip");
            GpioChipSpec chip;
            if (auto* n = field(co, "name")) chip.name = std::string(n->as_string());
            if (auto* l = field(co, "label")) chip.label = std::string(l->as_string());
            if (auto* b = field(co, "base")) chip.base = toInt(*b, "base");
            // Non-string entries become empty line names, which keeps line offsets aligned with
            // array positions.
            if (auto* lines = field(co, "lines"))
                for (auto& l : toArray(*lines, "lines")) chip.lines.push_back(l.is_string() ? std::string(l.as_string()) : "");
            // The default name uses the chip's index in the list, so the chip at index 2 becomes
            // gpiochip2 when unnamed.
            if (chip.name.empty()) chip.name = "gpiochip" + std::to_string(board.chips.size());
            board.chips.push_back(chip);
        }

    if (auto* iface = field(top, "gpio_interface")) {
        if (!iface->is_string()) fail("gpio_interface must be a string");
        board.gpioInterface = std::string(iface->as_string());
        if (board.gpioInterface != "chardev" && board.gpioInterface != "sysfs")
            fail("gpio_interface is \"chardev\" or \"sysfs\"");
    }

    if (auto* cards = field(top, "usb_relay_cards"))
        for (auto& c : toArray(*cards, "usb_relay_cards")) board.cards.push_back(parseCard(c));
    // Cards without a device number get consecutive numbers from 2, in list order; device values
    // 0, 7, 0 become 2, 7, 3.
    int next = 2;
    for (auto& card : board.cards)
        if (card.deviceNumber == 0) card.deviceNumber = next++;
    return board;
}

}  // namespace emuboard

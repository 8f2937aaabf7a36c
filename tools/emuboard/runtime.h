// The live emulated board: device models, the trace, the state file. One
// lock guards all of it; umockdev's worker thread, the sysfs threads and the
// control thread all take it.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"

typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace emuboard {

struct Ads1115 {
    Ads1115Spec spec;
    uint8_t pointer = 0;
    uint16_t config = 0x8583;  // power-on value
    uint16_t conversion = 0;
    uint16_t loThresh = 0x8000;
    uint16_t hiThresh = 0x7fff;
};

struct I2cBus {
    I2cBusSpec spec;
    std::map<int, Ads1115> converters;  // by address
};

struct GpioLine {
    std::string name;
    int level = -1;        // -1: never driven
    bool output = false;
    bool requested = false;
    std::string consumer;
    bool exported = false;  // sysfs
    bool failsWrites = false;  // fault "eio": every drive of the line fails with EIO
};

struct GpioChip {
    GpioChipSpec spec;
    int index = 0;  // minor number of /dev/gpiochipN
    std::vector<GpioLine> lines;
};

// A URB the card holds (hang) or has finished and not yet handed back.
struct PendingUrb {
    UMockdevIoctlData* urb = nullptr;  // owned reference
    UMockdevIoctlClient* client = nullptr;
    int status = 0;
    int actualLength = 0;
    int packet = 0;      // OUT packet number, 0 for other URBs
    bool done = false;
};

struct RelayCard {
    RelayCardSpec spec;
    int index = 0;
    uint8_t pins = 0;      // D7..D0 levels
    uint8_t shift = 0;     // card shift register
    uint8_t latched = 0;   // relay outputs
    int packets = 0;       // OUT packets submitted so far
    bool driverBound = false;
    bool claimed = false;
    UMockdevIoctlClient* claimant = nullptr;  // referenced while claimed
    bool gone = false;
    std::deque<PendingUrb> urbs;
};

struct RuntimeBoard {
    std::vector<I2cBus> buses;
    std::vector<GpioChip> chips;
    std::vector<RelayCard> cards;
    std::string statePath;
};

extern std::mutex boardMutex;
extern RuntimeBoard board;

// Seconds since emuboard started (monotonic).
double elapsedSeconds();

// Opens the trace file (JSON Lines). Every event gets "t_us" and "event".
void openTrace(const std::string& path);
void traceEvent(const char* kind, boost::json::object fields);
void closeTrace();

// Rewrites the state file (if any) from the board; call with boardMutex held.
void writeState();

std::string hexBytes(const uint8_t* data, size_t size);
std::string binary8(uint8_t value);  // "%08b"

}  // namespace emuboard

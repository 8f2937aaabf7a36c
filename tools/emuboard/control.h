// The control channel: a FIFO of text commands, one per line.
//   set BUS ADDRESS INPUT VOLTS            fixed voltage on an input
//   drift BUS ADDRESS INPUT VOLTS AMPLITUDE PERIOD_S
//   raw BUS ADDRESS INPUT CODE             fixed conversion code
//   fault BUS none|eio                     bus I/O fault on or off
//   state                                  rewrite the state file now
#pragma once

#include <string>

namespace emuboard {

// Applies one command line; returns "ok" or the reason it was refused.
std::string applyControl(const std::string& line);

void startControl(const std::string& fifoPath);
void stopControl();

}  // namespace emuboard

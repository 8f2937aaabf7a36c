// Timestamps along the path of a request, from the last bytes of the
// request read off the socket to the first send of the answer, in builds
// with RELAISD_LATENCY_PROBES (scripts/bench) when the environment variable
// RELAISD_LATENCY_PROBES names a file: one line per answer, the nanoseconds
// of each step. Meant for one request at a time (the latency benchmark's
// single client); with several in flight the steps of different requests
// mix. In every other build a probe is an empty inline function.
#pragma once

namespace relaisd {

enum class Probe {
    received,       // a recv returned bytes (the last one before `queued` counts)
    queued,         // the request is parsed and handed on (network thread)
    workerStarted,  // a worker took it (absent when answered at once)
    readsStarted,   // status document: before the first voltage read
    readsDone,      // status document: after the fifth
    handlerDone,    // the handler returned its answer
    backOnLoop,     // the network thread has the answer
    sending,        // the first send of the answer
    count
};

#ifdef RELAISD_LATENCY_PROBES
void latencyProbe(Probe point);
#else
inline void latencyProbe(Probe) {}
#endif

}  // namespace relaisd

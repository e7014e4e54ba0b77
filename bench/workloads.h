#ifndef HALVOREN_BENCH_WORKLOADS_H_
#define HALVOREN_BENCH_WORKLOADS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link.h"

// The client's half of each piece of work. Every function returns false when a transfer fails
// or the bytes that came back are not the ones expected.
namespace halvoren::bench {

// Waits until the browser answers through the link, so that a relay is known to be running.
bool WaitReady(Link& link);

// Sends `bytes` payload bytes to the browser and waits for its verdict on them.
bool SendPayload(Link& link, uint64_t bytes);

// Has the browser send `bytes` payload bytes and checks them.
bool ReceivePayload(Link& link, uint64_t bytes);

// Sends `bytes` payload bytes to an echoing browser while reading them back, with at most
// `window` bytes sent and not yet returned: a relay that blocks in writes needs its client to
// read while it writes, and to hold back no more than the buffers on the way can take.
bool EchoPayload(Link& link, uint64_t bytes, size_t window);

// Runs `count` request/answer round trips, one in flight, appending each one's time.
bool RoundTrips(Link& link, int count, uint64_t& next_id, std::vector<int64_t>& nanos);

}  // namespace halvoren::bench

#endif  // HALVOREN_BENCH_WORKLOADS_H_

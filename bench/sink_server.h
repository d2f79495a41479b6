// The least a program can do to receive an HTTP body and keep it: the plain loopback
// reference of the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

// Listens on 127.0.0.1:`port` and answers every request on a thread of its own, then closes
// the connection. A request body is read with 256 KiB reads and, when `storeDir` is not
// empty, written to a file there that is deleted once complete; every request is answered
// 200 "ok". Returns 1 when the port cannot be bound; otherwise never returns.
int runSink(std::uint16_t port, const std::string& storeDir);

}  // namespace bench

// The plain loopback reference: the least a program can do to receive an HTTP body and keep
// it. Usage: bench_sink PORT [DIR]
//
// Listens on 127.0.0.1:PORT until killed; request bodies are stored in DIR when given (see
// sink_server.h).
#include <cstdio>
#include <cstdlib>

#include "sink_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_sink PORT [DIR]\n");
    return 2;
  }
  return bench::runSink(std::uint16_t(std::atoi(argv[1])), argc > 2 ? argv[2] : "");
}

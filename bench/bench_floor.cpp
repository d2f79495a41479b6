// The floor of the kiosk program's idle memory on Linux: a process that loads the same
// shared libraries (libcurl, OpenSSL's libcrypto, libcups, libstdc++), initialises them as
// the kiosk does at start (a random key, one HTTP request of the first sync) and then serves
// like bench_sink. Usage: bench_floor PORT URL
#include <cups/cups.h>
#include <curl/curl.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "sink_server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_floor PORT URL\n");
    return 2;
  }
  unsigned char key[24];
  if (RAND_bytes(key, sizeof key) != 1) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (CURL* curl = curl_easy_init()) {
    curl_easy_setopt(curl, CURLOPT_URL, argv[2]);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 2000L);
    curl_easy_perform(curl);  // the answer does not matter, only what the attempt loads
    curl_easy_cleanup(curl);
  }
  (void)cupsLastError();  // keeps libcups linked, as the kiosk's printer code does
  return bench::runSink(std::uint16_t(std::atoi(argv[1])), "");
}

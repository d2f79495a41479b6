#include "sink_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {
namespace {

constexpr std::size_t kBuffer = 256 * 1024;
// Sent without its terminating NUL (sizeof minus 1); the declared length 3 matches the body
// "ok\n".
constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nok\n";

// Atomic because concurrent serve threads each take a distinct number for their file name.
std::atomic<unsigned> fileNumber{0};

// Returns the declared body length of the header `head`, or 0.
unsigned long long declaredLength(const std::string& head) {
  // Starts at the first CRLF, so the request line is never matched; +17 skips the CRLF and the
  // 15-letter name, and strtoull skips any spaces after the colon.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos;
       at = head.find("\r\n", at + 2)) {
    if (strncasecmp(head.c_str() + at + 2, "content-length:", 15) == 0) {
      return std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
  }
  return 0;
}

void serve(int fd, const std::string& storeDir) {
  std::vector<char> buf(kBuffer);
  std::string head;
  std::size_t headEnd;
  while ((headEnd = head.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf.data(), std::size_t(n));
  }
  unsigned long long want = declaredLength(head);
  std::string already = head.substr(headEnd + 4);
  std::FILE* out = nullptr;
  std::string path;
  if (want > 0 && !storeDir.empty()) {
    path = storeDir + "/sink-" + std::to_string(fileNumber++);
    out = std::fopen(path.c_str(), "wb");
  }
  if (out) std::fwrite(already.data(), 1, already.size(), out);
  unsigned long long got = already.size();
  while (got < want) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    if (out) std::fwrite(buf.data(), 1, std::size_t(n), out);
    got += std::size_t(n);
  }
  if (out) {
    std::fclose(out);
    // The file is removed right after closing, so nothing written by a request stays on disk.
    std::remove(path.c_str());
  }
  ::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

int runSink(std::uint16_t port, const std::string& storeDir) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::perror("sink: listen");
    return 1;
  }
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) std::thread(serve, fd, storeDir).detach();
  }
}

}  // namespace bench

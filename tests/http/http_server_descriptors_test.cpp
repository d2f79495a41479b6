// The HTTP server's descriptors: when the process runs out of them (Linux: the limit is lowered
// for this test process while it runs), and when the process starts a child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <thread>

#include "http_server.h"
#include "platform.h"

namespace tamsel::http {
namespace {

using namespace std::chrono_literals;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a GET on `fd` and returns what comes back until the server closes (at most 30 s).
std::string exchange(int fd) {
  std::string request = "GET /after HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return "";
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
  return got;
}

// Holds every free descriptor of the process below a lowered limit until released.
class DescriptorHog {
 public:
  explicit DescriptorHog(rlim_t limit) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
  }
  ~DescriptorHog() {
    release();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Frees one held descriptor for the caller's next open.
  void freeOne() {
    ::close(held_.back());
    held_.pop_back();
  }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
  }
  std::size_t held() const { return held_.size(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(ServerDescriptorsTest, AcceptPausesWithoutSpinningLogsOnceAndResumesByItself) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions options;
  options.acceptPause = 100ms;
  options.log = [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(line);
  };
  BindResult bound = bindListener("127.0.0.1", 0);
  ASSERT_EQ(bound.error, "");
  Server server(
      std::move(bound.listener), [](Request& req) { return plainText(200, req.path); }, options);
  auto logged = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return lines.size();
  };

  int client = -1;
  {
    DescriptorHog hog(256);
    ASSERT_GT(hog.held(), 0u);
    hog.freeOne();
    client = connectTo(server.port());  // takes the last descriptor: the server has none
    ASSERT_GE(client, 0);
    for (int i = 0; i < 3000 && logged() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(logged(), 1u) << "the refused accept was not logged";
    // A second of refused accepts: a spinning accept loop would burn the whole second.
    double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(processCpuSeconds() - cpuBefore, 0.5);
    EXPECT_EQ(logged(), 1u) << "one run of refused accepts is logged once";
    EXPECT_EQ(server.openConnections(), 0u);
  }
  // Descriptors are free again: the waiting connection is served without any help.
  std::string answer = exchange(client);
  ::close(client);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("/after\n"), std::string::npos) << answer;
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
}

// A child started while the server listens and holds a connection (the kiosk starts its browser
// so) must hold neither: once the server is gone, a new one takes the port and the client sees
// its connection end.
TEST(ServerDescriptorsTest, AChildProcessKeepsNeitherThePortNorAConnection) {
  BindResult bound = bindListener("127.0.0.1", 0);
  ASSERT_EQ(bound.error, "");
  std::uint16_t port = bound.listener.port();
  auto server = std::make_unique<Server>(
      std::move(bound.listener), [](Request& req) { return plainText(200, req.path); },
      ServerOptions{});
  int client = connectTo(port);
  ASSERT_GE(client, 0);
  for (int i = 0; i < 3000 && server->openConnections() == 0; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server->openConnections(), 1u);

  platform::StartResult child = platform::startProcess({"/bin/sleep", {"600"}});
  ASSERT_EQ(child.error, "");
  server.reset();
  BindResult again = bindListener("127.0.0.1", port);
  EXPECT_EQ(again.error, "");
  timeval limit{30, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  EXPECT_EQ(::recv(client, &byte, 1, 0), 0) << "the connection ends with the server";
  ::close(client);
  platform::killProcess(*child.child);
  platform::waitProcess(*child.child);
}

}  // namespace
}  // namespace tamsel::http

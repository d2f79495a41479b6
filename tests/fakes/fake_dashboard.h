// A vendor dashboard for tests: answers the kiosk's sync and voucher requests on a loopback
// port, keeps voucher balances, records every request, and misbehaves on demand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_server.h"

namespace tamsel::test {

inline constexpr char kSyncPath[] = "/api/kiosk/sync";
inline constexpr char kVoucherPath[] = "/api/kiosk/voucher";

// One request as the fake received it.
struct DashboardRequest {
  std::string method;
  std::string path;
  http::Headers headers;
  std::string body;
  nlohmann::ordered_json json;  // the body as JSON, keys in the order sent; null when not JSON

  // Returns the first value of header `name` (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// One scripted answer.
struct DashboardAnswer {
  int status = 200;
  std::string body = "{\"ok\":true}\n";
  std::string contentType = "application/json";
  bool held = false;  // held until the fake ends: the client's time limit passes first
  // Voucher requests only: the request is first handled by the balance rules (a redemption
  // takes its amount), then this answer goes out instead of theirs.
  bool afterRules = false;
  bool keepRulesAnswer = false;        // with afterRules: the rules' own answer goes out
  std::chrono::milliseconds delay{0};  // waited before answering; cut short when the fake ends

  // Returns `status` with `body` as compact JSON.
  static DashboardAnswer json(int status, const nlohmann::ordered_json& body);
  // Returns `status` with an HTML error page, as a proxy in front of the dashboard sends.
  static DashboardAnswer html(int status);
  // Returns HTTP 200 carrying `config` and, when given, `version` as "configVersion".
  static DashboardAnswer withConfig(nlohmann::ordered_json config,
                                    std::optional<nlohmann::ordered_json> version);
  // Returns an answer that never comes while the client waits.
  static DashboardAnswer heldBack();
  // Returns the balance rules' own answer to a voucher request, sent `delay` late: the
  // dashboard has acted by then, whether or not the kiosk still waits.
  static DashboardAnswer late(std::chrono::milliseconds delay);
  // Returns `answer` sent after the balance rules handled the voucher request.
  static DashboardAnswer afterHandling(DashboardAnswer answer);
};

class FakeDashboard {
 public:
  // Starts serving on 127.0.0.1 at a port the system chooses. Sync exchanges get
  // HTTP 200 {"ok": true} unless answers are queued.
  FakeDashboard();
  // Releases held answers, then stops serving.
  ~FakeDashboard();
  FakeDashboard(const FakeDashboard&) = delete;
  FakeDashboard& operator=(const FakeDashboard&) = delete;

  // Returns "http://127.0.0.1:" + port, without a trailing "/".
  std::string baseURL() const;

  // Queues the answer of the next sync exchange; answers are used in order.
  void queueSyncAnswer(DashboardAnswer answer);
  // Runs `hook` inside the next sync exchange, after its request was recorded and before its
  // answer goes out: the test acts while the kiosk waits for the answer.
  void duringNextSync(std::function<void()> hook);

  // Sets the balance of voucher `code`; unknown codes are refused.
  void setVoucherBalance(const std::string& code, std::int64_t cents);
  // Returns the balance of voucher `code`, or nullopt when it is unknown.
  std::optional<std::int64_t> voucherBalance(const std::string& code) const;
  // Queues the answer of the next voucher request, instead of the balance rules (or after
  // them, see DashboardAnswer::afterRules). A refund of a reference never redeemed changes
  // nothing and is acknowledged; a repeated one gives back once.
  void queueVoucherAnswer(DashboardAnswer answer);
  // Refuses requests (HTTP 401 with "error") whose "storeCode" or "secret" differ from these.
  void requireIdentity(std::string storeCode, std::string secret);

  // Stops accepting and breaks open connections: the port no longer answers.
  void stopListening();

  // Returns every request received so far, in arrival order.
  std::vector<DashboardRequest> requests() const;
  // Returns the requests to `path`, in arrival order.
  std::vector<DashboardRequest> requests(std::string_view path) const;
  // Waits until the fake has made its answer to `n` requests to `path` (the kiosk may still be
  // reading the last one) or `limit` passed; returns whether it has.
  bool waitForAnswered(std::string_view path, std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  struct Redemption {
    std::string code;
    std::int64_t cents = 0;
    bool refunded = false;
  };

  http::Response handle(http::Request& req);
  http::Response answerSync();
  http::Response answerVoucher(const DashboardRequest& req);
  http::Response redeem(const nlohmann::ordered_json& body);
  http::Response refund(const nlohmann::ordered_json& body);
  std::optional<DashboardAnswer> takeScripted(std::deque<DashboardAnswer>* queue);
  http::Response send(const DashboardAnswer& answer);
  http::Response applyVoucherRules(const DashboardRequest& req);
  void waitBeforeAnswer(std::chrono::milliseconds delay);
  void countAnswered(const std::string& path);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<DashboardRequest> requests_;
  std::map<std::string, std::size_t> answered_;
  std::deque<DashboardAnswer> syncAnswers_;
  std::deque<DashboardAnswer> voucherAnswers_;
  std::function<void()> syncHook_;
  std::map<std::string, std::int64_t> balances_;
  std::map<std::string, Redemption> redemptions_;  // by reference
  std::optional<std::pair<std::string, std::string>> identity_;
  bool closing_ = false;
  std::uint16_t port_ = 0;
  std::unique_ptr<http::Server> server_;
};

// A peer that answers every request with exactly the given bytes and then closes, for what
// our own server never writes: a reason phrase of the peer's choice, or no answer at all.
class RawDashboard {
 public:
  // Starts listening on 127.0.0.1; `bytes` "" hangs up without answering.
  explicit RawDashboard(std::string bytes);
  // Stops listening and waits for the serving thread.
  ~RawDashboard();
  RawDashboard(const RawDashboard&) = delete;
  RawDashboard& operator=(const RawDashboard&) = delete;

  // Returns "http://127.0.0.1:" + port.
  std::string baseURL() const;
  // Returns how many requests were read so far.
  std::size_t requestCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tamsel::test

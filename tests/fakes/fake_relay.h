// A relay service for tests: answers the kiosk's relay requests on a loopback port from what
// the test scripts, records every request it receives, and misbehaves on demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http_server.h"

namespace tamsel::test {

class HoldGate;

// One request as the fake received it.
struct RelayRequest {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // percent-decoded
  std::string rawQuery;  // the text after "?", still encoded
  http::Headers headers;
  std::string body;

  // Returns the first value of header `name` (case-insensitive), or "".
  std::string header(std::string_view name) const;
  // Returns the decoded query parameter `name`, or "".
  std::string query(std::string_view name) const;
};

// How the body of a download reaches the client.
enum class BodyShape {
  whole,     // all of it, with its true length
  cutShort,  // the whole length is declared, half is sent, then the connection closes
  held,      // the header goes out; the body waits for releaseHeldBodies() (all of it then),
             // or for the fake's end (none of it then)
};

// One file stored on the fake relay.
struct FakeFile {
  std::string pathname;
  std::string name;
  std::string content;                     // the bytes downloaded
  std::uint64_t zeroBytes = 0;             // when not 0: the body is this many zero bytes instead
  std::optional<std::int64_t> listedSize;  // the size shown in the list; else the true size
  std::string contentType = "application/octet-stream";
  int downloadStatus = 200;
  BodyShape shape = BodyShape::whole;
  int unansweredDownloads = 0;  // this many download requests are held past the client's limit
};

// What an opening answers: the session's code, bearer secret and phone link.
struct FakeSession {
  std::string code;
  std::string secret;
  std::string url;
};

class FakeRelay {
 public:
  // Starts serving on 127.0.0.1 at a port the system chooses.
  FakeRelay();
  // Ends held requests and bodies, then stops serving.
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  // Returns "http://127.0.0.1:" + port, without a trailing "/".
  std::string baseURL() const;

  // Queues the session that the next opening gets. Without one queued, an opening gets a
  // session named after its number ("sessao-1", secret "segredo-1", url ".../s/1").
  void addSession(FakeSession session);
  // Answers every opening with `status` and `body` instead of a session.
  void setOpenAnswer(int status, std::string body);
  // Stores a file; every open session lists it.
  void addFile(FakeFile file);
  // Answers every list request with `status` and `body` instead of the file list.
  void setListAnswer(int status, std::string body);
  // Keeps listing files after they were deleted, as a faulty relay would.
  void keepDeletedListed(bool keep);
  // Holds every request for `hold` before answering it (past the client's time limit).
  void holdEveryAnswer(std::chrono::milliseconds hold);
  // Sets how long a download counted in `unansweredDownloads` is held (default 2 s).
  void setUnansweredHold(std::chrono::milliseconds hold);
  // Lets every held body go out in full.
  void releaseHeldBodies();
  // Stops accepting connections and breaks the open ones: the port no longer answers.
  void stopListening();

  // Returns every request received so far, in arrival order.
  std::vector<RelayRequest> requests() const;
  // Returns how many requests had `method` and `path`, and, when given, query "p" == `p`.
  std::size_t count(std::string_view method, std::string_view path,
                    std::optional<std::string> p = std::nullopt) const;

 private:
  struct OpenedSession {
    FakeSession session;
    bool ended = false;
  };

  http::Response handle(http::Request& req);
  http::Response openSession();
  http::Response handleSession(const RelayRequest& req);
  http::Response listFiles();
  http::Response downloadFile(const RelayRequest& req);
  http::Response deleteFile(const RelayRequest& req);
  http::Response fileBody(const FakeFile& file);

  mutable std::mutex mu_;
  std::vector<RelayRequest> requests_;
  std::deque<FakeSession> queued_;
  std::vector<OpenedSession> opened_;
  std::vector<FakeFile> files_;
  std::set<std::string> deleted_;
  std::optional<std::pair<int, std::string>> openAnswer_;
  std::optional<std::pair<int, std::string>> listAnswer_;
  bool keepDeleted_ = false;
  std::chrono::milliseconds holdAll_{0};
  std::chrono::milliseconds unansweredHold_{2000};
  std::shared_ptr<HoldGate> gate_;
  std::uint16_t port_ = 0;
  std::unique_ptr<http::Server> server_;
};

}  // namespace tamsel::test

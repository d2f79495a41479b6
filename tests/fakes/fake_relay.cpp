/*
 * A loopback relay for tests that opens sessions and, within each session, lists, serves and
 * deletes files, recording every request it receives. Each request goes through handle, which
 * records it and its body, waits out any global hold, then routes to openSession or to
 * handleSession. handleSession checks the session code and its bearer secret before dispatching to
 * the files endpoints. Scripted answers, files, sessions and the request log are shared under mu_,
 * while the HoldGate is shared with held bodies. stopListening must close the gate before closing
 * the server, because the server waits for handlers still blocked on it.
 */
#include "fakes/fake_relay.h"

#include <stdio.h>  // fopencookie

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include <nlohmann/json.hpp>

namespace tamsel::test {

// What held requests and held bodies wait for: the test's release, or the fake's end.
class HoldGate {
 public:
  // Waits `hold`, or less when the fake ends.
  void waitFor(std::chrono::milliseconds hold) {
    // Only closing cuts this wait short; a release does not, so a hold always runs its full length
    // while the fake is alive.
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, hold, [this] { return closing_; });
  }
  // Waits for the release or the end. Returns true when released.
  bool waitForRelease() {
    // When both flags are set, closing wins and this returns false.
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return released_ || closing_; });
    return !closing_;
  }
  void release() { set(&released_); }
  void close() { set(&closing_); }

 private:
  // Setting the flag under the lock means a waiter that has just checked the predicate cannot miss
  // the notification.
  void set(bool* flag) {
    std::lock_guard<std::mutex> lock(mu_);
    *flag = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = false;
  bool closing_ = false;
};

namespace {

constexpr char kSessionPrefix[] = "/api/relay/session/";
// Recorded bodies stop near 1 MiB; the rest of a larger body is left unread.
constexpr std::size_t kRecordedBodyLimit = 1 << 20;

http::Response jsonAnswer(int status, const nlohmann::json& value) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = value.dump() + "\n";
  return res;
}

http::Response rawAnswer(int status, std::string body) {
  http::Response res;
  res.status = status;
  res.setHeader("Content-Type", "application/json");
  res.body = std::move(body);
  return res;
}

// A nonzero zeroBytes means a zero-filled body of that many bytes, and content is ignored.
std::uint64_t trueSize(const FakeFile& file) {
  return file.zeroBytes ? file.zeroBytes : file.content.size();
}

// Returns a temporary file with the first `length` bytes of the body of `file`.
std::shared_ptr<std::FILE> tempBody(const FakeFile& file, std::uint64_t length) {
  // If tmpfile fails, a null pointer is returned; a length of 0 yields an empty file.
  std::shared_ptr<std::FILE> out(std::tmpfile(), [](std::FILE* f) { std::fclose(f); });
  if (!out || length == 0) return out;
  if (file.zeroBytes) {
    // A hole of zeros: tens of megabytes without writing them.
    std::fseek(out.get(), long(length - 1), SEEK_SET);
    std::fputc(0, out.get());
  } else {
    std::fwrite(file.content.data(), 1, std::size_t(length), out.get());
  }
  std::fflush(out.get());
  return out;
}

// A body that the server reads as a file but that only flows once the gate opens. The
// server reads file bodies with plain stdio, so a stream with its own read function is the
// one way to stall it after the header has gone out.
struct HeldBody {
  std::string data;
  std::size_t pos = 0;
  std::shared_ptr<HoldGate> gate;
};

// Every read blocks on the gate. After release, reads pass at once and return 0 when pos reaches
// the end of data.
ssize_t readHeld(void* cookie, char* buf, size_t n) {
  auto* body = static_cast<HeldBody*>(cookie);
  if (!body->gate->waitForRelease()) return 0;  // the fake ends: the body stays short
  size_t take = std::min(n, body->data.size() - body->pos);
  std::memcpy(buf, body->data.data() + body->pos, take);
  body->pos += take;
  return ssize_t(take);
}

// SEEK_SET counts from 0. A target outside [0, size] fails without moving: with size 10 and pos 4,
// SEEK_CUR with +3 moves to 7.
int seekHeld(void* cookie, off64_t* offset, int whence) {
  auto* body = static_cast<HeldBody*>(cookie);
  off64_t base = whence == SEEK_CUR   ? off64_t(body->pos)
                 : whence == SEEK_END ? off64_t(body->data.size())
                                      : 0;
  off64_t to = base + *offset;
  if (to < 0 || to > off64_t(body->data.size())) return -1;
  body->pos = std::size_t(to);
  *offset = to;
  return 0;
}

// The stream owns the HeldBody, so fclose of the FILE frees it here.
int closeHeld(void* cookie) {
  delete static_cast<HeldBody*>(cookie);
  return 0;
}

std::shared_ptr<std::FILE> heldBody(const FakeFile& file, std::shared_ptr<HoldGate> gate) {
  // Unlike tempBody, a zeroBytes file is materialised in memory here.
  auto* body = new HeldBody{file.zeroBytes ? std::string(file.zeroBytes, '\0') : file.content, 0,
                            std::move(gate)};
  // With no write function, the stream is read-only.
  cookie_io_functions_t io{readHeld, nullptr, seekHeld, closeHeld};
  std::FILE* f = fopencookie(body, "r", io);
  // No stream took ownership, so the body must be freed here.
  if (!f) {
    delete body;
    return nullptr;
  }
  return std::shared_ptr<std::FILE>(f, [](std::FILE* stream) { std::fclose(stream); });
}

// The cap is checked before each read, so the stored body can overrun it by up to 8191 bytes, for
// example one byte short of the cap plus a full 8192-byte chunk.
RelayRequest record(http::Request& req) {
  RelayRequest r{req.method, req.target, req.path, req.rawQuery, req.headers, ""};
  char buf[8192];
  while (r.body.size() < kRecordedBodyLimit) {
    std::optional<std::size_t> got = req.readBody(buf, sizeof buf);
    if (!got || *got == 0) break;
    r.body.append(buf, *got);
  }
  return r;
}

}  // namespace

std::string RelayRequest::header(std::string_view name) const {
  return http::findHeader(headers, name).value_or("");
}

std::string RelayRequest::query(std::string_view name) const {
  return http::queryValue(rawQuery, name).value_or("");
}

// Port 0 lets the system choose. The chosen port is kept for baseURL.
FakeRelay::FakeRelay() : gate_(std::make_shared<HoldGate>()) {
  http::BindResult bound = http::bindListener("127.0.0.1", 0);
  port_ = bound.listener.port();
  server_ = std::make_unique<http::Server>(
      std::move(bound.listener), [this](http::Request& req) { return handle(req); },
      http::ServerOptions{});
}

FakeRelay::~FakeRelay() {
  stopListening();
}

std::string FakeRelay::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void FakeRelay::addSession(FakeSession session) {
  std::lock_guard<std::mutex> lock(mu_);
  queued_.push_back(std::move(session));
}

void FakeRelay::setOpenAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  // emplace replaces any earlier scripted answer. Nothing here clears it, so every later open gets
  // it.
  openAnswer_.emplace(status, std::move(body));
}

void FakeRelay::addFile(FakeFile file) {
  std::lock_guard<std::mutex> lock(mu_);
  files_.push_back(std::move(file));
}

void FakeRelay::setListAnswer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  listAnswer_.emplace(status, std::move(body));
}

void FakeRelay::keepDeletedListed(bool keep) {
  std::lock_guard<std::mutex> lock(mu_);
  keepDeleted_ = keep;
}

void FakeRelay::holdEveryAnswer(std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> lock(mu_);
  holdAll_ = hold;
}

void FakeRelay::setUnansweredHold(std::chrono::milliseconds hold) {
  std::lock_guard<std::mutex> lock(mu_);
  unansweredHold_ = hold;
}

void FakeRelay::releaseHeldBodies() {
  gate_->release();
}

void FakeRelay::stopListening() {
  // Held handlers must return first: closing the server waits for its threads.
  gate_->close();
  server_->close();
}

std::vector<RelayRequest> FakeRelay::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeRelay::count(std::string_view method, std::string_view path,
                             std::optional<std::string> p) const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::size_t(std::count_if(requests_.begin(), requests_.end(), [&](const RelayRequest& r) {
    // With no p, any query matches. A request without p compares as "".
    return r.method == method && r.path == path && (!p || r.query("p") == *p);
  }));
}

http::Response FakeRelay::handle(http::Request& req) {
  // The request is logged before the hold, so tests can see it while it is held.
  RelayRequest r = record(req);
  std::chrono::milliseconds hold;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(r);
    hold = holdAll_;
  }
  if (hold.count() > 0) gate_->waitFor(hold);
  // Only POST to the exact path opens a session. Other methods there fall to 404, since the prefix
  // requires a trailing slash.
  if (r.method == "POST" && r.path == "/api/relay/session") return openSession();
  if (r.path.rfind(kSessionPrefix, 0) == 0) return handleSession(r);
  return jsonAnswer(404, {{"error", "não encontrado"}});
}

http::Response FakeRelay::openSession() {
  std::lock_guard<std::mutex> lock(mu_);
  if (openAnswer_) return rawAnswer(openAnswer_->first, openAnswer_->second);
  FakeSession session;
  // Queued sessions come out first, in the order they were added. Otherwise names follow the count
  // opened so far, so after two opens the next is "sessao-3".
  if (!queued_.empty()) {
    session = queued_.front();
    queued_.pop_front();
  } else {
    std::string n = std::to_string(opened_.size() + 1);
    session = {"sessao-" + n, "segredo-" + n, "https://relay.example/s/" + n};
  }
  opened_.push_back({session, false});
  return jsonAnswer(200,
                    {{"code", session.code}, {"secret", session.secret}, {"url", session.url}});
}

http::Response FakeRelay::handleSession(const RelayRequest& req) {
  // For "/api/relay/session/abc/files", rest is "abc/files", code is "abc" and suffix is "/files".
  // Without a slash, the suffix is empty.
  std::string rest = req.path.substr(std::strlen(kSessionPrefix));
  std::string code = rest.substr(0, rest.find('/'));
  std::string suffix = rest.substr(code.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(opened_.begin(), opened_.end(),
                           [&](const OpenedSession& s) { return s.session.code == code; });
    // An ended session answers 404 before the secret is checked, even to a wrong secret.
    if (it == opened_.end() || it->ended) return jsonAnswer(404, {{"error", "sessão encerrada"}});
    if (req.header("Authorization") != "Bearer " + it->session.secret) {
      return jsonAnswer(401, {{"error", "não autorizado"}});
    }
    // DELETE on the session itself ends it under the lock; later requests with its code get 404.
    if (suffix.empty() && req.method == "DELETE") {
      it->ended = true;
      return jsonAnswer(200, {{"ok", true}});
    }
  }
  if (suffix == "/files" && req.method == "GET") return listFiles();
  if (suffix == "/file" && req.method == "GET") return downloadFile(req);
  if (suffix == "/file" && req.method == "DELETE") return deleteFile(req);
  return jsonAnswer(404, {{"error", "não encontrado"}});
}

http::Response FakeRelay::listFiles() {
  std::lock_guard<std::mutex> lock(mu_);
  if (listAnswer_) return rawAnswer(listAnswer_->first, listAnswer_->second);
  nlohmann::json files = nlohmann::json::array();
  for (const FakeFile& file : files_) {
    if (!keepDeleted_ && deleted_.count(file.pathname)) continue;
    // listedSize, when set, overrides the real size in the listing.
    std::int64_t size = file.listedSize.value_or(std::int64_t(trueSize(file)));
    files.push_back({{"pathname", file.pathname}, {"name", file.name}, {"size", size}});
  }
  return jsonAnswer(200, {{"files", files}});
}

http::Response FakeRelay::downloadFile(const RelayRequest& req) {
  std::optional<FakeFile> found;
  std::chrono::milliseconds hold{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (FakeFile& file : files_) {
      // Deleted files are never served, even when keepDeleted_ still lists them.
      if (file.pathname != req.query("p") || deleted_.count(file.pathname)) continue;
      // Each of the first unansweredDownloads downloads of a file takes the unanswered hold,
      // counting down once per download.
      if (file.unansweredDownloads > 0) {
        --file.unansweredDownloads;
        hold = unansweredHold_;
      }
      found = file;
      break;
    }
  }
  if (!found) return jsonAnswer(404, {{"error", "arquivo não encontrado"}});
  if (hold.count() > 0) {
    // Only closing the fake shortens this wait; releaseHeldBodies does not.
    gate_->waitFor(hold);  // the client has given up by now
    return jsonAnswer(503, {{"error", "tarde demais"}});
  }
  if (found->downloadStatus != 200) {
    return jsonAnswer(found->downloadStatus, {{"error", "falha no armazenamento"}});
  }
  return fileBody(*found);
}

http::Response FakeRelay::fileBody(const FakeFile& file) {
  http::Response res;
  res.setHeader("Content-Type", file.contentType);
  // The slice always declares the full size, even where the file behind it is shorter.
  std::uint64_t size = trueSize(file);
  switch (file.shape) {
    case BodyShape::whole:
      if (file.zeroBytes) {
        res.body = http::FileSlice{tempBody(file, size), 0, size};
      } else {
        res.body = file.content;
      }
      break;
    case BodyShape::cutShort:
      // The server stops when the file runs out and closes the connection.
      res.body = http::FileSlice{tempBody(file, size / 2), 0, size};
      break;
    case BodyShape::held:
      // The header goes out at once, and the body flows only after releaseHeldBodies. Closing ends
      // it short.
      res.body = http::FileSlice{heldBody(file, gate_), 0, size};
      break;
  }
  return res;
}

http::Response FakeRelay::deleteFile(const RelayRequest& req) {
  std::lock_guard<std::mutex> lock(mu_);
  // Any p is accepted, including unknown or repeated ones. The set records the pathname once.
  deleted_.insert(req.query("p"));
  return jsonAnswer(200, {{"ok", true}});
}

}  // namespace tamsel::test

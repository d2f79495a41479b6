// The PostgreSQL connection through libpq: parameters sent apart from the statement text,
// results read in binary form.
#include <libpq-fe.h>

#include <cstring>

#include "database.h"

namespace tamsel::server {
namespace {

// Type oids of the columns our statements select.
constexpr Oid kBoolOid = 16;
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;

// Reads a big-endian two's-complement integer of len bytes, which is how libpq returns int2, int4
// and int8 in binary form. For example, the bytes 0xFF 0xFE give 0xFFFE, and the set sign bit
// extends that to -2.
std::int64_t readBigEndian(const char* p, int len) {
  std::uint64_t v = 0;
  for (int i = 0; i < len; ++i) v = (v << 8) | std::uint8_t(p[i]);
  // Sign-extend the shorter integer types.
  if (len < 8 && len > 0 && (std::uint8_t(p[0]) & 0x80)) v |= ~std::uint64_t(0) << (8 * len);
  return std::int64_t(v);
}

SqlValue readCell(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  const char* p = PQgetvalue(res, row, col);
  int len = PQgetlength(res, row, col);
  switch (PQftype(res, col)) {
    case kInt8Oid:
    case kInt4Oid:
    case kInt2Oid:
      return readBigEndian(p, len);
    case kBoolOid:
      // A binary bool is one byte, and any non-zero byte reads as 1.
      return std::int64_t(len > 0 && p[0] != 0);
    case kByteaOid:
      return Bytes{std::string(p, std::size_t(len))};
    default:
      return std::string(p, std::size_t(len));  // text types: their bytes as they are
  }
}

// Drops the trailing newlines and spaces of libpq's messages, and turns a null message into "".
std::string trimmedMessage(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

class PostgresConnection : public SqlConnection {
 public:
  explicit PostgresConnection(PGconn* conn) : conn_(conn) {}
  ~PostgresConnection() override { PQfinish(conn_); }

  SqlResult run(std::string_view sql, const std::vector<SqlValue>& params) override {
    SqlResult out;
    // texts owns the bytes of integer and text parameters for the whole call, so values can point
    // into it. A NULL parameter keeps its null pointer, which libpq sends as SQL NULL.
    std::vector<std::string> texts(params.size());
    std::vector<const char*> values(params.size(), nullptr);
    std::vector<int> lengths(params.size(), 0);
    std::vector<int> formats(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const SqlValue& v = params[i];
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        // Integers go in text format (format 0) as decimal digits. Only Bytes go in binary, with
        // an explicit length.
        texts[i] = std::to_string(*n);
        values[i] = texts[i].c_str();
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        // Text goes as a C string, which a NUL would cut, and the server refuses invalid
        // UTF-8: both are replaced.
        texts[i] = storableText(*s);
        values[i] = texts[i].c_str();
      } else if (const auto* b = std::get_if<Bytes>(&v)) {
        values[i] = b->data.data();
        lengths[i] = int(b->data.size());
        formats[i] = 1;
      }
    }
    std::string text(sql);
    // The null type array leaves parameter types for the server to infer. The final 1 asks for
    // every result column in binary form, which readCell decodes.
    PGresult* res = PQexecParams(conn_, text.c_str(), int(params.size()), nullptr, values.data(),
                                 lengths.data(), formats.data(), 1);
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
      int rows = PQntuples(res);
      int cols = PQnfields(res);
      out.rows.reserve(std::size_t(rows));
      for (int r = 0; r < rows; ++r) {
        std::vector<SqlValue> cells;
        cells.reserve(std::size_t(cols));
        for (int c = 0; c < cols; ++c) cells.push_back(readCell(res, r, c));
        out.rows.emplace_back(std::move(cells));
      }
      const char* tuples = PQcmdTuples(res);
      // PQcmdTuples gives the count as text, and the empty string it returns for commands without
      // a count becomes 0.
      out.changed = (tuples && *tuples) ? std::atoll(tuples) : 0;
    } else {
      // A null result has no message of its own, so the connection's message is used instead.
      out.error = trimmedMessage(res ? PQresultErrorMessage(res) : PQerrorMessage(conn_));
      if (out.error.empty()) out.error = "statement failed";
    }
    PQclear(res);
    return out;
  }

  SqlResult begin() override { return run("BEGIN", {}); }
  // Once the link to the server is down, giveBack drops this connection from the pool.
  bool usable() const override { return PQstatus(conn_) == CONNECTION_OK; }
  Dialect dialect() const override { return Dialect::postgres; }

 private:
  PGconn* conn_;
};

void ignoreNotice(void*, const char*) {}

}  // namespace

std::unique_ptr<SqlConnection> openPostgres(const std::string& conninfo, std::string* error) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (!conn || PQstatus(conn) != CONNECTION_OK) {
    *error = "postgresql: " + trimmedMessage(conn ? PQerrorMessage(conn) : "out of memory");
    // Frees the handle of the failed attempt before returning.
    PQfinish(conn);
    return nullptr;
  }
  // "relation already exists, skipping" and the like are not for the service's log.
  PQsetNoticeProcessor(conn, ignoreNotice, nullptr);
  return std::make_unique<PostgresConnection>(conn);
}

}  // namespace tamsel::server

#include "db/pg/conn.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <variant>
#include <string_view>
#include <vector>

#include <poll.h>

#include "db/database.h"

namespace pelorn::db::pg {

const Error kConflict{"transaction conflicted with another"};

namespace {

// libpq's messages end in a line feed and may continue on tab-indented lines ("Is the server
// running on that host ...?"): one line reads better in a log entry.
std::string oneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Notices ("relation already exists, skipping") are not errors; libpq would print them on
// standard error, outside the service's log.
void ignoreNotice(void*, const char*) {}

std::string argText(const queries::Arg& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return std::string(v);
        } else {
          // The shortest text that reads back as the same value, as the server parses it.
          char buf[32];
          const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          (void)ec;
          return std::string(buf, end);
        }
      },
      a);
}

}  // namespace

Result<int64_t> Rows::Int64(int row, int col) const {
  if (IsNull(row, col)) return Error("column " + std::string(ColumnName(col)) + " is NULL");
  const std::string_view t = Text(row, col);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    return Error("column " + std::string(ColumnName(col)) + " is not an integer");
  }
  return v;
}

int64_t Rows::Affected() const {
  const std::string_view t = PQcmdTuples(res_.get());
  int64_t v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

Result<std::unique_ptr<Conn>> Conn::Open(const DatabaseUrl& url, std::chrono::seconds timeout) {
  // The URL's own settings come after the defaults, so that they win (expand_dbname).
  const std::string seconds = std::to_string(std::max<std::int64_t>(2, timeout.count()));
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {seconds.c_str(), "pelorn", url.Raw().c_str(), nullptr};
  PgConnHandle conn(PQconnectdbParams(keys, values, 1));
  if (!conn) {
    return Error("cannot connect to " + url.Redacted() + ": out of memory");
  }
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return Error::WithCause("cannot connect to " + url.Redacted() + ": " +
                                url.Scrub(oneLine(PQerrorMessage(conn.get()))),
                            kUnreachable);
  }
  PQsetNoticeProcessor(conn.get(), ignoreNotice, nullptr);
  return std::unique_ptr<Conn>(new Conn(std::move(conn), url));
}

Result<Rows> Conn::check(PgResultHandle res) {
  if (!res) {
    const std::string text = url_.Scrub(oneLine(PQerrorMessage(conn_.get())));
    if (PQstatus(conn_.get()) == CONNECTION_BAD) return Error::WithCause(text, kUnreachable);
    return Error(text);
  }
  switch (PQresultStatus(res.get())) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY:
      return Rows(std::move(res));
    default:
      break;
  }
  const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
  std::string text = primary != nullptr ? primary : oneLine(PQresultErrorMessage(res.get()));
  if (state != nullptr) text += " (SQLSTATE " + std::string(state) + ")";
  if (PQstatus(conn_.get()) == CONNECTION_BAD) {
    return Error::WithCause(
        url_.Scrub("connection to " + url_.Redacted() + " lost: " + std::move(text)),
        kUnreachable);
  }
  if (state != nullptr && (std::string_view(state) == "40001" || std::string_view(state) == "40P01")) {
    return Error::WithCause(url_.Scrub(std::move(text)), kConflict);
  }
  return Error(url_.Scrub(std::move(text)));
}

Result<Rows> Conn::Exec(std::string_view sql, std::span<const queries::Arg> args) {
  std::vector<std::string> texts;
  std::vector<const char*> params;
  texts.reserve(args.size());
  for (const queries::Arg& a : args) texts.push_back(argText(a));
  for (std::size_t i = 0; i < args.size(); ++i) {
    params.push_back(std::holds_alternative<std::nullptr_t>(args[i]) ? nullptr : texts[i].c_str());
  }
  const std::string text(sql);
  PgResultHandle res(PQexecParams(conn_.get(), text.c_str(), static_cast<int>(params.size()),
                                  nullptr, params.data(), nullptr, nullptr, 0));
  return check(std::move(res));
}

Status Conn::ExecScript(std::string_view sql) {
  const std::string text(sql);
  auto rows = check(PgResultHandle(PQexec(conn_.get(), text.c_str())));
  if (!rows) return rows.error();
  return Ok();
}

bool Conn::StillOpen() {
  if (!Healthy()) return false;
  pollfd p{.fd = PQsocket(conn_.get()), .events = POLLIN, .revents = 0};
  if (p.fd < 0) return false;
  // The server sends an idle session of ours nothing but its end (the FATAL message before it
  // closes the socket, which libpq would only take in with the next statement's answer) or a
  // rare parameter report: whatever is waiting, a new connection is the safe choice.
  return ::poll(&p, 1, 0) == 0;
}

bool Conn::InTransaction() const {
  const PGTransactionStatusType s = PQtransactionStatus(conn_.get());
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

}  // namespace pelorn::db::pg

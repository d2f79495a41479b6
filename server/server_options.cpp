/*
 * Turns command-line arguments and TAMSEL_SERVER_* environment variables into a CommandLine that
 * holds ServerOptions, a command and the command's arguments. One table of Setting entries pairs
 * each flag with its variable and with a parser that writes into the options and returns "" or an
 * error text. parseCommandLine first applies every variable that is set, then the flags in order.
 * So a flag overrides its variable for single values, while list settings (trusted proxies,
 * metrics sources) gather entries from both. Values that depend on others, such as the data
 * folder, database URL and public URL, are filled only after everything has parsed cleanly.
 */
#include "server_options.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace tamsel::server {
namespace {

// One configurable value: its flag name, its environment variable and the parser both sources
// share, so a value means the same whichever way it arrives.
struct Setting {
  const char* flag;
  const char* env;
  std::function<std::string(CommandLine&, const std::string&)> apply;  // returns an error
};

// Splits at the last colon, so a host that contains colons keeps them ("::1:8080" gives host
// "::1"). A leading colon (":8080") is refused because the host would be empty. Port 0 is
// accepted, and fillDefaults then leaves the public URL to the running service.
std::string parseListen(ServerOptions& o, const std::string& value) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return "--listen takes HOST:PORT";
  char* end = nullptr;
  long port = std::strtol(value.c_str() + colon + 1, &end, 10);
  // Refuses text after the digits, ports outside 0..65535, and an empty port as in "host:", where
  // end has not moved past the colon.
  if (*end != '\0' || port < 0 || port > 65535 || end == value.c_str() + colon + 1) {
    return "--listen: bad port in " + value;
  }
  o.listenHost = value.substr(0, colon);
  o.listenPort = std::uint16_t(port);
  return "";
}

// Accepts only a whole decimal number of at least 1. The empty test is needed because strtoll on
// "" leaves end on the terminator. On error *dest is left as it was.
std::string parseCount(std::int64_t* dest, const char* flag, const std::string& value) {
  char* end = nullptr;
  long long n = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0' || n < 1) return std::string(flag) + " takes a positive number";
  *dest = n;
  return "";
}

// Adds the comma-separated networks of `value` (ADDRESS or ADDRESS/BITS each).
std::string addTrustedProxies(ServerOptions& o, const std::string& value) {
  std::size_t start = 0;
  // Using `<=` lets the piece after the last comma be parsed; after it, start becomes size()+1 and
  // the loop ends. Pieces are appended, so repeated flags and the variable add up rather than
  // replace. The first bad piece returns an error, but pieces before it stay appended.
  while (start <= value.size()) {
    std::size_t comma = value.find(',', start);
    if (comma == std::string::npos) comma = value.size();
    std::string one = value.substr(start, comma - start);
    std::optional<ProxyNetwork> net = parseProxyNetwork(one);
    if (!net) return "--trusted-proxy takes ADDRESS or ADDRESS/BITS (IPv4 or IPv6), not " + one;
    o.trustProxy.networks.push_back(*net);
    start = comma + 1;
  }
  return "";
}

// Reads a byte count: digits with an optional K, M or G (powers of 1024).
std::string parseBytes(std::int64_t* dest, const char* flag, const std::string& value) {
  std::string digits = value;
  std::int64_t unit = 1;
  if (!digits.empty()) {
    // The suffix is case-insensitive ("500m" reads as "500M"), and its index in "KMG" picks the
    // power of 1024 from units.
    char last = char(std::toupper(static_cast<unsigned char>(digits.back())));
    std::int64_t units[] = {1LL << 10, 1LL << 20, 1LL << 30};
    std::size_t at = std::string("KMG").find(last);
    if (at != std::string::npos) {
      unit = units[at];
      digits.pop_back();
    }
  }
  char* end = nullptr;
  long long n = std::strtoll(digits.c_str(), &end, 10);
  // An empty digits string catches both "" and a bare "G". The check on digits[0] refuses "-0",
  // which strtoll would read as 0. Comparing n with INT64_MAX/unit keeps n*unit from overflowing.
  // Example: "500M" gives 500 * 1048576 = 524288000, and "20G" gives 21474836480.
  if (digits.empty() || *end != '\0' || n < 0 || digits[0] == '-' || n > INT64_MAX / unit) {
    return std::string(flag) + " takes a byte count (e.g. 500M, 20G)";
  }
  *dest = n * unit;
  return "";
}

// Only these three exact spellings count as true; any other text, including "TRUE" or "on", reads
// as false.
bool isTrue(const std::string& value) {
  return value == "1" || value == "true" || value == "yes";
}

// The entry order is the order in which variables are applied. For a flag lookup, the last entry
// with a matching name is the one used.
std::vector<Setting> settings() {
  return {
      {"--listen", "TAMSEL_SERVER_LISTEN",
       [](CommandLine& c, const std::string& v) { return parseListen(c.options, v); }},
      {"--public-url", "TAMSEL_SERVER_PUBLIC_URL",
       [](CommandLine& c, const std::string& v) {
         c.options.publicURL = v;
         return std::string();
       }},
      {"--database", "TAMSEL_SERVER_DATABASE",
       [](CommandLine& c, const std::string& v) {
         c.options.databaseURL = v;
         return std::string();
       }},
      {"--data", "TAMSEL_SERVER_DATA",
       [](CommandLine& c, const std::string& v) {
         c.options.dataDir = v;
         return std::string();
       }},
      {"--trusted-proxy", "TAMSEL_SERVER_TRUSTED_PROXY",
       [](CommandLine& c, const std::string& v) { return addTrustedProxies(c.options, v); }},
      {"--trust-proxy", "TAMSEL_SERVER_TRUST_PROXY",
       [](CommandLine&, const std::string&) {
         // Always fails, whether it arrives from the flag or the variable. A configuration that
         // still uses this name therefore ends parsing with the replacement named in the message,
         // rather than running with no proxy trusted.
         return std::string(
             "--trust-proxy trusted X-Forwarded-For from anyone and is gone: name the reverse "
             "proxies with --trusted-proxy ADDRESS[/BITS] (TAMSEL_SERVER_TRUSTED_PROXY)");
       }},
      {"--insecure-cookies", "TAMSEL_SERVER_INSECURE_COOKIES",
       [](CommandLine& c, const std::string& v) {
         // Inverted: a true value turns secure cookies off, while a variable set to "0" or "false"
         // leaves them on.
         c.options.secureCookies = !isTrue(v);
         return std::string();
       }},
      {"--relay-idle-seconds", "TAMSEL_SERVER_RELAY_IDLE_SECONDS",
       [](CommandLine& c, const std::string& v) {
         return parseCount(&c.options.relayIdleSeconds, "--relay-idle-seconds", v);
       }},
      {"--sweep-seconds", "TAMSEL_SERVER_SWEEP_SECONDS",
       [](CommandLine& c, const std::string& v) {
         return parseCount(&c.options.sweepSeconds, "--sweep-seconds", v);
       }},
      {"--pool", "TAMSEL_SERVER_POOL",
       [](CommandLine& c, const std::string& v) {
         // n stays 0 when parseCount fails, so poolSize becomes 0 alongside the returned error;
         // parsing stops on that error.
         std::int64_t n = 0;
         std::string error = parseCount(&n, "--pool", v);
         c.options.poolSize = std::size_t(n);
         return error;
       }},
      {"--relay-quota-bytes", "TAMSEL_SERVER_RELAY_QUOTA_BYTES",
       [](CommandLine& c, const std::string& v) {
         return parseBytes(&c.options.relayQuotaBytes, "--relay-quota-bytes", v);
       }},
      {"--relay-quota-per-client-bytes", "TAMSEL_SERVER_RELAY_QUOTA_PER_CLIENT_BYTES",
       [](CommandLine& c, const std::string& v) {
         return parseBytes(&c.options.relayQuotaPerClientBytes, "--relay-quota-per-client-bytes",
                           v);
       }},
      {"--free-space-reserve-bytes", "TAMSEL_SERVER_FREE_SPACE_RESERVE_BYTES",
       [](CommandLine& c, const std::string& v) {
         return parseBytes(&c.options.freeSpaceReserveBytes, "--free-space-reserve-bytes", v);
       }},
      {"--metrics-from", "TAMSEL_SERVER_METRICS_FROM",
       [](CommandLine& c, const std::string& v) {
         // Repeatable; the variable takes a comma-separated list.
         std::size_t start = 0;
         // When comma is npos, substr takes the rest of the string, so the last piece needs no
         // special case. Empty pieces, as in "a,,b" or after a trailing comma, are skipped.
         for (;;) {
           std::size_t comma = v.find(',', start);
           std::string range = v.substr(start, comma - start);
           if (!range.empty()) c.options.metricsFrom.push_back(range);
           if (comma == std::string::npos) return std::string();
           start = comma + 1;
         }
       }},
      {"--convert-processes", "TAMSEL_SERVER_CONVERT_PROCESSES",
       [](CommandLine& c, const std::string& v) {
         char* end = nullptr;
         long long n = std::strtoll(v.c_str(), &end, 10);
         // 0 is allowed and turns conversion off. The default of 2 comes from parseCommandLine,
         // not from here.
         if (v.empty() || *end != '\0' || n < 0 || n > 64)
           return std::string("--convert-processes takes a number from 0 to 64");
         c.options.convertProcesses = int(n);
         return std::string();
       }},
      {"--metrics-token", "TAMSEL_SERVER_METRICS_TOKEN",
       [](CommandLine& c, const std::string& v) {
         c.options.metricsToken = v;
         return std::string();
       }},
  };
}

// Prefers XDG_DATA_HOME, then HOME/.local/share, and otherwise falls back to a relative
// "tamsel-server" in the working directory. Example: with only HOME=/home/u set, the result is
// "/home/u/.local/share/tamsel-server".
std::string defaultDataDir(const std::function<std::string(const char*)>& getEnv) {
  std::string base = getEnv("XDG_DATA_HOME");
  if (base.empty() && !getEnv("HOME").empty()) base = getEnv("HOME") + "/.local/share";
  return base.empty() ? "tamsel-server" : base + "/tamsel-server";
}

void fillDefaults(ServerOptions& o, const std::function<std::string(const char*)>& getEnv) {
  if (o.dataDir.empty()) o.dataDir = defaultDataDir(getEnv);
  if (o.databaseURL.empty()) o.databaseURL = "sqlite://" + o.dataDir + "/tamsel-server.sqlite";
  // With port 0 (the system chooses) the service names the port it bound.
  if (o.publicURL.empty() && o.listenPort != 0) {
    o.publicURL = "http://" + o.listenHost + ":" + std::to_string(o.listenPort);
  }
  while (!o.publicURL.empty() && o.publicURL.back() == '/') o.publicURL.pop_back();
}

}  // namespace

// The defaults named here are set separately by ServerOptions, parseCommandLine and fillDefaults,
// so changing one of them means editing this text as well.
std::string usageText() {
  return "usage: tamsel-server [options] [command]\n"
         "\n"
         "options (each also read from its environment variable):\n"
         "  --listen HOST:PORT        TAMSEL_SERVER_LISTEN       default 127.0.0.1:8080\n"
         "  --public-url URL          TAMSEL_SERVER_PUBLIC_URL   how phones and kiosks reach it\n"
         "  --database URL            TAMSEL_SERVER_DATABASE     sqlite:///file or "
         "postgresql://...\n"
         "  --data DIR                TAMSEL_SERVER_DATA         default "
         "~/.local/share/tamsel-server\n"
         "  --trusted-proxy ADDRESS[/BITS]  TAMSEL_SERVER_TRUSTED_PROXY (comma-separated)\n"
         "                            a reverse proxy (or network of them) whose\n"
         "                            X-Forwarded-For names the client; repeatable\n"
         "  --insecure-cookies        TAMSEL_SERVER_INSECURE_COOKIES  dashboard cookies also over\n"
         "                            plain http (local testing only; never in production)\n"
         "  --relay-idle-seconds N    TAMSEL_SERVER_RELAY_IDLE_SECONDS  default 1800\n"
         "  --sweep-seconds N         TAMSEL_SERVER_SWEEP_SECONDS       default 60\n"
         "  --pool N                  TAMSEL_SERVER_POOL         database connections, default 8\n"
         "  --convert-processes N     TAMSEL_SERVER_CONVERT_PROCESSES  LibreOffice processes that\n"
         "                            convert office documents; 0 turns conversion off; default 2\n"
         "  --relay-quota-bytes N     TAMSEL_SERVER_RELAY_QUOTA_BYTES  relay files held in all,\n"
         "                            uploads under way included; default 20G (K, M, G suffixes)\n"
         "  --relay-quota-per-client-bytes N  TAMSEL_SERVER_RELAY_QUOTA_PER_CLIENT_BYTES\n"
         "                            relay files held from one client address; default 1G\n"
         "  --free-space-reserve-bytes N  TAMSEL_SERVER_FREE_SPACE_RESERVE_BYTES  relay uploads\n"
         "                            answer 503 rather than leave less free on the data disk;\n"
         "                            default 2G\n"
         "  --metrics-from ADDR[/BITS] TAMSEL_SERVER_METRICS_FROM  may read /metrics; repeatable\n"
         "                            (the variable: a comma-separated list)\n"
         "  --metrics-token TOKEN     TAMSEL_SERVER_METRICS_TOKEN  may read /metrics as\n"
         "                            Authorization: Bearer TOKEN; without either, /metrics is "
         "404\n"
         "\n"
         "commands:\n"
         "  serve                              serve HTTP until SIGTERM or SIGINT (default)\n"
         "  migrate                            bring the database schema up to date and exit\n"
         "  shop-add NAME                      create a shop; prints its id\n"
         "  pair SHOP STORE-CODE PAIRING-CODE  link a kiosk to a shop\n"
         "  voucher-add SHOP CENTS [CODE]      create a voucher; prints its code\n"
         "  voucher-balance SHOP CODE          print a voucher's balance in cents\n"
         "  setting STORE-CODE NAME JSON       change a kiosk setting (sent at its next sync)\n"
         "  jobs SHOP                          print the shop's print jobs, one JSON per line\n"
         "  release-add SYSTEM VERSION FILE SIGNATURE\n"
         "                                     publish a release of the kiosk program (SYSTEM:\n"
         "                                     Windows or Linux; SIGNATURE: the file of\n"
         "                                     `openssl dgst -sha256 -sign`) at 0% rollout\n"
         "  release-rollout SYSTEM VERSION PERCENT\n"
         "                                     offer the release to PERCENT% of the kiosks\n"
         "                                     (always the same ones); 0 stops it\n"
         "  release-list                       print the releases and the versions kiosks run\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const std::function<std::string(const char*)>& getEnv) {
  CommandLine out;
  // Set before any source is read so that the variable or flag can override it; the struct's own
  // default stays 0.
  out.options.convertProcesses = 2;
  std::vector<Setting> known = settings();
  for (const Setting& s : known) {
    std::string value = getEnv(s.env);
    // An empty variable counts as unset, so it cannot clear a value. Errors from variables are
    // prefixed with the variable's name.
    if (value.empty()) continue;
    if (std::string error = s.apply(out, value); !error.empty()) {
      out.error = std::string(s.env) + ": " + error;
      return out;
    }
  }
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, before later arguments are checked and without running fillDefaults.
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    // Anything not starting with "--", including "-x" and a lone "-", is positional. Positional
    // words and flags may interleave, as in "migrate --pool 4".
    if (arg.rfind("--", 0) != 0) {
      rest.push_back(arg);
      continue;
    }
    // "--pool=4" gives the flag "--pool"; without an '=' the whole argument is the flag.
    std::string flag = arg.substr(0, arg.find('='));
    const Setting* s = nullptr;
    for (const Setting& k : known) {
      if (flag == k.flag) s = &k;
    }
    if (!s) {
      out.error = "unknown option " + flag;
      return out;
    }
    std::string value;
    // "--flag=" passes an empty value on to that flag's parser.
    if (arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
    } else if (flag == "--trust-proxy" || flag == "--insecure-cookies") {
      value = "1";
    } else if (i + 1 < args.size()) {
      // The next argument is taken as the value even if it starts with "--".
      value = args[++i];
    } else {
      out.error = flag + " needs a value";
      return out;
    }
    // Errors from flags carry no prefix, unlike errors from variables.
    if (std::string error = s->apply(out, value); !error.empty()) {
      out.error = error;
      return out;
    }
  }
  // The first positional word is the command and the rest are its args; with no positional words
  // the command stays "serve".
  if (!rest.empty()) {
    out.command = rest[0];
    out.args.assign(rest.begin() + 1, rest.end());
  }
  // Reached only when every source parsed without error, since each error above returns first.
  fillDefaults(out.options, getEnv);
  return out;
}

}  // namespace tamsel::server

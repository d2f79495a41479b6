#include "server_options.h"

#include <cstdlib>
#include <optional>

namespace tamsel::server {
namespace {

struct Setting {
  const char* flag;
  const char* env;
  std::function<std::string(CommandLine&, const std::string&)> apply;  // returns an error
};

std::string parseListen(ServerOptions& o, const std::string& value) {
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return "--listen takes HOST:PORT";
  char* end = nullptr;
  long port = std::strtol(value.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535 || end == value.c_str() + colon + 1) {
    return "--listen: bad port in " + value;
  }
  o.listenHost = value.substr(0, colon);
  o.listenPort = std::uint16_t(port);
  return "";
}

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

bool isTrue(const std::string& value) {
  return value == "1" || value == "true" || value == "yes";
}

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
         return std::string(
             "--trust-proxy trusted X-Forwarded-For from anyone and is gone: name the reverse "
             "proxies with --trusted-proxy ADDRESS[/BITS] (TAMSEL_SERVER_TRUSTED_PROXY)");
       }},
      {"--insecure-cookies", "TAMSEL_SERVER_INSECURE_COOKIES",
       [](CommandLine& c, const std::string& v) {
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
         std::int64_t n = 0;
         std::string error = parseCount(&n, "--pool", v);
         c.options.poolSize = std::size_t(n);
         return error;
       }},
  };
}

std::string defaultDataDir(const std::function<std::string(const char*)>& getEnv) {
  std::string base = getEnv("XDG_DATA_HOME");
  if (base.empty() && !getEnv("HOME").empty()) base = getEnv("HOME") + "/.local/share";
  return base.empty() ? "tamsel-server" : base + "/tamsel-server";
}

void fillDefaults(ServerOptions& o, const std::function<std::string(const char*)>& getEnv) {
  if (o.dataDir.empty()) o.dataDir = defaultDataDir(getEnv);
  if (o.databaseURL.empty()) o.databaseURL = "sqlite://" + o.dataDir + "/tamsel-server.sqlite";
  if (o.publicURL.empty()) {
    o.publicURL = "http://" + o.listenHost + ":" + std::to_string(o.listenPort);
  }
  while (!o.publicURL.empty() && o.publicURL.back() == '/') o.publicURL.pop_back();
}

}  // namespace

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
         "\n"
         "commands:\n"
         "  serve                              serve HTTP until SIGTERM or SIGINT (default)\n"
         "  migrate                            bring the database schema up to date and exit\n"
         "  shop-add NAME                      create a shop; prints its id\n"
         "  pair SHOP STORE-CODE PAIRING-CODE  link a kiosk to a shop\n"
         "  voucher-add SHOP CENTS [CODE]      create a voucher; prints its code\n"
         "  voucher-balance SHOP CODE          print a voucher's balance in cents\n"
         "  setting STORE-CODE NAME JSON       change a kiosk setting (sent at its next sync)\n"
         "  jobs SHOP                          print the shop's print jobs, one JSON per line\n";
}

CommandLine parseCommandLine(const std::vector<std::string>& args,
                             const std::function<std::string(const char*)>& getEnv) {
  CommandLine out;
  std::vector<Setting> known = settings();
  for (const Setting& s : known) {
    std::string value = getEnv(s.env);
    if (value.empty()) continue;
    if (std::string error = s.apply(out, value); !error.empty()) {
      out.error = std::string(s.env) + ": " + error;
      return out;
    }
  }
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      out.help = true;
      return out;
    }
    if (arg.rfind("--", 0) != 0) {
      rest.push_back(arg);
      continue;
    }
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
    if (arg.find('=') != std::string::npos) {
      value = arg.substr(arg.find('=') + 1);
    } else if (flag == "--trust-proxy" || flag == "--insecure-cookies") {
      value = "1";
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      out.error = flag + " needs a value";
      return out;
    }
    if (std::string error = s->apply(out, value); !error.empty()) {
      out.error = error;
      return out;
    }
  }
  if (!rest.empty()) {
    out.command = rest[0];
    out.args.assign(rest.begin() + 1, rest.end());
  }
  fillDefaults(out.options, getEnv);
  return out;
}

}  // namespace tamsel::server

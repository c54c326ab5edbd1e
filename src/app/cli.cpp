/*
 * Carries out the commands that do not serve: each Run function checks its arguments, takes what
 * it needs from the environment lookup, does its job and turns the outcome into an exit status.
 * Results go to `out`, usage texts and failures to `err`. Settings are read directly and not
 * through LoadConfig, so backup and restore work without JWT_SECRET. Of the two, only restore
 * takes the data folder's lock, since it replaces files that a running server would be using.
 */
#include "app/cli.hpp"

#include <charconv>
#include <limits>

#include "app/backup.hpp"
#include "app/data_lock.hpp"
#include "jwt/jwt.hpp"
#include "version/version.hpp"

namespace tovane::app {

namespace {

// Treats an empty value as unset, as LoadConfig does. The fallback repeats the default shown by
// KnownSettings(), so the two texts have to change together.
std::string DataDir(const EnvLookup& env) {
  auto v = env("TQ_DATA_DIR");
  return v && !v->empty() ? *v : std::string("./tovane-data");
}

}  // namespace

std::string HelpText() {
  std::string out =
      "usage: tovane [command]\n"
      "\n"
      "Without a command tovane serves the support chat, configured by the\n"
      "environment settings below. Stop it with SIGTERM or SIGINT.\n"
      "\n"
      "commands:\n"
      "  --help, -h                 this text\n"
      "  --version                  version, commit and build time\n"
      "  token [--user ID] [--session S] [--ttl DURATION]\n"
      "                             print a session token signed with JWT_SECRET\n"
      "                             (DURATION: 90s, 15m, 24h, 7d; default 24h)\n"
      "  backup DIR                 consistent copy of the embedded database and the\n"
      "                             attachments into the new folder DIR (server may run)\n"
      "  restore DIR                put a backup back into TQ_DATA_DIR (server stopped)\n"
      "  profile add --role admin|manager|user [--first F] [--last L] [--email E]\n"
      "              [--display-id N]\n"
      "  profile set-role ID ROLE   profile list   role list\n"
      "\n"
      "settings (environment; an empty value counts as unset):\n";
  std::size_t width = 0;
  // The first pass finds the longest key so that the second can line up the meanings. No key
  // exceeds `width`, so the unsigned subtraction below can not wrap: with a longest key of 26
  // characters, TQ_PORT (7) gets 26 + 2 - 7 = 21 blanks.
  for (const auto& k : KnownSettings()) width = std::max(width, k.key.size());
  for (const auto& k : KnownSettings()) {
    out += "  ";
    out += k.key;
    out.append(width + 2 - k.key.size(), ' ');
    out += k.meaning;
    out += " [";
    out += k.fallback;
    out += "]\n";
  }
  return out;
}

std::string VersionText() {
  return std::string("tovane ") + version::Release + " (commit " + version::Commit + ", built " + version::BuildTime +
         ")\n";
}

// Takes the unit from the last character and needs the rest to be one number: "15m" gives unit 60
// and n 15, so 900 seconds, while "1h30m" is refused because the parse stops at the h.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Error(ErrorKind::kInvalidArgument, "not a duration: \"" + std::string(text) + "\""); };
  if (text.empty()) return bad();
  std::int64_t unit = 1;
  std::string_view digits = text;
  switch (text.back()) {
    case 's':
      unit = 1;
      digits.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      digits.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      digits.remove_suffix(1);
      break;
    case 'd':
      unit = 86400;
      digits.remove_suffix(1);
      break;
    default:
      break;
  }
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || n <= 0) return bad();
  // Bounds n before the multiplication, since signed overflow is undefined. The further division
  // by 1000 leaves room to express the result in milliseconds or add it to a present-day time in
  // seconds.
  if (n > std::numeric_limits<std::int64_t>::max() / unit / 1000) return bad();
  return std::chrono::seconds(n * unit);
}

int RunToken(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err) {
  const char* usage = "usage: tovane token [--user ID] [--session S] [--ttl DURATION]\n";
  std::optional<std::string> user, session;
  std::chrono::seconds ttl = std::chrono::hours(24);
  // args[0] is the command itself. A flag takes the argument after it, so one at the end without a
  // value gets the usage text; of a repeated flag the last value wins.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size() || (a != "--user" && a != "--session" && a != "--ttl")) {
      err << usage;
      return 2;
    }
    const std::string& v = args[++i];
    if (a == "--user")
      user = v;
    else if (a == "--session")
      session = v;
    else {
      auto d = ParseDuration(v);
      if (!d) {
        err << "tovane token: --ttl: " << d.error().message << "\n" << usage;
        return 2;
      }
      ttl = *d;
    }
  }
  auto key = env("JWT_SECRET");
  if (!key || key->empty()) {
    err << "tovane token: JWT_SECRET is not set (the token is signed with the server's key)\n";
    return 2;
  }
  // Encode() is given no key of its own, so the session key has to be set first.
  jwt::SetSessionKey(*key);
  jwt::JwtAdapter claims;
  claims.Init();
  if (session) claims.Session = *session;
  if (user) claims.User = *user;
  // Created is in milliseconds, the registered claims in seconds. With --ttl 15m, exp is iat +
  // 900.
  const std::int64_t now = claims.Created / 1000;
  claims.Registered.iat = now;
  claims.Registered.exp = now + ttl.count();
  auto token = claims.Encode();
  if (!token) {
    err << "tovane token: " << token.error().message << "\n";
    return 1;
  }
  out << *token << "\n";
  return 0;
}

int RunBackup(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err) {
  // A DIR beginning with a dash is taken for a mistyped option; a folder of such a name can still
  // be given as ./-name.
  if (args.size() != 2 || args[1].empty() || args[1].starts_with("-")) {
    err << "usage: tovane backup DIR\n";
    return 2;
  }
  auto report = Backup(DataDir(env), args[1]);
  if (!report) {
    err << "tovane backup: " << report.error().message << "\n";
    return 1;
  }
  out << "backup in " << args[1] << ": database " << report->database_bytes << " bytes, " << report->files
      << " attachments (" << report->file_bytes << " bytes)\n";
  return 0;
}

int RunRestore(const std::vector<std::string>& args, const EnvLookup& env, std::ostream& out, std::ostream& err) {
  if (args.size() != 2 || args[1].empty() || args[1].starts_with("-")) {
    err << "usage: tovane restore DIR\n";
    return 2;
  }
  const std::string data = DataDir(env);
  // Stays in scope until the function returns, so the folder is locked before Restore() touches it
  // and for as long as files are being replaced.
  auto lock = DataLock::Take(data);
  if (!lock) {
    err << "tovane restore: " << lock.error().message << "; stop it first\n";
    // kUnavailable stands for a folder in use and gives 2; another failure to take the lock gives
    // 1.
    return lock.error().Is(ErrorKind::kUnavailable) ? 2 : 1;
  }
  auto report = Restore(args[1], data);
  if (!report) {
    err << "tovane restore: " << report.error().message << "\n";
    return 1;
  }
  out << "restored " << args[1] << " into " << data << ": database " << report->database_bytes << " bytes, "
      << report->files << " attachments\n";
  return 0;
}

}  // namespace tovane::app
